// What a Codex turn leaves on its answer: how it stands and the questions it asked. A page closed
// mid-turn leaves a turn nobody drives any more; the next load ends it instead of showing it live.
import type { CodexQuestion } from "../../model/codex";
import type { ChatMessage } from "./history";

export type CodexRunState = "running" | "blocked" | "completed" | "failed" | "cancelled";

export interface CodexRunQuestion {
  id: string;
  question: string;
  title?: string;
  options: Array<{ label: string; description?: string }>;
  status: "pending" | "answered" | "superseded";
  answer?: string;
}

export interface CodexRun {
  engine: "codex";
  state: CodexRunState;
  threadId?: string;
  turnId?: string;
  interaction: { questionId: string; status: "pending" } | null;
  questions: CodexRunQuestion[];
}

/** The id a question goes by, the same one its activity line carries. */
export const codexQuestionId = (requestId: unknown): string => (typeof requestId === "string" ? requestId : JSON.stringify(requestId));

export const startedCodexRun = (): CodexRun => ({ engine: "codex", state: "running", interaction: null, questions: [] });

function runOf(value: unknown): CodexRun | null {
  const run = value as CodexRun | null | undefined;
  return run && typeof run === "object" && run.engine === "codex" ? run : null;
}

const supersede = (questions: CodexRunQuestion[]) => questions.map((q) => (q.status === "pending" ? { ...q, status: "superseded" as const } : q));

/** The turn waits for the user: the new question is the one to answer, any older one is past. */
export function askedCodexRun(value: unknown, q: CodexQuestion): CodexRun {
  const run = runOf(value) ?? startedCodexRun();
  const id = codexQuestionId(q.requestId);
  const asked: CodexRunQuestion = { id, question: q.question, options: q.options.map((o) => ({ ...o })), status: "pending", ...(q.title ? { title: q.title } : {}) };
  return {
    ...run,
    state: "blocked",
    threadId: q.threadId,
    turnId: q.turnId,
    interaction: { questionId: id, status: "pending" },
    questions: [...supersede(run.questions.filter((x) => x.id !== id)), asked],
  };
}

export function answeredCodexRun(value: unknown, questionId: string, answer: string): CodexRun {
  const run = runOf(value) ?? startedCodexRun();
  return {
    ...run,
    state: "running",
    interaction: null,
    questions: run.questions.map((q) => (q.id === questionId ? { ...q, status: "answered" as const, answer } : q)),
  };
}

/** Codex took its question back; the turn goes on. */
export function withdrawnCodexRun(value: unknown): CodexRun {
  const run = runOf(value) ?? startedCodexRun();
  return { ...run, state: "running", interaction: null, questions: supersede(run.questions) };
}

/** The turn is over: nothing waits for an answer any more. */
export function endedCodexRun(value: unknown, state: "completed" | "failed" | "cancelled"): CodexRun {
  const run = runOf(value) ?? startedCodexRun();
  return { ...run, state, interaction: null, questions: supersede(run.questions) };
}

/**
 * A loaded chat's Codex turns that still read as live while no session of this page drives them
 * end as cancelled. The same list comes back when nothing needed it.
 */
export function normaliseCodexRuns(messages: ChatMessage[], owned: (messageId: string) => boolean): ChatMessage[] {
  let changed = false;
  const out = messages.map((m) => {
    const run = runOf(m.codexRun);
    if (!run || (run.state !== "running" && run.state !== "blocked") || owned(m.id)) return m;
    changed = true;
    return { ...m, codexRun: endedCodexRun(run, "cancelled"), isCancelled: true };
  });
  return changed ? out : messages;
}

// The Codex turns this page is running now, by chat and answer.
const live = new Set<string>();
const liveKey = (chat: string, messageId: string) => chat + "\n" + messageId;

export const liveCodexTurns = {
  add: (chat: string, messageId: string) => void live.add(liveKey(chat, messageId)),
  delete: (chat: string, messageId: string) => void live.delete(liveKey(chat, messageId)),
  has: (chat: string, messageId: string) => live.has(liveKey(chat, messageId)),
};
