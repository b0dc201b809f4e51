// "Отчёт о работе": what the core recorded about a run (its model steps and relay requests),
// joined into one text to copy, and the one written report the user may keep for the run.
import { useState } from "react";
import { errorText, member } from "../../bridge/bridge";

export interface RunLogs {
  steps: string;
  relay: string;
  relayCorrelation: string;
  storedReport: { text: string } | null;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The core's answer in a checked shape. */
export function runLogsOf(raw: unknown): RunLogs {
  const r = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const stored = r.storedReport && typeof r.storedReport === "object" ? text((r.storedReport as Record<string, unknown>).text) : null;
  return { steps: text(r.steps), relay: text(r.relay), relayCorrelation: text(r.relayCorrelation), storedReport: stored === null ? null : { text: stored } };
}

/** The diagnostics text of a run: its steps, then its relay lines, each part named. */
export function diagnosticsText(runId: string, logs: RunLogs): string {
  const relay = logs.relayCorrelation === "run_id" ? logs.relay : "(no relay requests carry this run id)";
  return [`run ${runId}`, "", "# model steps", logs.steps || "(none)", "", "# relay requests", relay].join("\n");
}

type Phase = { phase: "idle" | "reading" } | { phase: "error"; message: string } | { phase: "ready"; logs: RunLogs };

export function RunReport({ runId, sinceMs, untilMs }: { runId: string; sinceMs?: number; untilMs?: number }) {
  const [read, setRead] = useState<Phase>({ phase: "idle" });
  const [subject, setSubject] = useState("");
  const [body, setBody] = useState("");
  const [saved, setSaved] = useState<{ ok: boolean; text: string } | null>(null);
  const logsCommand = member("diagnosticsReportLogs");
  const saveCommand = member("diagnosticsSaveReport");
  if (!logsCommand) return null;

  const collect = () => {
    setRead({ phase: "reading" });
    logsCommand(runId, sinceMs === undefined ? undefined : Math.max(0, Math.floor(sinceMs)), untilMs === undefined ? undefined : Math.ceil(untilMs)).then(
      (raw) => {
        const logs = runLogsOf(raw);
        setRead({ phase: "ready", logs });
        if (!body) setBody(diagnosticsText(runId, logs));
      },
      (error: unknown) => setRead({ phase: "error", message: errorText(error) }),
    );
  };
  const save = () => {
    if (!saveCommand) return;
    setSaved(null);
    saveCommand(runId, subject.trim(), body).then(
      (path) => {
        setSaved({ ok: true, text: String(path) });
        setRead((r) => (r.phase === "ready" ? { phase: "ready", logs: { ...r.logs, storedReport: { text: `${subject.trim()}\n\n${body}` } } } : r));
      },
      (error: unknown) => setSaved({ ok: false, text: errorText(error) }),
    );
  };
  const copy = (value: string) => void navigator.clipboard?.writeText(value).catch(() => undefined);

  return (
    <details className="run-report" data-testid="run-report" onToggle={(e) => e.currentTarget.open && read.phase === "idle" && collect()}>
      <summary>Отчёт о работе</summary>
      {read.phase === "reading" ? <div className="muted">Загрузка…</div> : null}
      {read.phase === "error" ? (
        <div className="error-text" role="alert">
          {read.message}
        </div>
      ) : null}
      {read.phase === "ready" ? (
        <>
          <pre className="run-report-logs" data-no-translate data-testid="run-report-logs">
            {diagnosticsText(runId, read.logs)}
          </pre>
          <div className="limits-row">
            <button type="button" onClick={() => copy(diagnosticsText(runId, read.logs))}>
              Скопировать
            </button>
            <button type="button" onClick={collect}>
              Обновить
            </button>
          </div>
          {read.logs.storedReport ? (
            <div data-testid="run-report-saved">
              <div className="summary-title">Сохранённый отчёт</div>
              <pre className="run-report-logs" data-no-translate>
                {read.logs.storedReport.text}
              </pre>
            </div>
          ) : saveCommand ? (
            <div className="run-report-form">
              <label className="limits-field">
                <span>Тема</span>
                <input value={subject} onChange={(e) => setSubject(e.currentTarget.value)} data-testid="run-report-subject" />
              </label>
              <label className="limits-field">
                <span>Что произошло</span>
                <textarea rows={6} value={body} onChange={(e) => setBody(e.currentTarget.value)} data-no-translate data-testid="run-report-body" />
              </label>
              <div className="limits-row">
                <button type="button" className="primary" disabled={!subject.trim()} onClick={save}>
                  Сохранить отчёт
                </button>
              </div>
              <p className="muted">Отчёт о запуске сохраняется один раз и больше не меняется.</p>
            </div>
          ) : null}
          {saved ? (
            <div className={saved.ok ? "muted" : "error-text"} role={saved.ok ? "status" : "alert"} data-testid="run-report-outcome">
              {saved.ok ? <span>Отчёт сохранён:</span> : null} <span data-no-translate={saved.ok || undefined}>{saved.text}</span>
            </div>
          ) : null}
        </>
      ) : null}
    </details>
  );
}
