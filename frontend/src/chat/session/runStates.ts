// What the chat list says of a chat's last run, read from its stored messages.
import type { ChatMessage } from "./history";
import { agentQuestions } from "../messages/questions";
import { parseAgentText } from "../messages/segments";

export type RunState = "failed" | "unanswered" | "needs_input" | "paused" | null;

export const RUN_STATE_LABELS: Record<Exclude<RunState, null>, string> = {
  failed: "ошибка",
  unanswered: "без ответа",
  needs_input: "ожидает вашего ответа",
  paused: "задача на паузе",
};

/** Chats classified once at start, when the list has no state for them yet. */
export const CLASSIFIED_AT_START = 60;

const lastMessage = (messages: readonly ChatMessage[]) => {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role !== "compaction") return messages[i];
  return undefined;
};

export function interrupted(m: ChatMessage): boolean {
  const run = m.agentRun as { interruption?: { status?: unknown } | null } | undefined;
  return m.isCancelled === true || !!run?.interruption;
}

export function waitsForAnswer(m: ChatMessage): boolean {
  return agentQuestions(m.agentRun).some((q) => q.state === "pending");
}

function commandFailed(m: ChatMessage): boolean {
  if (!m.content.includes("<velquin-exec>")) return false;
  return parseAgentText(m.content).execs.some(
    (e) => e.kind === "command" && !e.interrupted && (e.status === "failed" || (typeof e.exitCode === "number" && e.exitCode !== 0)),
  );
}

/** The run state of a settled chat. */
export function classifyRun(messages: readonly ChatMessage[]): RunState {
  const last = lastMessage(messages);
  if (!last) return null;
  if (last.role === "user") return "unanswered";
  if (last.isError) return "failed";
  if (waitsForAnswer(last)) return "needs_input";
  if (interrupted(last)) return "paused";
  if (commandFailed(last)) return "failed";
  return null;
}

/** The chats the list classifies at start: those without a stored state, at most 60. */
export function unclassified<T extends { id: string; state?: unknown; trashed?: boolean }>(sessions: readonly T[]): T[] {
  return sessions.filter((s) => s.state === undefined && !s.trashed).slice(0, CLASSIFIED_AT_START);
}
