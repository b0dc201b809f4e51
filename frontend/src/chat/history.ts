// The model-facing history of a chat, built from its stored messages within a character budget.
import type { ModelMessage } from "../model/modelClient";
import { historyImageLost, IMAGES_PER_TURN, userContentForModel, type ModelContent, type VisionContext } from "./attachments/images";
import type { Attachment } from "./attachments/attachment";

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

/** Who reads the history: the current model's route and whether it can see images. */
export interface ImageRoute {
  routeKey: string;
  vision: boolean;
}

const NO_VISION: ImageRoute = { routeKey: "", vision: false };

/**
 * A stored user record as the current model receives it: its images only when they were sent to
 * this route before and the model can see; otherwise its text with the note that says why.
 */
export function userRecordForModel(m: ChatMessage, route: ImageRoute, isNew: boolean): ModelContent {
  // records written before the field had its stored name kept the choice under "vision"
  const vision = (m.visionContext ?? m.vision) as VisionContext | undefined;
  return userContentForModel(
    { text: m.apiContent ?? m.content, attachments: Array.isArray(m.attachments) ? (m.attachments as Attachment[]) : undefined, vision: vision ?? undefined },
    route,
    isNew,
  );
}

const textLength = (content: ModelMessage["content"]) =>
  typeof content === "string" ? content.length : content.reduce((n, p) => n + (p.type === "text" ? (p.text?.length ?? 0) : 0), 0);

/**
 * The history the model reads, cut from its oldest end to the budget. A request carries at most
 * 8 images: `reservedImages` are the new message's, and older images are kept newest first while
 * they fit; the others go as their text with the unavailable-image note.
 */
export function modelHistory(messages: ChatMessage[], budget: number, route: ImageRoute = NO_VISION, reservedImages = 0): ModelMessage[] {
  const out: ModelMessage[] = [];
  for (const m of sinceCompaction(messages)) {
    if (m.role === "compaction") {
      out.push({ role: "system", content: "Краткое содержание предыдущей части разговора:" + "\n\n" + m.content });
    } else if (m.role === "user") {
      out.push({ role: "user", content: userRecordForModel(m, route, false) });
    } else if (!m.isError) {
      const text = plainAnswer(m.content);
      if (text.length >= 20) out.push({ role: "assistant", content: text });
    }
  }
  // cut from the oldest end; the newest message always stays
  let total = out.reduce((n, m) => n + textLength(m.content), 0);
  while (out.length > 1 && total > budget) total -= textLength(out.shift()!.content);
  let images = reservedImages;
  for (let i = out.length - 1; i >= 0; i--) {
    const content = out[i].content;
    const n = typeof content === "string" ? 0 : content.filter((p) => p.type === "image_url").length;
    if (!n) continue;
    if (images + n <= IMAGES_PER_TURN) images += n;
    else out[i] = { role: "user", content: historyImageLost(typeof content === "string" ? content : (content[0]?.text ?? "")) };
  }
  return out;
}

const COLLAPSE = /\s+/g;
/** Title from a first message: whitespace collapsed, more than 54 characters cut to 51 and "...". */
export function titleFrom(text: string): string {
  const t = text.replace(COLLAPSE, " ").trim();
  return t.length > 54 ? `${t.slice(0, 51).trim()}...` : t;
}
