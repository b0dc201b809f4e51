// Folding the older part of a chat into one summary entry the model reads instead of it.
import { estimateTokens, type Tokenizer } from "../../agent/agent";
import { plainAnswer, type ChatMessage } from "./history";
import { lastRequest } from "./turnRecord";

export const NOTHING_TO_COMPACT = "Сжимать пока нечего: разговор целиком помещается в окно модели.";

export const SUMMARY_INSTRUCTION = [
  "Ниже — часть диалога. Составь ПРОТОКОЛ этого разговора на русском языке.",
  "",
  "Это не урок и не статья. Не объясняй темы, не давай определений, не приводи",
  "примеров кода и не оформляй таблицы. Пиши только о том, что происходило:",
  "о чём спрашивали, что было отвечено, к чему пришли.",
  "",
  "Сохрани ДОСЛОВНО и без изменений:",
  "— пути к файлам, имена файлов и каталогов;",
  "— идентификаторы, команды, названия функций и переменных;",
  "— точные числа, версии и коды ошибок;",
  "— решения, о которых договорились, и их причины;",
  "— всё, что осталось незавершённым или требует ответа.",
  "",
  "Не пересказывай своими словами то, что должно совпадать буквально.",
  "Не добавляй ничего, чего не было в диалоге.",
  "Охвати диалог целиком, а не только его конец.",
  "Без вступлений и без обращения к собеседнику.",
  "",
  "Пиши сжато: одна-две строки на каждый обмен репликами. Дословность нужна",
  "только для имён, путей, команд и чисел — целые ответы переписывать нельзя.",
  "Повторяющиеся однотипные обмены объединяй в одну строку.",
].join("\n");

// what each message adds to a request beside its text, as the request's budget counts it
const PER_MESSAGE = 16;
const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

/**
 * Whether the next request would overflow the window: the last request's prompt as its budget
 * measured it (system prompts and tools included, which a character budget cannot see), grown by the
 * answer it got and the new question, with that request's output and safety reserve. A chat whose
 * history is still within its character budget can get there, and is compacted then.
 */
export function overflowsWindow(messages: ChatMessage[], question: string, tokenizer: Tokenizer = "cloud"): boolean {
  const budget = lastRequest(messages)?.budget;
  const prompt = count(budget?.promptTokens);
  const window = count(budget?.contextSize);
  if (prompt === null || !window) return false;
  const reserve = (count(budget?.outputTokens) ?? 0) + (count(budget?.safetyTokens) ?? 0);
  const answer = [...messages].reverse().find((m) => m.role === "assistant");
  const grown = [answer ? plainAnswer(answer.content) : "", question].reduce((n, text) => n + estimateTokens({ role: "user", content: text }, tokenizer) + PER_MESSAGE, 0);
  return prompt + grown + reserve > window;
}

export interface CompactionPlan {
  /** The previous entry (if any) and the messages it will replace, oldest first. */
  source: ChatMessage[];
  replacedCount: number;
  /** Where the entry goes in the full list, and the id the record before that place must still have. */
  insertAt: number;
  beforeId: string | null;
}

const chars = (m: ChatMessage) => (m.apiContent ?? m.content ?? "").length;

/** What compaction would fold away, or null when there is nothing to compact. */
export function planCompaction(messages: ChatMessage[], historyCharBudget: number): CompactionPlan | null {
  const budget = Math.max(2000, Math.floor(historyCharBudget * 0.35));
  let last = -1;
  for (let i = messages.length - 1; i >= 0; i--)
    if (messages[i].role === "compaction") {
      last = i;
      break;
    }
  const previous = last >= 0 ? messages[last] : null;
  const work = messages.slice(last + 1);
  if (work.length < 6) return null;
  let cut = work.length;
  let used = 0;
  while (cut > 0 && used + chars(work[cut - 1]) <= budget) {
    used += chars(work[cut - 1]);
    cut--;
  }
  // an answer is kept together with its question
  if (cut < work.length && work[cut].role === "assistant" && cut > 0) cut--;
  if (cut <= 1 || cut >= work.length - 1) return null;
  const older = work.slice(0, cut);
  const previousCount = typeof previous?.replacedCount === "number" ? previous.replacedCount : 0;
  const insertAt = last + 1 + cut;
  return {
    source: previous ? [previous, ...older] : older,
    replacedCount: older.length + previousCount,
    insertAt,
    beforeId: messages[insertAt - 1]?.id ?? null,
  };
}

