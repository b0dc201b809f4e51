// The board's flows beside the canvas: HTTP steps the user writes and runs. A run shows the
// requests it is about to send and goes only when the user agrees.
import { useEffect, useRef, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { METHODS, readRuns, recordRun, runFlow, type BoardFlow, type FlowRun, type FlowStep } from "../../draw/flows";
import { MODAL_LAYER } from "../../shell/modalLayer";
import { displayLocale } from "../../i18n/translate";

interface Props {
  account: string | null;
  boardId: string;
  flows: BoardFlow[];
  onFlows(flows: BoardFlow[]): void;
}

const newId = () => crypto.randomUUID();
const blankStep = (): FlowStep => ({ id: newId(), method: "GET", url: "", headers: {}, body: "" });

const headerText = (h: Record<string, string>) => Object.entries(h).map(([k, v]) => `${k}: ${v}`).join("\n");
function headerLines(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const at = line.indexOf(":");
    if (at > 0) out[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return out;
}

const OUTCOME: Record<FlowRun["outcome"], string> = { ok: "выполнен", failed: "ошибка", declined: "отменён" };

function StepEditor({ step, onStep, onRemove }: { step: FlowStep; onStep(s: FlowStep): void; onRemove(): void }) {
  return (
    <div className="flow-step">
      <div className="flow-row">
        <select aria-label="Метод" value={step.method} onChange={(e) => onStep({ ...step, method: e.currentTarget.value })}>
          {METHODS.map((m) => (
            <option key={m}>{m}</option>
          ))}
        </select>
        <input aria-label="Адрес" placeholder="https://" value={step.url} onChange={(e) => onStep({ ...step, url: e.currentTarget.value })} />
        <button type="button" className="icon-btn" aria-label="Удалить шаг" onClick={onRemove}>
          ×
        </button>
      </div>
      <textarea aria-label="Заголовки" placeholder="Заголовок: значение" rows={2} defaultValue={headerText(step.headers)} onChange={(e) => onStep({ ...step, headers: headerLines(e.currentTarget.value) })} />
      {step.method !== "GET" && step.method !== "HEAD" ? (
        <textarea aria-label="Тело запроса" rows={3} value={step.body} onChange={(e) => onStep({ ...step, body: e.currentTarget.value })} />
      ) : null}
    </div>
  );
}

function Confirm({ flow, answer }: { flow: BoardFlow; answer(yes: boolean): void }) {
  return (
    <div className="backdrop" {...MODAL_LAYER}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label="Запуск сценария">
        <h3>{`Запустить сценарий «${flow.name}»?`}</h3>
        <p className="muted">Будут отправлены запросы:</p>
        <ul className="flow-requests" data-no-translate>
          {flow.steps.map((s) => (
            <li key={s.id}>
              {s.method} {s.url}
            </li>
          ))}
        </ul>
        <div className="row end">
          <button type="button" className="btn" onClick={() => answer(false)}>
            Отмена
          </button>
          <button type="button" className="btn primary" onClick={() => answer(true)}>
            Отправить
          </button>
        </div>
      </div>
    </div>
  );
}

export function FlowsPanel({ account, boardId, flows: initial, onFlows }: Props) {
  const [flows, setFlows] = useState(initial);
  const [runs, setRuns] = useState<FlowRun[]>(() => readRuns(account, boardId));
  const [asking, setAsking] = useState<{ flow: BoardFlow; answer(yes: boolean): void } | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const change = (next: BoardFlow[]) => {
    setFlows(next);
    onFlows(next);
  };
  const changeFlow = (id: string, f: (flow: BoardFlow) => BoardFlow) => change(flows.map((x) => (x.id === id ? f(x) : x)));

  const run = async (flow: BoardFlow) => {
    const request = member("flowHttpRequest");
    if (!request) return setError("Сценарии выполняются в приложении Velquin Desktop");
    setError(null);
    setRunning(flow.id);
    try {
      const result = await runFlow(flow, {
        request: (step) => request(step),
        confirm: (f) => new Promise<boolean>((answer) => setAsking({ flow: f, answer })),
        now: Date.now,
        newId,
      });
      recordRun(account, boardId, result);
      if (live.current) setRuns(readRuns(account, boardId));
    } catch (e) {
      setError(errorText(e));
    } finally {
      if (live.current) setRunning(null);
    }
  };

  return (
    <aside className="flows" aria-label="Сценарии" data-testid="flows-panel">
      <div className="flows-head">
        <strong>Сценарии</strong>
        <button type="button" className="btn small" onClick={() => change([...flows, { id: newId(), name: "Сценарий", steps: [blankStep()] }])}>
          Новый сценарий
        </button>
      </div>
      {error ? <div className="error-text" role="alert">{error}</div> : null}
      {!flows.length ? <p className="muted">Сценарий — цепочка HTTP-запросов, которую можно запустить с доски.</p> : null}
      {flows.map((flow) => (
        <section key={flow.id} className="flow">
          <div className="flow-row">
            <input aria-label="Название сценария" value={flow.name} onChange={(e) => changeFlow(flow.id, (f) => ({ ...f, name: e.currentTarget.value }))} />
            <button type="button" className="btn small primary" disabled={running !== null || !flow.steps.length} onClick={() => void run(flow)}>
              {running === flow.id ? "Выполняется…" : "Запустить"}
            </button>
            <button type="button" className="icon-btn" aria-label="Удалить сценарий" onClick={() => change(flows.filter((f) => f.id !== flow.id))}>
              ×
            </button>
          </div>
          {flow.steps.map((step) => (
            <StepEditor
              key={step.id}
              step={step}
              onStep={(s) => changeFlow(flow.id, (f) => ({ ...f, steps: f.steps.map((x) => (x.id === s.id ? s : x)) }))}
              onRemove={() => changeFlow(flow.id, (f) => ({ ...f, steps: f.steps.filter((x) => x.id !== step.id) }))}
            />
          ))}
          <button type="button" className="btn small" onClick={() => changeFlow(flow.id, (f) => ({ ...f, steps: [...f.steps, blankStep()] }))}>
            Добавить шаг
          </button>
        </section>
      ))}
      {runs.length ? (
        <section className="flow-runs">
          <strong>Последние запуски</strong>
          <ul>
            {runs.map((r) => (
              <li key={r.id} data-testid="flow-run">
                <span>{new Date(r.startedAt).toLocaleTimeString(displayLocale())}</span> <span data-no-translate>{r.name}</span> — {OUTCOME[r.outcome]}
                {r.steps.map((s, i) => (
                  <div key={i} className="muted" data-no-translate>
                    {s.method} {s.url}: {s.error ?? s.status ?? ""}
                    {s.truncated ? " (ответ обрезан)" : ""}
                  </div>
                ))}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {asking ? (
        <Confirm
          flow={asking.flow}
          answer={(yes) => {
            asking.answer(yes);
            setAsking(null);
          }}
        />
      ) : null}
    </aside>
  );
}
