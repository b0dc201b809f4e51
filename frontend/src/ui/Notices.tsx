import { useEffect, useState } from "react";
import { useNotices } from "../context/AppContext";
import type { Notice } from "../context/NoticeContext";

/** How long a notice stays on its own; one the pointer rests on stays until it leaves. */
export const NOTICE_SHOWN_MS = { notice: 8_000, error: 15_000 };

function NoticeItem({ notice: n, dismiss }: { notice: Notice; dismiss: (id: number) => void }) {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (held) return;
    const timer = setTimeout(() => dismiss(n.id), n.tone === "error" ? NOTICE_SHOWN_MS.error : NOTICE_SHOWN_MS.notice);
    return () => clearTimeout(timer);
  }, [held, n.id, n.tone, dismiss]);
  return (
    <div
      className={n.tone === "error" ? "notice error" : "notice"}
      role={n.tone === "error" ? "alert" : "status"}
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
    >
      <div>
        <div className="notice-title">{n.title}</div>
        {n.description ? <div className="notice-text" data-no-translate>{n.description}</div> : null}
      </div>
      <button className="icon-btn" aria-label="Закрыть уведомление" onClick={() => dismiss(n.id)}>
        ×
      </button>
    </div>
  );
}

export function Notices() {
  const { notices, dismissNotice } = useNotices();
  if (!notices.length) return null;
  return (
    <div className="notices" role="region" aria-live="polite">
      {notices.map((n) => (
        <NoticeItem key={n.id} notice={n} dismiss={dismissNotice} />
      ))}
    </div>
  );
}
