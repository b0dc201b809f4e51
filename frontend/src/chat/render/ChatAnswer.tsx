import { createContext, useContext, useMemo } from "react";
import type { ResearchPackage } from "../../agent/agent";
import { ArtifactCards } from "../artifacts/ArtifactCards";
import { AnswerBody, WorkStream } from "./WorkStream";
import { parseAgentText } from "./segments";
import { splitErrorLine } from "./errorLine";
import { changedFiles, changedFilesHeader, liveDetail, liveLabel } from "./liveStatus";
import { formatDuration } from "./workText";
import { useEffect, useState } from "react";

function useElapsed(since: number | undefined, running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  return since ? Math.max(0, now - since) : 0;
}

type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

/** What the answers of one chat share: whose they are, and the controls over their runs. */
export interface AnswerContext {
  account: string | null;
  resultAction?: (messageId: string, command: string, fields: Record<string, unknown>) => Promise<Outcome<unknown>>;
  researchPackage?: (messageId: string, packageId?: string) => Promise<Outcome<ResearchPackage>>;
}

export const AnswerContextValue = createContext<AnswerContext>({ account: null });

const FINISHED = new Set(["completed", "cancelled", "failed", "budget_exhausted"]);

type RunSummary = { state?: unknown; research?: { version?: unknown }; unknownEffect?: { label?: unknown; operationId?: unknown } } | undefined;

/** The effect of unknown outcome the user can mark as checked, and a finished research run's package. */
function RunActions({ messageId, run }: { messageId: string; run: RunSummary }) {
  const ctx = useContext(AnswerContextValue);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pkg, setPkg] = useState<{ value: ResearchPackage; verified: boolean } | null>(null);
  const effect = run?.unknownEffect && typeof run.unknownEffect.operationId === "string" ? run.unknownEffect.operationId : null;
  const research = !!run && FINISHED.has(String(run.state)) && run.research?.version === 1;
  if ((!effect || !ctx.resultAction) && (!research || !ctx.researchPackage)) return null;
  const act = async <T,>(work: () => Promise<Outcome<T>>, done: (value: T) => void) => {
    setBusy(true);
    setError(null);
    const r = await work();
    setBusy(false);
    if (r.ok) done(r.value);
    else setError(r.error);
  };
  return (
    <div className="chat-actions run-actions" data-testid="run-actions">
      {effect && ctx.resultAction ? (
        <button
          type="button"
          className="btn small"
          disabled={busy}
          onClick={() => void act(() => ctx.resultAction!(messageId, "ReconcileEffect", { operationId: effect, reconciliationId: crypto.randomUUID() }), () => undefined)}
        >
          Результат действия проверен
        </button>
      ) : null}
      {research && ctx.researchPackage ? (
        <>
          <button type="button" className="btn small" disabled={busy} onClick={() => void act(() => ctx.researchPackage!(messageId), (value) => setPkg({ value, verified: false }))}>
            Экспортировать пакет исследования
          </button>
          {pkg ? (
            <button
              type="button"
              className="btn small"
              disabled={busy}
              onClick={() => void act(() => ctx.researchPackage!(messageId, pkg.value.packageId), (value) => setPkg({ value, verified: true }))}
            >
              Проверить пакет
            </button>
          ) : null}
        </>
      ) : null}
      {pkg ? (
        <div className="muted small" data-testid="research-package">
          <span>{pkg.verified ? "Пакет проверен" : "Пакет сохранён"}</span>: <span data-no-translate>{pkg.value.path}</span> ·{" "}
          <span>файлов</span> {pkg.value.fileCount} · <span>источников</span> {pkg.value.sourceCount} · <span>команд</span> {pkg.value.commandCount}
        </div>
      ) : null}
      {error ? (
        <div className="error-text" role="alert">
          {error}
        </div>
      ) : null}
    </div>
  );
}

export interface ChatAnswerProps {
  message: { id: string; content: string; isError?: boolean; errorMessage?: string; isCancelled?: boolean; duration?: number | null; [key: string]: unknown };
  streaming: boolean;
}

/** One assistant message as the user sees it: the work stream, the answer and what the work produced. */
export function ChatAnswer({ message, streaming }: ChatAnswerProps) {
  const { content, isError, errorMessage } = message;
  const parsed = useMemo(() => parseAgentText(splitErrorLine({ content, isError, errorMessage }).body), [content, isError, errorMessage]);
  const work = parsed.execs.filter((e) => e.kind === "tool" || e.kind === "command");
  const duration = typeof message.duration === "number" && Number.isFinite(message.duration) ? message.duration : null;
  const started = typeof message.generationStartedAt === "number" ? message.generationStartedAt : undefined;
  const elapsed = useElapsed(started, streaming);
  const running = streaming ? parsed.execs.find((e) => e.status === "inProgress" && (e.kind === "tool" || e.kind === "command")) ?? null : null;
  const live = { elapsedMs: elapsed, runningStep: running, lastChannel: parsed.answer ? ("text" as const) : null, reasoningChars: parsed.thinking.length };
  const files = streaming ? [] : changedFiles(parsed.execs);
  const { account } = useContext(AnswerContextValue);
  return (
    <div className="chat-answer">
      {streaming ? (
        <div className="live-status" role="status" data-testid="live-status">
          <span className="live-spinner" aria-hidden="true" />
          <span>{liveLabel(live)}</span>
          <span className="muted" data-no-translate={!!running?.target || undefined}>{liveDetail(live)}</span>
          <span className="muted">{formatDuration(elapsed / 1000)}</span>
        </div>
      ) : null}
      <WorkStream
        messageId={message.id}
        execs={parsed.execs}
        streaming={streaming}
        durationSeconds={duration}
        answer={{ text: parsed.answer, execs: parsed.execs, error: !!message.isError, cancelled: !!message.isCancelled }}
      />
      {parsed.answer || streaming || !message.isError ? (
        <AnswerBody text={parsed.answer} streaming={streaming} usedTools={work.length > 0} onlyReasoning={!!parsed.thinking && !work.length} />
      ) : null}
      {files.length ? (
        <details className="changed-files" data-testid="changed-files">
          <summary>{changedFilesHeader(files)}</summary>
          <ul>
            {files.map((f) => (
              <li key={f.path} data-no-translate>
                {f.path} {f.isNew ? <span className="badge">новый</span> : null}{" "}
                <span className="muted" title={f.added === null ? "Полная статистика строк недоступна" : undefined}>
                  {f.added === null ? "—" : `+${f.added} −${f.removed ?? 0}`}
                </span>
              </li>
            ))}
          </ul>
        </details>
      ) : null}
      {!streaming ? <ArtifactCards execs={parsed.execs} account={account} /> : null}
      {!streaming ? <RunActions messageId={message.id} run={message.agentRun as RunSummary} /> : null}
    </div>
  );
}
