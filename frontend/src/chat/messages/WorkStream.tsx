import { memo, useState } from "react";
import { Markdown } from "./Markdown";
import { emptyAnswerText, formatDuration } from "./workText";
import {
  closingLine, describePhase, describeReasoning, describeStep, foldedByDefault, sameStepRow, workHeader,
  type Execution, type Outcome, type Section, type StepRow,
} from "./workStream";
import { groupLine, hasWork, type GroupEntry, type StreamEntry } from "./stream";
import "./render.css";

// The user's fold choice is kept per message for the page's life.
const folds = new Map<string, boolean>();
// when a live step was first seen, so that its row can say how long it runs
const firstSeen = new Map<string, number>();

function liveSeconds(id: string, now: number): number {
  let at = firstSeen.get(id);
  if (at === undefined) {
    if (firstSeen.size > 2000) firstSeen.clear();
    at = now;
    firstSeen.set(id, at);
  }
  return (now - at) / 1000;
}

export interface WorkStreamProps {
  messageId: string;
  entries: StreamEntry[];
  execs: Execution[];
  streaming: boolean;
  outcome: Outcome;
  durationSeconds: number | null;
  /** Re-renders of a live answer bring the clock forward. */
  now?: number;
}

function SectionView({ s }: { s: Section }) {
  return (
    <div className={`work-section ${s.kind}`}>
      <div className="work-section-title">{s.title}</div>
      {s.kind === "list" ? (
        <ul data-no-translate={s.ours ? undefined : ""}>
          {(s.items ?? []).map((item, i) => (
            // a requirement's own words (a bullet line) stay as the model wrote them
            <li key={i} data-no-translate={s.ours && item.startsWith("• ") ? "" : undefined}>
              {item}
            </li>
          ))}
        </ul>
      ) : s.kind === "code" || s.kind === "error" ? (
        <pre data-no-translate>{s.text}</pre>
      ) : (
        <div className="work-section-text" data-no-translate>{s.text}</div>
      )}
    </div>
  );
}

const Row = memo(function Row({ id, row, time }: { id: string; row: StepRow; time: number | null }) {
  // a live command that already prints opens by itself
  const auto = row.kind === "command" && row.state === "live" && row.sections.some((s) => s.title === "Вывод");
  const [open, setOpen] = useState<boolean | null>(null);
  const shown = open ?? auto;
  const expandable = row.sections.length > 0;
  return (
    <li className={`work-row ${row.state}`} data-kind={row.kind} data-step-id={id}>
      <button type="button" className="work-row-head" aria-expanded={expandable ? shown : undefined} disabled={!expandable} onClick={() => setOpen(!shown)}>
        <span className="work-label">{row.label}</span>
        {row.entity ? <span className="work-entity" data-no-translate>{row.entity}</span> : null}
        {row.mono ? <code className="work-mono" data-no-translate>{row.mono}</code> : null}
        {row.meta.map((m) => (
          <span key={m} className="work-meta muted">{m}</span>
        ))}
        {time !== null && (row.state === "live" || time >= 2) ? <span className="work-time muted">{formatDuration(time)}</span> : null}
      </button>
      {shown && expandable ? (
        <div className="work-sections">
          {row.sections.map((s) => (
            <SectionView key={s.title} s={s} />
          ))}
        </div>
      ) : null}
    </li>
  );
}, (a, b) => a.id === b.id && a.time === b.time && sameStepRow(a.row, b.row));

function GroupRows({ entries, streaming, now }: { entries: GroupEntry[]; streaming: boolean; now: number }) {
  return (
    <div className="work-group">
      <div className="work-summary muted">{groupLine(entries, 0, streaming)}</div>
      <ul className="work-rows">
        {entries.map((g, i) => {
          if (g.type === "reasoning") return <Row key={`r${i}`} id={`r${i}`} row={describeReasoning(g.text, g.live)} time={null} />;
          const row = g.type === "phase" ? describePhase(g.exec, streaming, g.reasoning) : describeStep(g.exec, streaming);
          const time = row.state === "live" ? liveSeconds(g.exec.id, now) : row.time;
          return <Row key={g.exec.id} id={g.exec.id} row={row} time={time} />;
        })}
      </ul>
    </div>
  );
}

function Entry({ entry, streaming, now }: { entry: StreamEntry; streaming: boolean; now: number }) {
  switch (entry.type) {
    case "prose":
      return <Markdown text={entry.text} className="work-prose" />;
    case "progress":
      return (
        <div className="work-progress muted" data-no-translate>
          {entry.lines.map((l, i) => (
            <div key={i}>{l}</div>
          ))}
        </div>
      );
    case "group":
      return <GroupRows entries={entry.entries} streaming={streaming} now={now} />;
    case "question":
      return (
        <div className="work-row question">
          <span className="work-label">Вопрос</span>
          {entry.question ? <span className="work-entity" data-no-translate>{entry.question.text}</span> : null}
        </div>
      );
    case "steering": {
      const applied = entry.input?.applied ?? entry.exec?.status === "completed";
      return (
        <div className="work-row steering">
          <span className="work-label">
            <span>Уточнение задачи</span> · <span>{applied ? "Принято" : "Ожидает завершения действия"}</span>
          </span>
          {entry.input ? <span className="work-entity" data-no-translate>{entry.input.text}</span> : null}
        </div>
      );
    }
  }
}

export function WorkStream({ messageId, entries, execs, streaming, outcome, durationSeconds, now = Date.now() }: WorkStreamProps) {
  // the default follows the outcome, which is known only once the answer has finished
  const [, rerender] = useState(0);
  const folded = folds.get(messageId) ?? foldedByDefault(outcome);
  const work = hasWork(entries);
  const closing = streaming ? null : closingLine(outcome, durationSeconds, execs);
  if (!work && !entries.length && !closing) return null;
  const toggle = () => {
    folds.set(messageId, !folded);
    rerender((n) => n + 1);
  };
  const foldable = !streaming && work && outcome !== "needs_input";
  return (
    <div className="work-stream" data-testid="work-stream">
      {foldable ? (
        <button type="button" className="work-fold" aria-expanded={!folded} onClick={toggle}>
          {workHeader(outcome, durationSeconds)}
        </button>
      ) : null}
      {!foldable || !folded ? entries.map((e, i) => <Entry key={i} entry={e} streaming={streaming} now={now} />) : null}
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
  /** A paused, stopped or waiting answer says so in its work stream, not as an empty answer. */
  outcome?: Outcome;
}

/** The final answer (or an error record's text) as Markdown; an empty finished answer says why. */
export function AnswerBody({ text, streaming, error, usedTools = false, onlyReasoning = false, outcome = "completed" }: AnswerBodyProps) {
  const shown = error || text;
  if (!shown.trim()) {
    if (streaming || outcome === "stopped" || outcome === "needs_input") return null;
    return <div className="answer-empty muted">{emptyAnswerText(usedTools, onlyReasoning)}</div>;
  }
  return <Markdown text={shown} streaming={streaming} className={error ? "answer-error" : "answer-text"} ours={!!error} />;
}

export { formatDuration };
