// The marks beside a long chat: one per question, with its answer and files, and which is current.
import { plainAnswer, type ChatMessage } from "./history";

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

export function turnMarks(messages: readonly ChatMessage[], streamingId: string | null): TurnMark[] {
  const marks: TurnMark[] = [];
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (m.role !== "user") continue;
    const names = Array.isArray(m.attachments) ? (m.attachments as Array<{ name?: unknown }>).map((a) => String(a?.name ?? "")).filter(Boolean) : [];
    let answer: ChatMessage | undefined;
    for (let j = i + 1; j < messages.length && messages[j].role !== "user"; j++) if (messages[j].role === "assistant") answer = messages[j];
    const question = cut(m.content, QUESTION_CHARS) || (names.length ? "Контекст добавлен" : "Новый запрос");
    const answerText =
      !answer || answer.id === streamingId ? "Ответ ещё формируется" : cut(plainAnswer(answer.content), ANSWER_CHARS) || "Ответ без текста";
    marks.push({ id: m.id, question, answer: answerText, files: names.slice(0, FILES_SHOWN), moreFiles: Math.max(0, names.length - FILES_SHOWN) });
  }
  return marks;
}

/** The current mark: the last question above the line, or the last one while the list is at its end. */
export function currentMark(tops: ReadonlyArray<{ id: string; top: number }>, atBottom: boolean): string | null {
  if (!tops.length) return null;
  if (atBottom) return tops[tops.length - 1].id;
  let current = tops[0].id;
  for (const t of tops) if (t.top <= CURRENT_LINE_PX) current = t.id;
  return current;
}
