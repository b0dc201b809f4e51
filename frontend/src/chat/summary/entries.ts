// What the summary reads of a chat's records, kept from one render of the chat to the next.
import { parseAgentTextOf } from "../messages/segments";
import type { ChatMessage } from "../session/history";
import type { SummaryMessage } from "./collect";

function readEntry(m: ChatMessage): SummaryMessage | null {
  if (m.role === "compaction") return null;
  const attachments = Array.isArray(m.attachments) && m.attachments.length ? (m.attachments as SummaryMessage["attachments"]) : undefined;
  const execs = m.role === "assistant" && m.content.includes("<velquin-exec>") ? parseAgentTextOf(m.id, m.content).execs : undefined;
  const links = m.content.includes("](") || m.content.includes("]:");
  if (!attachments && !execs?.length && !links) return null;
  return { id: m.id, role: m.role as "user" | "assistant", content: links ? m.content : "", attachments, execs };
}

/**
 * Records are replaced, never changed, so each one is read once; most hold nothing the summary
 * shows and get no entry, which keeps a long chat from carrying a second copy of itself. The
 * streaming answer is a new record on every frame, often with the same text (a report of its run
 * changed): it keeps its entry while its text and files stay, and the list stays the same array
 * while no entry changed, so what is derived from the list is not worked out again.
 */
export class SummaryEntries {
  private byRecord = new WeakMap<ChatMessage, SummaryMessage | null>();
  private latest: { id: string; role: string; content: string; attachments: unknown; entry: SummaryMessage | null } | null = null;
  private list: SummaryMessage[] = [];

  entryOf(m: ChatMessage): SummaryMessage | null {
    const known = this.byRecord.get(m);
    if (known !== undefined) return known;
    const l = this.latest;
    const same = l !== null && l.id === m.id && l.role === m.role && l.content === m.content && l.attachments === m.attachments;
    const entry = same ? l.entry : readEntry(m);
    if (!same) this.latest = { id: m.id, role: m.role, content: m.content, attachments: m.attachments, entry };
    this.byRecord.set(m, entry);
    return entry;
  }

  /** The entries of the records, then `extra`; the previous array when nothing in it changed. */
  listOf(messages: readonly ChatMessage[], extra: readonly SummaryMessage[] = []): SummaryMessage[] {
    const next: SummaryMessage[] = [];
    for (const m of messages) {
      const entry = this.entryOf(m);
      if (entry) next.push(entry);
    }
    next.push(...extra);
    const prev = this.list;
    if (next.length === prev.length && next.every((e, i) => e === prev[i])) return prev;
    this.list = next;
    return next;
  }
}
