// The model-facing history of a chat, built from its stored messages within a character budget.
import type { ModelMessage } from "../model/modelClient";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "compaction";
  content: string;
  apiContent?: string;
  userInput?: string;
  timestamp: number;
  duration?: number | null;
  generationStartedAt?: number;
  isError?: boolean;
  errorMessage?: string;
  isCancelled?: boolean;
  modelUsage?: Record<string, unknown>;
  replacedCount?: number;
  focus?: string | null;
  [key: string]: unknown;
}

const TAGS = /<(think|velquin-exec|velquin-usage|velquin-progress|velquin-plan|velquin-reset)>[\s\S]*?(<\/\1>|$)/g;

/** The answer as a model or a reader should see it: no reasoning, no output tags, no error tail. */
export function plainAnswer(text: string): string {
  return text.replace(TAGS, "").replace(/(^|\n\n)Ошибка: [\s\S]*$/, "").trim();
}

/** The text of an answer without the error line a failed answer ends with (shown on its own). */
export function answerText(m: ChatMessage): string {
  const tail = m.isError && m.errorMessage ? "Ошибка: " + m.errorMessage : null;
  const text = tail && m.content.endsWith(tail) ? m.content.slice(0, -tail.length) : m.content;
  return text.replace(TAGS, "").trim();
}

export function historyChars(messages: ChatMessage[]): number {
  return messages.reduce((n, m) => n + (m.apiContent ?? m.content ?? "").length, 0);
}

/** What the model reads of a chat: the last compaction entry and everything after it. */
export function sinceCompaction(messages: ChatMessage[]): ChatMessage[] {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "compaction") return messages.slice(i);
  return messages;
}

export function modelHistory(messages: ChatMessage[], budget: number): ModelMessage[] {
  const out: ModelMessage[] = [];
  for (const m of sinceCompaction(messages)) {
    if (m.role === "compaction") {
      out.push({ role: "system", content: "Краткое содержание предыдущей части разговора:" + "\n\n" + m.content });
    } else if (m.role === "user") {
      out.push({ role: "user", content: m.apiContent ?? m.content });
    } else if (!m.isError) {
      const text = plainAnswer(m.content);
      if (text.length >= 20) out.push({ role: "assistant", content: text });
    }
  }
  // cut from the oldest end; the newest message always stays
  let total = out.reduce((n, m) => n + (typeof m.content === "string" ? m.content.length : 0), 0);
  while (out.length > 1 && total > budget) {
    const first = out.shift()!;
    total -= typeof first.content === "string" ? first.content.length : 0;
  }
  return out;
}

const COLLAPSE = /\s+/g;
/** Title from a first message: whitespace collapsed, more than 54 characters cut to 51 and "...". */
export function titleFrom(text: string): string {
  const t = text.replace(COLLAPSE, " ").trim();
  return t.length > 54 ? `${t.slice(0, 51).trim()}...` : t;
}

export type RunState = "failed" | "unanswered" | null;

/** The run state the chat list shows for a settled chat. */
export function runState(messages: ChatMessage[]): RunState {
  const last = messages[messages.length - 1];
  if (!last) return null;
  if (last.role === "user") return "unanswered";
  if (last.role === "assistant" && last.isError) return "failed";
  return null;
}
