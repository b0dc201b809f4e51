// The project context dialog: the project's goal with its criteria, and the facts a person adds for
// the agent to stand on. Each change is one event of the project map's journal.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { useLexMap } from "./useLexMap";
import "../limits/limits.css";
import "./lex.css";

export interface ContextDialogProps {
  account: string | null;
  folder: string | null;
  projectName?: string;
  onClose: () => void;
}

const FACT_LIMIT = 8000;

export function ContextDialog({ account, folder, projectName, onClose }: ContextDialogProps) {
  const { folded, error, write } = useLexMap(account, folder);
  const [goal, setGoal] = useState("");
  const [fact, setFact] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const savedGoal = folded?.intent?.text ?? "";
  useEffect(() => setGoal(savedGoal), [savedGoal]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const run = async (type: string, body: Record<string, unknown>) => {
    setBusy(true);
    setProblem(await write(type, body));
    setBusy(false);
  };
  const addFact = async () => {
    const text = fact.trim();
    if (!text) return;
    await run("fact.added", { factId: "FACT-" + crypto.randomUUID().slice(0, 8), text, sourceIds: [] });
    setFact("");
  };
  // a new goal gets a new revision, so that plans made for the old one conflict
  const saveGoal = () => run("intent.set", { revision: "goal-" + crypto.randomUUID(), text: goal.trim(), criteria: folded?.intent?.criteria ?? [] });
  return createPortal(
    <div className="limits-backdrop" role="dialog" aria-modal="true" aria-label="Факты проекта" data-testid="lex-context-dialog">
      <div className="limits-box lex-context">
        <h3>Факты проекта{projectName ? <span className="muted" data-no-translate> · {projectName}</span> : null}</h3>
        {error ? <div className="muted" role="status">{error}</div> : null}
        {folded ? (
          <>
            <label className="muted" htmlFor="lex-goal">Цель проекта</label>
            <textarea id="lex-goal" className="text-input" rows={3} value={goal} maxLength={FACT_LIMIT} onChange={(e) => setGoal(e.currentTarget.value)} />
            <div className="limits-row end">
              <button type="button" className="btn small" disabled={busy || !goal.trim() || goal.trim() === savedGoal} onClick={() => void saveGoal()}>Сохранить цель</button>
            </div>
            <div className="muted">Факты</div>
            {folded.facts.size ? (
              <ul className="lex-facts" data-testid="lex-facts">
                {[...folded.facts.values()].map((f) => (
                  <li key={f.factId}>
                    <span data-no-translate>{f.text}</span>
                    <button type="button" className="btn small" disabled={busy} aria-label="Убрать факт" onClick={() => void run("fact.removed", { factId: f.factId })}>Убрать</button>
                  </li>
                ))}
              </ul>
            ) : (
              <div className="muted">Фактов пока нет.</div>
            )}
            <textarea className="text-input" rows={3} value={fact} maxLength={FACT_LIMIT} placeholder="Что агенту важно знать о проекте" aria-label="Новый факт" onChange={(e) => setFact(e.currentTarget.value)} />
            <div className="limits-row end">
              <button type="button" className="btn small primary" disabled={busy || !fact.trim()} onClick={() => void addFact()}>Добавить факт</button>
            </div>
          </>
        ) : null}
        {problem ? <div className="error-text" role="alert">{problem}</div> : null}
        <div className="limits-row end">
          <button type="button" className="btn small" onClick={onClose}>Закрыть</button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
