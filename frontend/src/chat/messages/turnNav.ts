// The marks beside a long chat: one per question, with its answer and files, and which is current.
import { plainAnswer, type ChatMessage } from "../session/history";

export interface TurnMark {
  id: string;
  question: string;
  answer: string;
  files: string[];
  moreFiles: number;
}

const QUESTION_CHARS = 72;
const ANSWER_CHARS = 132;
const FILES_SHOWN = 3;
/** The mark current while reading is the last question above this line below the list's top. */
export const CURRENT_LINE_PX = 180;

const cut = (text: string, n: number) => {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > n ? t.slice(0, n - 1).trimEnd() + "…" : t;
};

/** Where the questions of a chat stand in its messages, oldest first. */
export function questionIndexes(messages: readonly ChatMessage[]): number[] {
  const out: number[] = [];
  for (let i = 0; i < messages.length; i++) if (messages[i].role === "user") out.push(i);
  return out;
}

/** The mark of the question at `index`: its text, its answer's and its files. */
export function turnMark(messages: readonly ChatMessage[], index: number, streamingId: string | null): TurnMark {
  const m = messages[index];
  const names = Array.isArray(m.attachments) ? (m.attachments as Array<{ name?: unknown }>).map((a) => String(a?.name ?? "")).filter(Boolean) : [];
  let answer: ChatMessage | undefined;
  for (let j = index + 1; j < messages.length && messages[j].role !== "user"; j++) if (messages[j].role === "assistant") answer = messages[j];
  const question = cut(m.content, QUESTION_CHARS) || (names.length ? "Контекст добавлен" : "Новый запрос");
  const answerText =
    !answer || answer.id === streamingId ? "Ответ ещё формируется" : cut(plainAnswer(answer.content), ANSWER_CHARS) || "Ответ без текста";
  return { id: m.id, question, answer: answerText, files: names.slice(0, FILES_SHOWN), moreFiles: Math.max(0, names.length - FILES_SHOWN) };
}

export function turnMarks(messages: readonly ChatMessage[], streamingId: string | null): TurnMark[] {
  return questionIndexes(messages).map((i) => turnMark(messages, i, streamingId));
}

/** The rail holds this many marks at most; a longer chat shows those around the current one. */
export const RAIL_MARKS = 40;

/** The marks the rail shows, [start, end): the newest ones, or those centred on the current mark. */
export function railWindow(total: number, current: number): { start: number; end: number } {
  if (total <= RAIL_MARKS) return { start: 0, end: total };
  const at = current < 0 ? total - 1 : current;
  const start = Math.max(0, Math.min(total - RAIL_MARKS, at - Math.floor(RAIL_MARKS / 2)));
  return { start, end: start + RAIL_MARKS };
}

/** The current mark: the last question above the line, or the last one while the list is at its end. */
export function currentMark(tops: ReadonlyArray<{ id: string; top: number }>, atBottom: boolean): string | null {
  if (!tops.length) return null;
  if (atBottom) return tops[tops.length - 1].id;
  let current = tops[0].id;
  for (const t of tops) if (t.top <= CURRENT_LINE_PX) current = t.id;
  return current;
}