/** The exchanges of the source: each user message starts one; an earlier summary is one of its own. */
export function exchanges(source: ChatMessage[]): string[] {
  const out: string[][] = [];
  for (const m of source) {
    if (m.role === "compaction") {
      out.push(["[Краткое содержание ещё более ранней части разговора — его тоже нужно учесть]" + "\n" + m.content]);
      continue;
    }
    const text = m.role === "user" ? (m.apiContent ?? m.content).trim() : m.isError ? "" : plainAnswer(m.content);
    if (!text) continue;
    const line = (m.role === "user" ? "Пользователь: " : "Ассистент: ") + text;
    if (m.role === "user" || !out.length) out.push([line]);
    else out[out.length - 1].push(line);
  }
  return out.map((e) => e.join("\n\n"));
}

export function partPrompt(exchangeTexts: string[], focus: string | null): string {
  const text = [
    "Ниже приведена часть диалога. После неё — задание.",
    "",
    "=== НАЧАЛО ДИАЛОГА ===",
    exchangeTexts.join("\n\n"),
    "=== КОНЕЦ ДИАЛОГА ===",
    "",
    SUMMARY_INSTRUCTION,
  ].join("\n");
  return focus?.trim() ? text + "\n\n" + "Особое внимание удели: " + focus.trim() : text;
}

/** The output cap of one part: a quarter of the window, 256 to 4096 tokens. */
export function partOutputCap(contextSize: number | null | undefined): number {
  const window = contextSize && contextSize > 0 ? contextSize : 4096;
  return Math.max(256, Math.min(4096, Math.floor(window / 4)));
}

/**
 * Packs exchanges into prompts that each fit the window with room for the part's answer. An
 * exchange too large for any part goes alone, cut to fit, so no part is ever sent oversized.
 */
export function packParts(exchangeTexts: string[], focus: string | null, contextSize: number | null | undefined): string[] {
  const window = contextSize && contextSize > 0 ? contextSize : 4096;
  const room = Math.max(256, Math.floor(window * 0.9) - partOutputCap(contextSize));
  const fits = (list: string[]) => estimateTokens(partPrompt(list, focus)) <= room;
  const parts: string[][] = [];
  let current: string[] = [];
  for (let text of exchangeTexts) {
    if (!fits([text])) {
      let lo = 0;
      let hi = text.length;
      while (lo < hi) {
        const mid = Math.ceil((lo + hi) / 2);
        if (fits([text.slice(0, mid)])) lo = mid;
        else hi = mid - 1;
      }
      text = text.slice(0, lo) + "…";
    }
    if (current.length && !fits([...current, text])) {
      parts.push(current);
      current = [];
    }
    current.push(text);
  }
  if (current.length) parts.push(current);
  return parts.map((p) => partPrompt(p, focus));
}

export function joinSummaries(summaries: string[]): string {
  const kept = summaries.map((s) => s.trim());
  if (kept.every((s) => !s)) return "";
  if (kept.length === 1) return kept[0];
  return kept.map((s, i) => "— часть " + (i + 1) + " из " + kept.length + " —" + "\n" + s).join("\n\n");
}

/** The list with the entry placed, or the same list when the chat changed there meanwhile. */
export function insertCompaction(messages: ChatMessage[], plan: CompactionPlan, entry: ChatMessage): ChatMessage[] {
  if ((messages[plan.insertAt - 1]?.id ?? null) !== plan.beforeId) return messages;
  return [...messages.slice(0, plan.insertAt), entry, ...messages.slice(plan.insertAt)];
}
