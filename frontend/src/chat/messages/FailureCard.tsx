import "./render.css";
import type { Failure } from "./failure";

export interface FailureCardProps {
  failure: Failure;
  /** Runs the failed answer's question again; given a cap for "Повторить с лимитом". */
  onRetry: (userId: string, answerId: string | null, outputCap?: number) => void;
}

/** The card under a chat's last answer when it failed, in the main chat and in side chats alike. */
export function FailureCard({ failure, onRetry }: FailureCardProps) {
  const user = failure.retryUserId;
  return (
    <div className="chat-failure" role="alert" data-testid="chat-failure">
      <strong>{failure.title}</strong>
      {/* the program's own words for the failure: the interface language translates them, a quoted provider text stays */}
      {failure.text ? <div className="chat-failure-text">{failure.text}</div> : null}
      {user ? (
        <div className="chat-actions">
          <button type="button" className="btn small" data-testid="failure-retry" onClick={() => onRetry(user, failure.answerId)}>
            Повторить
          </button>
          {failure.raisedCap ? (
            <button type="button" className="btn small" data-testid="failure-retry-limit" onClick={() => onRetry(user, failure.answerId, failure.raisedCap!)}>
              <span>Повторить с лимитом</span> <span data-no-translate>{failure.raisedCap}</span>
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
