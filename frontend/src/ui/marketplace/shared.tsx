// Pieces every tab of the marketplace uses: the account's live connections, a busy action with
// its error, and a running server's status and tools.
import { useCallback, useEffect, useReducer, useState, type ReactNode } from "react";
import { errorText } from "../../bridge/bridge";
import { accountPlugins } from "../../tools/tools";
import type { ConnectionStatus, PluginConnections } from "../../tools/plugins/pluginConnections";
import { SKILLS_CHANGED } from "../../tools/plugins/marketplace";
import { ruPlural } from "../../i18n/rules";

/** The account's connections, re-rendering the caller on every change of a server's status. */
export function useConnections(account: string | null): PluginConnections {
  const connections = accountPlugins.connectionsFor(account);
  const [, changed] = useReducer((n: number) => n + 1, 0);
  useEffect(() => connections.onStatus(() => changed()), [connections]);
  return connections;
}

/** Re-reads something whenever the page says skills or plugin folders changed. */
export function useRefresh(): [number, () => void] {
  const [generation, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const on = () => bump();
    window.addEventListener(SKILLS_CHANGED, on);
    window.addEventListener("velquin:folder-plugins-changed", on);
    return () => {
      window.removeEventListener(SKILLS_CHANGED, on);
      window.removeEventListener("velquin:folder-plugins-changed", on);
    };
  }, []);
  return [generation, bump];
}

export interface Action {
  busy: string | null;
  error: string | null;
  note: string | null;
  run: (label: string, job: () => Promise<string | void>) => Promise<void>;
}

/** One action at a time per card: what runs, how the last one ended. */
export function useAction(): Action {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const run = useCallback(async (label: string, job: () => Promise<string | void>) => {
    setBusy(label);
    setError(null);
    setNote(null);
    try {
      const done = await job();
      if (done) setNote(done);
    } catch (e) {
      setError(errorText(e) || "Не получилось.");
    } finally {
      setBusy(null);
    }
  }, []);
  return { busy, error, note, run };
}

export function ActionLine({ action }: { action: Action }) {
  if (action.busy) return <div className="market-note muted">{action.busy}</div>;
  if (action.error) return <div className="market-note error" role="alert">{action.error}</div>;
  if (action.note) return <div className="market-note">{action.note}</div>;
  return null;
}

/** A tool count as a sentence says it: "1 инструмент", "3 инструмента", "13 инструментов". */
export const toolCount = (n: number): string => `${n} ${ruPlural(n, "инструмент", "инструмента", "инструментов")}`;

export function statusLabel(status: ConnectionStatus | undefined, tools: number): string | null {
  switch (status?.status) {
    case "running":
      return "Работает · инструментов: " + tools;
    case "starting":
      return status.note ?? "Запускается…";
    case "error":
      return "Ошибка: " + errorText(status.message);
    default:
      return null;
  }
}

export function ServerState({ connections, id }: { connections: PluginConnections; id: string }) {
  const tools = connections.serverTools(id);
  const label = statusLabel(connections.status(id), tools.length);
  if (!label) return null;
  const failed = connections.status(id)?.status === "error";
  return (
    <div className="market-state" data-testid={`server-state-${id}`}>
      <div className={failed ? "error" : "muted"}>{label}</div>
      {tools.length ? (
        <details>
          <summary>Инструменты ({tools.length})</summary>
          <ul className="market-tools">
            {tools.map((t) => (
              <li key={t.name}>
                <code>{t.name}</code>
                {t.description ? <span className="muted"> — {t.description}</span> : null}
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </div>
  );
}

export function Card({ title, meta, children, testId }: { title: ReactNode; meta?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className="market-card" data-testid={testId}>
      <div className="market-card-head">
        <div className="market-card-title">{title}</div>
        {meta ? <div className="market-card-meta muted">{meta}</div> : null}
      </div>
      {children}
    </div>
  );
}

export interface InputField {
  key: string;
  label: string;
  placeholder?: string;
  hint?: string;
  secret?: boolean;
}

/** The values a server needs, entered by the person; secrets are typed into password fields. */
export function InputsForm({ fields, submit, cancel, label = "Подключить" }: { fields: InputField[]; submit: (values: Record<string, string>) => void; cancel: () => void; label?: string }) {
  const [values, setValues] = useState<Record<string, string>>({});
  const missing = fields.some((f) => !values[f.key]?.trim());
  return (
    <form
      className="market-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!missing) submit(Object.fromEntries(Object.entries(values).map(([k, v]) => [k, v.trim()])));
      }}
    >
      {fields.map((f) => (
        <label key={f.key} className="field">
          <span>{f.label}</span>
          <input
            className="text-input"
            type={f.secret ? "password" : "text"}
            autoComplete="off"
            placeholder={f.placeholder}
            value={values[f.key] ?? ""}
            onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
          />
          {f.hint ? <small className="muted">{f.hint}</small> : null}
        </label>
      ))}
      <div className="market-buttons">
        <button className="btn primary small" type="submit" disabled={missing}>
          {label}
        </button>
        <button className="btn small" type="button" onClick={cancel}>
          Отмена
        </button>
      </div>
    </form>
  );
}
