// The rules of a side chat: its own id and its tab title.
import type { ChatMessage } from "../session/history";

export { sideChatId } from "../../layout/layout";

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
