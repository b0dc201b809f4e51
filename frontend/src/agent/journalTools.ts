// The journal tools of a kernel run: pages of stored results and old entries, and a literal search
// over them, all answered from the run's completed journal; a large result's text past its preview is
// read from the kernel's store.
import type { RunEvidence, RunSnapshot, RunTurn } from "./runProjection";
import type { ToolReceipt } from "./toolResults";

export const JOURNAL_SERVER = "velquin-history";
export const READ_RESULT = "velquin_read_result";
export const READ_HISTORY = "velquin_read_history";
export const SEARCH_HISTORY = "velquin_search_history";
export const PAGE_MAX = 16384;
const SEARCH_LIMIT = 8;
const SEARCH_DEFAULT = 4;
const EXCERPT = 80;

type Kind = "turn" | "evidence";
type Failure = { error: { code: string; message: string } };
type Result<T> = { value: T } | Failure;

export interface HistoryPage {
  offset: number;
  totalCharacters: number;
  text: string;
  nextOffset: number | null;
  complete: boolean;
}

/** What a read can page through: the known start of a text of `total` characters (all of it, usually). */
export interface ReadableText {
  known: string;
  total: number;
}

export interface JournalSource {
  run: RunSnapshot;
  /** The full text of a large result this client stored, while it still holds it. */
  fullText?: (operationId: string) => string | undefined;
  /** A page of a result's stored text, read from the kernel by the reference its receipt keeps. */
  readStored?: (reference: string, offset: number, length: number) => Promise<HistoryPage>;
  contextSize?: number;
}

const fail = (code: string, message: string): Failure => ({ error: { code, message } });
const NOT_READABLE = "Полный текст этого результата недоступен: читается только его предпросмотр (totalCharacters — полная длина).";
const STORED_REFERENCE = /^result:[0-9a-f]{64}$/;
const badPage = () => fail("invalid_history_page", "Некорректная страница сохранённого результата.");
const badRequest = () => fail("invalid_history_request", "Некорректный запрос к журналу задачи.");
const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;
const splitsPair = (text: string, at: number) => at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1)) && isLow(text.charCodeAt(at));
const isCount = (v: unknown, min: number, max = Number.MAX_SAFE_INTEGER): v is number => Number.isSafeInteger(v) && (v as number) >= min && (v as number) <= max;

/** The page size when the model names none: the run's share of the context for a tool output. */
export function defaultPageLength(contextSize?: number): number {
  const context = contextSize && contextSize > 0 ? contextSize : 4096;
  const tokens = Math.max(512, Math.min(16384, Math.floor(context * 0.15)));
  return Math.min(PAGE_MAX, tokens * 3);
}

/** One page in characters; neither end ever falls inside a surrogate pair. */
export function historyPage(source: ReadableText, offset: unknown = 0, length: unknown = PAGE_MAX): Result<HistoryPage> {
  const { known, total } = source;
  if (!isCount(offset, 0, total) || !isCount(length, 1, PAGE_MAX)) return badPage();
  const start = splitsPair(known, offset) ? offset - 1 : offset;
  if (start >= known.length && known.length < total) {
    return fail("result_unavailable", NOT_READABLE);
  }
  let end = Math.min(known.length, start + length);
  if (splitsPair(known, end)) end = end - 1 > start ? end - 1 : end + 1;
  const complete = end >= total;
  return { value: { offset: start, totalCharacters: total, text: known.slice(start, end), nextOffset: complete ? null : end, complete } };
}

const PREVIEW_NOTE = /\n\[Предпросмотр, не полный результат: (\d+) chars; [^\n]*\]$/;

/** A result's text: the full one when known, else the stored preview standing for the whole. */
export function evidenceText(item: RunEvidence, fullText?: string): ReadableText {
  const receipt = item.receipt as (RunEvidence["receipt"] & { dataReference?: unknown }) | undefined;
  // only a receipt that points to its stored text stands for it
  if (fullText !== undefined && receipt?.dataReference !== undefined) return { known: fullText, total: fullText.length };
  const data = typeof receipt?.data === "string" ? receipt.data : JSON.stringify({ status: receipt?.status ?? null, error: receipt?.error ?? null });
  const note = receipt?.dataReference !== undefined ? PREVIEW_NOTE.exec(data) : null;
  if (!note) return { known: data, total: data.length };
  const known = data.slice(0, note.index);
  return { known, total: Math.max(known.length, Number(note[1])) };
}

