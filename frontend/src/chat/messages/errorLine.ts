// A failed answer's stored text ends with its error line; the row shows that line on its own, so
// the answer body is the text before it.

const PREFIX = "Ошибка: ";
const TAIL = /(^|\n\n)Ошибка: ([\s\S]*)$/;

export interface ErrorSplit {
  /** The answer without its error line. */
  body: string;
  /** The error line's text (without the prefix), or null when the row shows none. */
  error: string | null;
}

/** Where `tail` closes `text` as a block of its own: the cut position, else -1. */
function blockEnd(text: string, tail: string): number {
  if (!tail || !text.endsWith(tail)) return -1;
  const at = text.length - tail.length;
  return at === 0 || text.slice(0, at).endsWith("\n\n") ? at : -1;
}

export function splitErrorLine(m: { content: string; isError?: boolean; errorMessage?: unknown }): ErrorSplit {
  const content = typeof m.content === "string" ? m.content : "";
  if (!m.isError) return { body: content, error: null };
  const message = typeof m.errorMessage === "string" ? m.errorMessage.trim() : "";
  const text = content.trimEnd();
  const lined = blockEnd(text, PREFIX + message);
  if (message && lined >= 0) return { body: text.slice(0, lined).trimEnd(), error: message };
  // a question or a task waiting for input carries its message as plain text: it already shows
  if (message && blockEnd(text, message) >= 0) return { body: content, error: null };
  const found = TAIL.exec(text);
  if (found) return { body: text.slice(0, found.index).trimEnd(), error: message || found[2].trim() || null };
  return { body: content, error: message || null };
}
