// How a running turn's reports land in its assistant record, and how the chat reads them back:
// the context budget of the request being sent, the usage the provider measured for it, the
// engine's status events and the usage of the whole answer.
import type { AgentStatus, UsageReport } from "../../agent/turnReports";
import type { ChatMessage } from "./history";
import type { ContextBudget } from "../summary";

export const AGENT_EVENTS_KEPT = 50;

type Rec = Record<string, unknown>;

const record = (v: unknown): Rec | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null);
const tokens = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

/** A new request's budget replaces the last one; a usage measured for another request goes with it. */
export function withBudget(m: ChatMessage, report: object, requestId: string, modelId: string, round: number): ChatMessage {
  const { modelUsage, ...rest } = m;
  const budget = { ...(report as Rec), round, modelId, requestId };
  return record(modelUsage)?.requestId === requestId ? { ...rest, modelUsage, contextBudget: budget } : { ...rest, contextBudget: budget };
}

/** The provider's usage of the current request, and the answer's running totals for its footer. */
export function withUsage(m: ChatMessage, usage: UsageReport, requestId: string, modelId: string): ChatMessage {
  const modelUsage: Rec = { requestId, modelId };
  for (const key of ["inputTokens", "outputTokens", "promptChars", "totalMs"] as const) {
    const n = tokens(usage[key]);
    if (n !== null) modelUsage[key] = n;
  }
  const before = record(m.turnUsage);
  const sum = (key: "inputTokens" | "outputTokens") => (tokens(before?.[key]) ?? 0) + (tokens(usage[key]) ?? 0);
  const turnUsage = { inputTokens: sum("inputTokens"), outputTokens: sum("outputTokens"), count: (tokens(before?.count) ?? 0) + 1 };
  return { ...m, modelUsage, turnUsage };
}

/** The engine's status events of the answer, the newest kept. */
export function withAgentEvent(m: ChatMessage, status: AgentStatus, at: number): ChatMessage {
  const events = Array.isArray(m.agentEvents) ? (m.agentEvents as unknown[]) : [];
  return { ...m, agentEvents: [...events, { ...status, at }].slice(-AGENT_EVENTS_KEPT) };
}

/** The answer's usage for its footer, when its text carries none of its own (a kernel run's). */
export function turnUsageOf(turnUsage: unknown): { outputTokens: number; count: number; totalMs?: number } | null {
  const u = record(turnUsage);
  const count = tokens(u?.count);
  return u && count ? { outputTokens: tokens(u.outputTokens) ?? 0, count } : null;
}

export interface RequestMeasure {
  /** The budget of the newest request, when the engine reported one. */
  budget: Rec | null;
  /** The provider's input of that request (or of the newest answer's last request, without a budget). */
  measuredInput: number | null;
  lastInput: number | null;
  lastOutput: number | null;
}

/** What the newest answer since the last summary knows of its last request; null without an answer. */
export function lastRequest(messages: ChatMessage[]): RequestMeasure | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "compaction") return null;
    if (m.role !== "assistant") continue;
    const budget = record(m.contextBudget);
    const usage = record(m.modelUsage);
    // a budget without an id comes with a failure, not from a request's report
    const same = !!usage && (!budget || budget.requestId === undefined || usage.requestId === budget.requestId);
    const lastInput = tokens(usage?.inputTokens);
    return { budget, measuredInput: same ? lastInput : null, lastInput, lastOutput: tokens(usage?.outputTokens) };
  }
  return null;
}

/** The parts of the window the summary shows, from a request's budget; the engine calls images vision. */
export function budgetBreakdownOf(budget: Rec, measuredInput: number | null): Required<Omit<ContextBudget, "measuredInput">> & Pick<ContextBudget, "measuredInput"> {
  const n = (key: string) => tokens(budget[key]) ?? 0;
  return {
    contextSize: n("contextSize"),
    textTokens: n("textTokens"),
    toolTokens: n("toolTokens"),
    imageTokens: tokens(budget.imageTokens) ?? n("visionTokens"),
    outputTokens: n("outputTokens"),
    safetyTokens: n("safetyTokens"),
    ...(measuredInput !== null ? { measuredInput } : {}),
    droppedTurns: n("droppedTurns"),
    removedMessages: n("removedMessages"),
  };
}