/** A turn's public text: what it said and the calls it made, never its reasoning. */
export function turnText(turn: RunTurn): string {
  return (turn.parts ?? [])
    .map((p) => (p.type === "text" ? p.text ?? "" : p.type === "toolCall" && p.call ? "[" + p.call.toolId + " " + JSON.stringify(p.call.arguments ?? {}) + "]" : ""))
    .filter((t) => t !== "")
    .join("\n");
}

function itemText(source: JournalSource, kind: Kind, index: number): ReadableText | undefined {
  if (kind === "turn") {
    const turn = source.run.turns[index];
    const text = turn && turnText(turn);
    return turn && { known: text, total: text.length };
  }
  const item = source.run.evidence[index];
  return item && evidenceText(item, source.fullText?.(item.operationId));
}

function storedReference(item: RunEvidence): string | null {
  const reference = (item.receipt as { dataReference?: { id?: unknown } } | undefined)?.dataReference;
  return typeof reference?.id === "string" && STORED_REFERENCE.test(reference.id) ? reference.id : null;
}

// A page the known text cannot give whole is read from the kernel's store, when the result has one.
async function evidencePage(source: JournalSource, index: number, offset: unknown, length: unknown): Promise<Result<HistoryPage>> {
  const item = source.run.evidence[index];
  const text = evidenceText(item, source.fullText?.(item.operationId));
  const reference = storedReference(item);
  const beyond = isCount(offset, 0, text.total) && isCount(length, 1, PAGE_MAX) && text.known.length < text.total && offset + length > text.known.length;
  if (!beyond || !reference || !source.readStored) return historyPage(text, offset, length);
  try {
    const page = await source.readStored(reference, offset, length);
    return { value: { offset: page.offset, totalCharacters: page.totalCharacters, text: page.text, nextOffset: page.nextOffset, complete: page.complete } };
  } catch (error) {
    const code = typeof (error as { code?: unknown })?.code === "string" ? (error as { code: string }).code : "result_unavailable";
    return fail(code, NOT_READABLE);
  }
}

export async function readResult(source: JournalSource, args: Record<string, unknown>): Promise<Result<unknown>> {
  const id = args.operationId;
  if (typeof id !== "string" || id.length < 1 || id.length > 256) return badRequest();
  const index = source.run.evidence.findIndex((e) => e.operationId === id);
  if (index === -1) return fail("history_not_found", "В журнале задачи нет результата операции с таким operationId.");
  const item = source.run.evidence[index];
  const page = await evidencePage(source, index, args.offset ?? 0, args.length ?? defaultPageLength(source.contextSize));
  return "error" in page ? page : { value: { operationId: id, toolId: item.toolId ?? null, status: item.receipt?.status ?? null, ...page.value } };
}

export async function readHistory(source: JournalSource, args: Record<string, unknown>): Promise<Result<unknown>> {
  const { kind, index } = args;
  if ((kind !== "turn" && kind !== "evidence") || !isCount(index, 0)) return badRequest();
  const text = itemText(source, kind, index);
  if (!text) return fail("history_not_found", "В журнале задачи нет записи с таким номером.");
  const [offset, length] = [args.offset ?? 0, args.length ?? defaultPageLength(source.contextSize)];
  const page = kind === "evidence" ? await evidencePage(source, index, offset, length) : historyPage(text, offset, length);
  if ("error" in page) return page;
  const item = kind === "evidence" ? source.run.evidence[index] : null;
  return { value: { kind, index, ...(item ? { operationId: item.operationId, toolId: item.toolId ?? null } : {}), ...page.value } };
}

// A cursor names the last match given: its kind, entry and offset; the next page starts after it.
const CURSOR = /^(turn|evidence):(\d{1,9}):(\d{1,9})$/;

interface Position {
  kind: Kind;
  index: number;
  offset: number;
}

