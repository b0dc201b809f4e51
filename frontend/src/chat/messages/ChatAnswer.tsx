import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { usageSummary, type ResearchPackage } from "../../agent/agent";
import { ArtifactCards } from "../artifacts/ArtifactCards";
import { diagnosticsOn, runAccounting } from "../limits/limits";
import { RunDetails } from "../limits/LimitsDialog";
import { ReconcilePanel, type KernelCommand } from "../limits/ReconcilePanel";
import { RunReport } from "../limits/RunReport";
import { AnswerBody, WorkStream } from "./WorkStream";
import { ChangedFiles } from "./ChangedFiles";
import { AgentTextParser } from "./segments";
import { splitErrorLine } from "./errorLine";
import { agentQuestions } from "./questions";
import { buildStream, steeringInputs } from "./stream";
import { changedFiles, lastChannel, liveDetail, liveLabel, liveStage, loadingPercent, type TurnPhase } from "./liveStatus";
import { answerOutcome } from "./workStream";
import { answerFooter, answerSeconds, continuationNotes, formatDuration, relativeTime } from "./workText";
import { turnUsageOf } from "../session/turnRecord";
import { displayLocale } from "../../i18n/translate";

/** The clock of an answer: every second while it streams, every minute for its relative time. */
function useNow(streaming: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), streaming ? 1000 : 60_000);
    return () => clearInterval(t);
  }, [streaming]);
  return now;
}

type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

/** What the answers of one chat share: whose they are, and the controls over their runs. */
export interface AnswerContext {
  account: string | null;
  resultAction?: (messageId: string, command: string, fields: Record<string, unknown>) => Promise<Outcome<unknown>>;
  researchPackage?: (messageId: string, packageId?: string) => Promise<Outcome<ResearchPackage>>;
  /** The kernel's record of a run, for what its summary does not carry. */
  snapshot?: (runId: string) => Promise<unknown>;
  /** The kernel's commands of this chat's runs, for the reconciliation of their accounting. */
  kernel?: KernelCommand;
  /** Whether an approval dialog of this chat waits for the user. */
  approvals?: { subscribe(fn: () => void): () => void; waiting(): boolean };
  /** What the streaming turn reports it is doing; read by the live line alone, so no other row renders again. */
  phase?: { subscribe(fn: () => void): () => void; current(): TurnPhase | null };
}

const NO_APPROVALS = { subscribe: () => () => undefined, waiting: () => false };
const NO_PHASE = { subscribe: () => () => undefined, current: () => null };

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

type RunView = {
  state?: unknown;
  interruption?: { status?: unknown } | null;
  interaction?: { status?: unknown } | null;
  execution?: { activeMs?: unknown } | null;
} | undefined;

/** One assistant message as the user sees it: the work stream, the answer and what the work produced. */
export function ChatAnswer({ message, streaming }: ChatAnswerProps) {
  const { content, isError, errorMessage } = message;
  // one parser per row: while the answer streams only the text after its last closed segment is read again
  const parser = useRef<AgentTextParser | null>(null);
  parser.current ??= new AgentTextParser();
  const body = useMemo(() => splitErrorLine({ content, isError, errorMessage }).body, [content, isError, errorMessage]);
  const parsed = useMemo(() => parser.current!.update(body), [body]);
  const run = message.agentRun as RunView;
  const questions = useMemo(() => agentQuestions(message.agentRun), [message.agentRun]);
  const steering = useMemo(() => steeringInputs(message.agentRun), [message.agentRun]);
  const entries = useMemo(
    () => buildStream({ timeline: parsed.timeline, execs: parsed.execs, streaming, questions, steering }),
    [parsed, streaming, questions, steering],
  );
  const usage = useMemo(() => (streaming ? null : usageSummary(content) ?? turnUsageOf(message.turnUsage)), [content, streaming, message.turnUsage]);
  const continued = useMemo(() => continuationNotes(message.agentEvents), [message.agentEvents]);
  const now = useNow(streaming);
  const work = parsed.execs.filter((e) => e.kind === "tool" || e.kind === "command");
  const interrupted = !!run?.interruption && run.interruption.status !== "resumed";
  const outcome = answerOutcome({
    text: parsed.answer,
    execs: parsed.execs,
    error: !!isError,
    cancelled: !!message.isCancelled,
    runStatus: run ? String(run.state ?? "") || null : null,
    interrupted,
    questionPending: run?.interaction?.status === "pending" || questions.some((q) => q.state === "pending"),
  });
  const started = typeof message.generationStartedAt === "number" ? message.generationStartedAt : undefined;
  const times = {
    activeMs: run?.execution?.activeMs,
    duration: message.duration,
    usageTotalMs: usage?.totalMs,
    startedAt: started,
    finishedAt: message.finishedAt,
  };
  // the header and the footer tell one time: the run's active one where it is known
  const seconds = answerSeconds(times);
  const { account } = useContext(AnswerContextValue);
  const details = !streaming && diagnosticsOn() && message.agentRun ? message.agentRun : null;
  return (
    <div className="chat-answer">
      {streaming ? <LiveStatus parsed={parsed} agentRun={message.agentRun} elapsedMs={started ? Math.max(0, now - started) : 0} /> : null}
      <WorkStream messageId={message.id} entries={entries} execs={parsed.execs} streaming={streaming} outcome={outcome} durationSeconds={seconds} now={now} />
      {parsed.answer || streaming || !isError ? (
        <AnswerBody text={parsed.answer} streaming={streaming} usedTools={work.length > 0} onlyReasoning={!!parsed.thinking && !work.length} outcome={outcome} />
      ) : null}
      {continued.length ? <ContinuationNotes notes={continued} /> : null}
      {!streaming ? <ChangedFiles files={changedFiles(parsed.execs)} /> : null}
      {!streaming ? <ArtifactCards execs={parsed.execs} account={account} /> : null}
      {!streaming ? <RunActions messageId={message.id} run={message.agentRun as RunSummary} /> : null}
      {details ? <AnswerRunDetails agentRun={details} sinceMs={started} untilMs={typeof message.finishedAt === "number" ? message.finishedAt : undefined} /> : null}
      {!streaming ? <AnswerMeta at={message.timestamp} now={now} footer={answerFooter(seconds, usage?.outputTokens ?? null, usage?.count ?? 0)} /> : null}
    </div>
  );
}

