import { useState, useSyncExternalStore } from "react";
import { approvalView, type CodexApprovals } from "./codexApprovals";
import { errorText } from "../../bridge/bridge";
import { POPUP_LAYER } from "../../shell/modalLayer";

export function CodexApprovalDialog({ approvals }: { approvals: CodexApprovals }) {
  const request = useSyncExternalStore(
    (fn) => approvals.subscribe(fn),
    () => approvals.current,
  );
  const [error, setError] = useState<string | null>(null);
  if (!request) return error ? <div className="dialog-error" role="alert">{error}</div> : null;
  const view = approvalView(request);
  return (
    <div className="dialog-backdrop approval-layer">
      <div className="dialog approval" role="dialog" aria-modal="false" aria-label={view.title} {...POPUP_LAYER}>
        <h3>{view.title}</h3>
        <p>{view.reason}</p>
        {view.command ? <pre className="approval-command">{view.command}</pre> : null}
        {view.cwd ? <div className="muted">{view.cwd}</div> : null}
        <div className="dialog-buttons">
          {view.buttons.map((b) => (
            <button
              key={b.decision}
              className={b.decision === "accept" ? "btn primary" : "btn"}
              onClick={() => {
                setError(null);
                approvals.respond(request, b.decision).catch((e) => setError(errorText(e)));
              }}
            >
              {b.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
