// The model-facing history of a chat, built from its stored messages within a character budget.
import type { ModelMessage } from "../../model/modelClient";
import { historyImageLost, IMAGES_PER_TURN, userContentForModel, type ModelContent, type VisionContext } from "../../attachments/images";
import type { Attachment } from "../../attachments/attachment";
import { splitErrorLine } from "../messages/errorLine";
import { activityLines, type ActivityLine } from "../../model/activityText";
import { estimateText, type Tokenizer } from "../../agent/contextBudget";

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

/**
 * The answer as a model or a reader should see it: no reasoning, no output tags. Its words stay
 * whole, a paragraph that starts "Ошибка: " included; only a failed answer's own error line goes
 * (`answerText`).
 */
export function plainAnswer(text: string): string {
  return text.replace(TAGS, "").trim();
}

/**
 * Whether an answer shows words yet: its text or its reasoning, not only the run's own lines (a
 * task's phase, a tool's activity, usage).
 */
export function showsWords(content: string): boolean {
  return plainAnswer(content) !== "" || content.includes("<think>");
}

/** The text of an answer without the error line a failed answer ends with (shown on its own). */
export function answerText(m: ChatMessage): string {
  return plainAnswer(splitErrorLine(m).body);
}

export function historyChars(messages: ChatMessage[]): number {
  return messages.reduce((n, m) => n + (m.apiContent ?? m.content ?? "").length, 0);
}

// The history budget takes a token for 3.5 characters.
const CHARS_PER_TOKEN = 3.5;

/**
 * The character budget for this history under the model's tokenizer: text it counts denser than a
 * token in 3.5 characters (any text for a local model) gets fewer characters, so a history within
 * the budget still leaves the window its answer and prompts; otherwise the window overflows before
 * the chat compacts.
 */
export function historyBudgetFor(messages: ChatMessage[], budget: number, tokenizer: Tokenizer | undefined): number {
  if (!tokenizer) return budget;
  const text = messages.map((m) => m.apiContent ?? m.content ?? "").join("");
  if (!text) return budget;
  const weight = (estimateText(text, tokenizer) / text.length) * CHARS_PER_TOKEN;
  return weight > 1 ? Math.floor(budget / weight) : budget;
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

function cutText(content: ModelMessage["content"], budget: number): ModelMessage["content"] {
  const cut = (t: string) => t.slice(0, budget) + `\n\n[Сообщение сокращено для окна модели: показаны первые ${budget} из ${t.length} символов.]`;
  if (typeof content === "string") return cut(content);
  return content.map((p) => (p.type === "text" && (p.text?.length ?? 0) > budget ? { ...p, text: cut(p.text ?? "") } : p));
}

const rec = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

/**
 * What was said inside an agent run besides its answer, in turn order: each answered question as
 * the agent's question and the user's answer, each steering text as the user's.
 */
export function runExchanges(agentRun: unknown): ModelMessage[] {
  const run = rec(agentRun);
  if (!run) return [];
  const said: Array<{ at: number; messages: ModelMessage[] }> = [];
  for (const raw of Array.isArray(run.questions) ? run.questions : []) {
    const q = rec(raw);
    const answer = text(q?.answer) ?? text(rec(q?.answer)?.text);
    const question = text(rec(q?.arguments)?.question) ?? text(q?.question) ?? text(q?.text);
    if (!q || !answer || !question) continue;
    const at = typeof q.turnIndex === "number" ? q.turnIndex + 1 : Infinity;
    said.push({ at, messages: [{ role: "assistant", content: question }, { role: "user", content: answer }] });
  }
  for (const raw of Array.isArray(rec(run.steering)?.items) ? (rec(run.steering)!.items as unknown[]) : []) {
    const item = rec(raw);
    const steer = text(item?.text);
    if (steer) said.push({ at: typeof item!.turnIndex === "number" ? item!.turnIndex : Infinity, messages: [{ role: "user", content: steer }] });
  }
  // sort is stable: what shares a turn keeps its order
  return said.sort((a, b) => a.at - b.at).flatMap((s) => s.messages);
}

/** The run ended failed or cancelled before it did anything. */
function idleFailedRun(m: ChatMessage): boolean {
  const run = rec(m.agentRun);
  return !!run && (run.state === "failed" || run.state === "cancelled") && !run.operationCount;
}

/**
 * The history without earlier copies of this very question whose every answer was a kernel run
 * that failed or was cancelled before it did anything: sent again, the question counts once.
 */
export function withoutFailedRepeats(messages: ChatMessage[], questionText: string): ChatMessage[] {
  const asked = questionText.trim();
  const dropped = new Set<number>();
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (m.role !== "user" || (m.apiContent ?? m.content).trim() !== asked || (Array.isArray(m.attachments) && m.attachments.length)) continue;
    let end = i + 1;
    while (end < messages.length && messages[end].role === "assistant") end++;
    const answers = messages.slice(i + 1, end);
    if (answers.length && answers.every(idleFailedRun)) for (let k = i; k < end; k++) dropped.add(k);
  }
  return dropped.size ? messages.filter((_, i) => !dropped.has(i)) : messages;
}

