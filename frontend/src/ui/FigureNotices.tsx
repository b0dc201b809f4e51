// The workspace's notices of failed saves and exports and of sync conflicts.
import { useEffect, useState, type ReactNode } from "react";
import { closeNotice, figureNotices, type FigureNotice } from "../notifications/figureNotices";

export function FigureNotices({ figure }: { figure?: (notice: FigureNotice) => ReactNode }) {
  const [list, setList] = useState<FigureNotice[]>(() => figureNotices.current());
  useEffect(() => figureNotices.subscribe(setList), []);
  return (
    <div className="figure-notices" aria-live="assertive">
      {list.map((n) => (
        <div key={n.id} className={`figure-notice ${n.kind}`} role={n.kind === "conflict" ? "region" : "alert"} aria-label={n.title}>
          {figure?.(n)}
          <div className="figure-notice-body">
            <strong>{n.title}</strong>
            {n.text ? <div className="notice-text" data-no-translate>{n.text}</div> : null}
            {n.actions?.length ? (
              <div className="figure-notice-actions">
                {n.actions.map((a) => (
                  <button
                    key={a.label}
                    type="button"
                    className="btn small"
                    onClick={() => {
                      a.run();
                      closeNotice(n.id);
                    }}
                  >
                    {a.label}
                  </button>
                ))}
              </div>
            ) : null}
          </div>
          <button type="button" className="icon-btn" aria-label="Закрыть" onClick={() => closeNotice(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
