// What a running turn reports besides its text, for the chat to show while it streams.
import type { Phase } from "../model/phases";

/** One request's usage as the provider reported it. */
export interface UsageReport {
  inputTokens?: number;
  outputTokens?: number;
  totalMs?: number;
  promptChars?: number;
  requestId?: string;
  [key: string]: unknown;
}

/** What the engine is busy with between the model's words: compacting, continuing, retrying. */
export interface AgentStatus {
  stage: string;
  /** Compacting: the tool exchanges kept as checkpoints so far. */
  checkpoints?: number;
  total?: number;
  /** Continuing after an answer cut at its limit: which continuation of the turn this is. */
  attempt?: number;
}

export interface TurnReports {
  /** A local model's load and prompt reading before its first piece; null once it answers. */
  onPhase?: (phase: Phase | null) => void;
  onAgentStatus?: (status: AgentStatus) => void;
  /** The context budget of the request about to be sent. */
  onContextBudget?: (report: object) => void;
  onUsage?: (usage: UsageReport) => void;
  /** The provider refused the reasoning level; the turn goes on without it. */
  onEffortRefused?: () => void;
  /** A piece of the answer's visible text. */
  onAssistantDelta?: (text: string) => void;
}

export const REPORT_NAMES = ["onPhase", "onAgentStatus", "onContextBudget", "onUsage", "onEffortRefused", "onAssistantDelta"] as const;

/** The reports a holder carries, and only those. */
export function turnReportsOf(holder: TurnReports): TurnReports {
  const out: TurnReports = {};
  for (const name of REPORT_NAMES) if (typeof holder[name] === "function") (out as Record<string, unknown>)[name] = holder[name];
  return out;
}
