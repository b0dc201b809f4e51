import { useNotices } from "../context/AppContext";

export function Notices() {
  const { notices, dismissNotice } = useNotices();
  if (!notices.length) return null;
  return (
    <div className="notices" role="region" aria-live="polite">
      {notices.map((n) => (
        <div key={n.id} className={n.tone === "error" ? "notice error" : "notice"} role={n.tone === "error" ? "alert" : "status"}>
          <div>
            <div className="notice-title">{n.title}</div>
            {n.description ? <div className="notice-text" data-no-translate>{n.description}</div> : null}
          </div>
          <button className="icon-btn" aria-label="Закрыть уведомление" onClick={() => dismissNotice(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