const rank = (p: Position) => [p.kind === "turn" ? 0 : 1, p.index, p.offset];
function after(a: Position, b: Position | null): boolean {
  if (!b) return true;
  const [x, y] = [rank(a), rank(b)];
  for (let i = 0; i < 3; i += 1) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

/** Every place of the query in the text, the case ignored where that keeps the offsets. */
function occurrences(text: string, query: string): number[] {
  const lower = text.toLowerCase();
  const q = query.toLowerCase();
  const [hay, needle] = lower.length === text.length && q.length === query.length ? [lower, q] : [text, query];
  const found: number[] = [];
  for (let at = hay.indexOf(needle); at !== -1; at = hay.indexOf(needle, at + needle.length)) found.push(at);
  return found;
}

function excerpt(text: string, at: number, length: number): string {
  let start = Math.max(0, at - EXCERPT);
  let end = Math.min(text.length, at + length + EXCERPT);
  if (splitsPair(text, start)) start -= 1;
  if (splitsPair(text, end)) end += 1;
  return text.slice(start, end);
}

export function searchHistory(source: JournalSource, args: Record<string, unknown>): Result<unknown> {
  const { query, cursor } = args;
  const kind = args.kind ?? "all";
  const limit = args.limit ?? SEARCH_DEFAULT;
  if (typeof query !== "string" || query.length < 1 || query.length > 256 || !["turn", "evidence", "all"].includes(kind as string) || !isCount(limit, 1, SEARCH_LIMIT)) return badRequest();
  if (cursor !== undefined && (typeof cursor !== "string" || !CURSOR.test(cursor))) return fail("invalid_history_cursor", "Некорректный курсор поиска по журналу.");
  const from = typeof cursor === "string" ? parseCursor(cursor) : null;
  const kinds: Kind[] = kind === "all" ? ["turn", "evidence"] : [kind as Kind];
  const matches: unknown[] = [];
  let more = false;
  for (const k of kinds) {
    const count = k === "turn" ? source.run.turns.length : source.run.evidence.length;
    for (let index = 0; index < count && !more; index += 1) {
      const { known } = itemText(source, k, index) as ReadableText;
      for (const offset of occurrences(known, query)) {
        if (!after({ kind: k, index, offset }, from)) continue;
        if (matches.length === limit) {
          more = true;
          break;
        }
        matches.push(match(source, k, index, offset, excerpt(known, offset, query.length)));
      }
    }
  }
  const last = matches.at(-1) as { kind: Kind; index: number; offset: number } | undefined;
  return { value: { query, kind, matches, nextCursor: more && last ? last.kind + ":" + last.index + ":" + last.offset : null } };
}

function parseCursor(cursor: string): Position {
  const [, kind, index, offset] = CURSOR.exec(cursor) as RegExpExecArray;
  return { kind: kind as Kind, index: Number(index), offset: Number(offset) };
}

// Each match carries the arguments of the read that shows it whole.
function match(source: JournalSource, kind: Kind, index: number, offset: number, text: string) {
  if (kind === "turn") return { kind, index, offset, excerpt: text, read: { tool: READ_HISTORY, arguments: { kind, index, offset } } };
  const item = source.run.evidence[index];
  return { kind, index, offset, operationId: item.operationId, toolId: item.toolId ?? null, excerpt: text, read: { tool: READ_RESULT, arguments: { operationId: item.operationId, offset } } };
}

const ANSWERS: Record<string, (source: JournalSource, args: Record<string, unknown>) => Result<unknown> | Promise<Result<unknown>>> = {
  [READ_RESULT]: readResult,
  [READ_HISTORY]: readHistory,
  [SEARCH_HISTORY]: searchHistory,
};

export const isJournalTool = (route: { serverId: string; mcpName: string }) => route.serverId === JOURNAL_SERVER && route.mcpName in ANSWERS;

/** The receipt of a journal tool call; a bad request or an unknown entry is a failed call, never a crash. */
export async function journalReceipt(name: string, args: Record<string, unknown>, source: JournalSource | undefined): Promise<ToolReceipt> {
  const answer = source && ANSWERS[name] ? await ANSWERS[name](source, args ?? {}) : fail("history_unavailable", "Журнал задачи недоступен.");
  if ("error" in answer) return { status: "failed", error: answer.error };
  return { status: "succeeded", data: JSON.stringify(answer.value) };
}
