// The rules of a side chat: its own id, its tab title and the failure card under its last answer.
import type { ChatMessage } from "../history";

export const sideChatId = (tabId: string) => "side-" + tabId;

const TITLE_MAX = 28;

/** The tab's title from the first user message: blanks collapsed, a long text cut to 27 + "…". */
export function sideChatTitle(text: string): string {
  const plain = text.replace(/\s+/g, " ").trim();
  const chars = [...plain];
  return chars.length > TITLE_MAX ? chars.slice(0, TITLE_MAX - 1).join("") + "…" : plain;
}

export function firstUserText(messages: readonly ChatMessage[]): string | null {
  const first = messages.find((m) => m.role === "user");
  return first ? first.content : null;
}

export interface Failure {
  text: string;
  /** The user message whose answer "Повторить" runs again; none when a run still waits. */
  retryUserId: string | null;
}

const WAITING = new Set(["queued", "running", "blocked", "stopping"]);

/** The card under the last answer when that answer failed: not cancelled, no effect of unknown outcome. */
export function failureOf(messages: readonly ChatMessage[], streamingId: string | null): Failure | null {
  let last = -1;
  for (let i = messages.length - 1; i >= 0 && last < 0; i--) if (messages[i].role === "user" || messages[i].role === "assistant") last = i;
  const m = messages[last];
  if (!m || m.role !== "assistant" || m.id === streamingId || !m.isError || m.isCancelled) return null;
  const run = m.agentRun as { state?: unknown; interruption?: { status?: unknown } | null; unknownEffect?: unknown } | undefined;
  if (run?.unknownEffect) return null;
  const interrupted = !!run?.interruption && run.interruption.status !== "resumed";
  const pending = interrupted || WAITING.has(String(run?.state ?? ""));
  let user: string | null = null;
  for (let i = last - 1; i >= 0 && !user; i--) if (messages[i].role === "user") user = messages[i].id;
  const text = typeof m.errorMessage === "string" && m.errorMessage ? m.errorMessage : "";
  return { text, retryUserId: pending ? null : user };
}
