// The failure card under a chat's last answer: when it shows, what it says, and which retries it offers.
import type { ChatMessage } from "../session/history";

export const ANSWER_FAILED = "Не удалось получить ответ";
export const ACTION_FAILED = "Не удалось выполнить действие";

export interface Failure {
  title: typeof ANSWER_FAILED | typeof ACTION_FAILED;
  text: string;
  /** The user message whose answer "Повторить" runs again; none when a run still waits. */
  retryUserId: string | null;
  /** The answer a retry writes again (the failed record), or none. */
  answerId: string | null;
  /** The raised output cap "Повторить с лимитом" retries with, when the error was the answer limit. */
  raisedCap: number | null;
}

/** The chat's output limits, for a retry with a raised cap. */
export interface OutputLimits {
  outputCap: number;
  window: number;
  modelMax?: number | null;
}

// an interrupted run is continued, and a blocked or live one settled, before its question is asked again
const WAITING = new Set(["queued", "running", "blocked", "stopping"]);

type RunSummary = { state?: unknown; interruption?: { status?: unknown } | null; unknownEffect?: unknown } | undefined;

function lastExchangeIndex(messages: readonly ChatMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "user" || messages[i].role === "assistant") return i;
  return -1;
}

function runPending(run: RunSummary): boolean {
  if (!run) return false;
  const interrupted = !!run.interruption && run.interruption.status !== "resumed";
  return interrupted || WAITING.has(String(run.state ?? ""));
}

/** The newest kernel run of the chat, which a retry would otherwise leave waiting. */
function newestRun(messages: readonly ChatMessage[], upTo: number): RunSummary {
  for (let i = upTo; i >= 0; i--) if (messages[i].role === "assistant" && messages[i].agentRun) return messages[i].agentRun as RunSummary;
  return undefined;
}

/**
 * The card for a chat: its last answer failed (not cancelled, no effect of unknown outcome), or the
 * run reported an error that left no failed answer behind (a continuation or answer that did not go).
 */
export function failureOf(
  messages: readonly ChatMessage[],
  streamingId: string | null,
  runError: string | null = null,
  limits: OutputLimits | null = null,
): Failure | null {
  if (streamingId) return null;
  const last = lastExchangeIndex(messages);
  const m = messages[last];
  const run = m?.role === "assistant" ? (m.agentRun as RunSummary) : undefined;
  const answerFailed = !!m && m.role === "assistant" && !!m.isError && !m.isCancelled && !run?.unknownEffect;
  if (!answerFailed && !runError) return null;
  const text = answerFailed ? (typeof m.errorMessage === "string" ? m.errorMessage : "") : runError!;
  let user: string | null = null;
  for (let i = last - (m?.role === "assistant" ? 1 : 0); i >= 0 && !user; i--) if (messages[i]?.role === "user") user = messages[i].id;
  const retryUserId = user && !runPending(newestRun(messages, last)) ? user : null;
  const raised = retryUserId && limits && mentionsAnswerLimit(text) ? raisedOutputCap(limits) : null;
  return {
    title: answerFailed ? ANSWER_FAILED : ACTION_FAILED,
    text,
    retryUserId,
    answerId: answerFailed ? m.id : null,
    raisedCap: raised,
  };
}

// "лимит ответа", "лимита генерации", ...; a provider that refused the limit itself gains nothing from a higher one
const ANSWER_LIMIT = /лимит\S*\s+(ответа|генерации)/i;
const LIMIT_REFUSED = /отклонил\S*\s+лимит/i;

export function mentionsAnswerLimit(text: string): boolean {
  return ANSWER_LIMIT.test(text) && !LIMIT_REFUSED.test(text);
}

/** Twice the output cap, at most half the window and the model's maximum; null when that is no raise. */
export function raisedOutputCap({ outputCap, window, modelMax }: OutputLimits): number | null {
  if (!(outputCap > 0) || !(window > 0)) return null;
  let raised = Math.min(outputCap * 2, Math.floor(window / 2));
  if (typeof modelMax === "number" && modelMax > 0) raised = Math.min(raised, modelMax);
  return raised > outputCap ? raised : null;
}
