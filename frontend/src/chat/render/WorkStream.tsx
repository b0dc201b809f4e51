import { useState } from "react";
import { Markdown } from "./Markdown";
import { emptyAnswerText, formatDuration } from "./workText";
import {
  answerOutcome, closingLine, countGroup, describeStep, foldedByDefault, groupSummary, workHeader,
  type AnswerState, type Execution,
} from "./workStream";
import "./render.css";

// The user's fold choice is kept per message for the page's life.
const folds = new Map<string, boolean>();

export interface WorkStreamProps {
  messageId: string;
  execs: Execution[];
  streaming: boolean;
  answer: AnswerState;
  durationSeconds: number | null;
}

export function WorkStream({ messageId, execs, streaming, answer, durationSeconds }: WorkStreamProps) {
  const work = execs.filter((e) => e.kind === "tool" || e.kind === "command" || e.kind === "phase");
  const outcome = answerOutcome(answer);
  const [folded, setFolded] = useState(() => folds.get(messageId) ?? foldedByDefault(outcome));
  if (!work.length) return null;
  const toggle = () => {
    folds.set(messageId, !folded);
    setFolded(!folded);
  };
  const rows = work.map((e) => ({ e, row: describeStep(e, streaming) }));
  const closing = streaming ? null : closingLine(outcome, durationSeconds, execs);
  return (
    <div className="work-stream" data-testid="work-stream">
      {!streaming && outcome !== "needs_input" ? (
        <button type="button" className="work-fold" aria-expanded={!folded} onClick={toggle}>
          {workHeader(outcome, durationSeconds)}
        </button>
      ) : null}
      {streaming || !folded ? (
        <>
          <div className="work-summary muted">{groupSummary(countGroup(work))}</div>
          <ul className="work-rows">
            {rows.map(({ e, row }) => (
              <li key={e.id} className={`work-row ${row.state}`} data-kind={row.kind}>
                <span className="work-label">{row.label}</span>
                {row.entity ? <span className="work-entity" data-no-translate>{row.entity}</span> : null}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {closing ? <div className="work-closing muted">{closing}</div> : null}
    </div>
  );
}

export interface AnswerBodyProps {
  text: string;
  streaming: boolean;
  error?: string | null;
  usedTools?: boolean;
  onlyReasoning?: boolean;
}

/** The final answer (or an error record's text) as Markdown; an empty finished answer says why. */
export function AnswerBody({ text, streaming, error, usedTools = false, onlyReasoning = false }: AnswerBodyProps) {
  const shown = error || text;
  if (!shown.trim()) {
    if (streaming) return null;
    return <div className="answer-empty muted">{emptyAnswerText(usedTools, onlyReasoning)}</div>;
  }
  return <Markdown text={shown} streaming={streaming} className={error ? "answer-error" : "answer-text"} />;
}

export { formatDuration };