export const DONE_WORK_HEADER = "Что уже выполнено в этом разговоре (свежее — выше):";
const DONE_WORK_ENTRIES = 12;
const DONE_WORK_CHARS = 4000;
const DONE_OUTPUT_CHARS = 200;
const NOT_WORK = new Set(["question", "steering", "phase", "progress"]);

function doneEntry(line: ActivityLine): string | null {
  // a call cut off by a stop did not finish
  if (NOT_WORK.has(line.kind) || line.interrupted === true || (line.status !== "completed" && line.status !== "failed")) return null;
  const name = typeof line.command === "string" && line.command ? line.command : null;
  if (!name) return null;
  const command = line.kind === "command";
  const code = typeof line.exitCode === "number" ? line.exitCode : null;
  const outcome = code !== null && code !== 0 ? "код возврата " + code : line.status === "completed" ? "успешно" : "с ошибкой";
  const where = command && typeof line.cwd === "string" && line.cwd ? " в " + line.cwd : "";
  const head = (command ? "команда " : "инструмент ") + name + where + " — " + outcome;
  const output = typeof line.output === "string" ? line.output.replace(/\s+/g, " ").trim() : "";
  return output ? head + "\n   вывод: " + (output.length > DONE_OUTPUT_CHARS ? output.slice(0, DONE_OUTPUT_CHARS) + "…" : output) : head;
}

/**
 * The commands and tool calls the chat's answers already ran, newest first, so a new turn does
 * not run them again unasked; null when there are none.
 */
export function doneWorkNote(messages: ChatMessage[]): string | null {
  const entries: string[] = [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== "assistant" || !m.content.includes("<velquin-exec>")) continue;
    const lines = activityLines(m.content);
    for (let k = lines.length - 1; k >= 0; k--) {
      const entry = doneEntry(lines[k]);
      if (entry) entries.push(entry);
    }
  }
  if (!entries.length) return null;
  let note = DONE_WORK_HEADER;
  let shown = 0;
  for (const entry of entries.slice(0, DONE_WORK_ENTRIES)) {
    const line = "\n" + (shown + 1) + ". " + entry;
    if (note.length + line.length >= DONE_WORK_CHARS) break;
    note += line;
    shown++;
  }
  if (!shown) return null;
  const left = entries.length - shown;
  return left ? note + "\n(ещё " + left + " раньше — не показаны)" : note;
}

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
      out.push(...runExchanges(m.agentRun));
      const answer = plainAnswer(m.content);
      if (answer.length >= 20) out.push({ role: "assistant", content: answer });
    }
  }
  // cut from the oldest end; the newest message always stays, its beginning only when it alone is too long
  let total = out.reduce((n, m) => n + textLength(m.content), 0);
  while (out.length > 1 && total > budget) total -= textLength(out.shift()!.content);
  if (out.length === 1 && total > budget) out[0] = { ...out[0], content: cutText(out[0].content, Math.max(0, budget)) };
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

/** A new chat's title: its first message, or when that has no text the first attachment's name. */
export function firstMessageTitle(text: string, attachments: ReadonlyArray<{ name?: unknown }> = []): string {
  const name = attachments.find((a) => typeof a.name === "string" && a.name.trim())?.name as string | undefined;
  return titleFrom(text) || (name ? titleFrom(name) : "") || "Новый чат";
}