function LiveStatus({ parsed, agentRun, elapsedMs }: { parsed: ReturnType<AgentTextParser["update"]>; agentRun: unknown; elapsedMs: number }) {
  const ctx = useContext(AnswerContextValue);
  const approvals = ctx.approvals ?? NO_APPROVALS;
  const approvalWaiting = useSyncExternalStore(approvals.subscribe, approvals.waiting);
  const reports = ctx.phase ?? NO_PHASE;
  const phase = useSyncExternalStore(reports.subscribe, reports.current);
  const running = parsed.execs.find((e) => e.status === "inProgress" && (e.kind === "tool" || e.kind === "command")) ?? null;
  const channel = lastChannel(parsed.timeline, parsed.execs);
  const { stage, lexReview } = liveStage(agentRun, channel, parsed.timeline.length > 0, phase);
  const thinking = parsed.timeline[parsed.timeline.length - 1];
  const live = {
    elapsedMs,
    approvalWaiting,
    stage,
    lexReview,
    runningStep: running,
    lastChannel: channel,
    loadingPercent: stage === "loading" ? loadingPercent(phase) : null,
    reasoningChars: thinking?.type === "think" && thinking.open ? thinking.text.length : 0,
  };
  return (
    <div className="live-status" role="status" data-testid="live-status">
      <span className="live-spinner" aria-hidden="true" />
      <span>{liveLabel(live)}</span>
      <span className="muted" data-no-translate={!!(running?.target || running?.command) || undefined}>{liveDetail(live)}</span>
      <span className="muted">{formatDuration(elapsedMs / 1000)}</span>
    </div>
  );
}

/** How the engine carried the task on: results moved into its memory, continuations after a cut answer. */
function ContinuationNotes({ notes }: { notes: string[] }) {
  return (
    <details className="answer-continuation muted small" data-testid="answer-continuation">
      <summary>Продолжение задачи и контекст</summary>
      {notes.map((note) => (
        <div key={note}>{note}</div>
      ))}
    </details>
  );
}

type Read = { phase: "idle" | "reading" } | { phase: "error"; message: string } | { phase: "ready"; run: unknown };

/**
 * "Подробности работы" of an answer's run: from its summary, or read from the kernel when opened;
 * the kernel's record also brings the Duvod reconciliation of the run.
 */
function AnswerRunDetails({ agentRun, sinceMs, untilMs }: { agentRun: unknown; sinceMs?: number; untilMs?: number }) {
  const { snapshot, kernel } = useContext(AnswerContextValue);
  const [read, setRead] = useState<Read>({ phase: "idle" });
  const runId = (agentRun as { runId?: unknown }).runId;
  const own = runAccounting(agentRun);
  const run = read.phase === "ready" ? read.run : null;
  const fetched = own ?? (run ? runAccounting({ ...(run as object), accounting: (agentRun as { accounting?: unknown }).accounting }) : null);
  if (!fetched && (typeof runId !== "string" || !snapshot)) return null;
  const load = () => {
    if (read.phase !== "idle" || typeof runId !== "string" || !snapshot) return;
    setRead({ phase: "reading" });
    snapshot(runId).then(
      (r) => setRead({ phase: "ready", run: r }),
      (error: unknown) => setRead({ phase: "error", message: error instanceof Error ? error.message : String(error) }),
    );
  };
  return (
    <div className="answer-run-details">
      {fetched ? (
        <RunDetails run={fetched} open={!own} onOpen={load} />
      ) : (
        <details className="run-details" data-testid="run-details" onToggle={(e) => e.currentTarget.open && load()}>
          <summary>Подробности работы</summary>
          {read.phase === "error" ? <div className="error-text" role="alert">{read.message}</div> : <div className="muted">Загрузка…</div>}
        </details>
      )}
      {run && kernel && typeof runId === "string" ? <ReconcilePanel runId={runId} run={run} kernel={kernel} /> : null}
      {typeof runId === "string" ? <RunReport runId={runId} sinceMs={sinceMs} untilMs={untilMs} /> : null}
    </div>
  );
}

function AnswerMeta({ at, now, footer }: { at: unknown; now: number; footer: string }) {
  const time = typeof at === "number" && Number.isFinite(at) ? at : null;
  if (time === null && !footer) return null;
  return (
    <div className="answer-meta muted small" data-testid="answer-meta">
      {time !== null ? <time title={new Date(time).toLocaleString(displayLocale())}>{relativeTime(time, now)}</time> : null}
      {time !== null && footer ? " · " : null}
      {footer ? <span>{footer}</span> : null}
    </div>
  );
}
