// The agent message format: Markdown with embedded engine segments.
import { escapeEngineTags } from "./tagSafeWriter";

export interface ActivityLine {
  id: string;
  kind: string;
  status?: string;
  outputDelta?: string;
  output?: string;
  truncated?: boolean;
  [key: string]: unknown;
}

export interface ProgressTask {
  id: string;
  title: string;
  status: "pending" | "in_progress" | "done";
}

export interface UsageRecord {
  inputTokens?: number;
  outputTokens?: number;
  totalMs?: number;
  promptChars?: number;
  windowTokens?: number;
  [key: string]: unknown;
}

export interface UsageSummary {
  inputTokens: number;
  outputTokens: number;
  totalMs?: number;
  count: number;
  windowTokens?: number;
  charsPerToken?: number;
}

const LIVE_OUTPUT_KEPT = 2000;

// JSON that can sit inside a tag of an HTML-like text without closing it.
export function segmentJson(value: unknown): string {
  return JSON.stringify(value)
    .replace(/</g, "\\u003c")
    .replace(/>/g, "\\u003e")
    .replace(/&/g, "\\u0026")
    .replace(/\u2028/g, "\\u2028")
    .replace(/\u2029/g, "\\u2029");
}

export function execSegment(line: ActivityLine): string {
  return "<velquin-exec>" + segmentJson(line) + "</velquin-exec>";
}

export function usageSegment(usage: UsageRecord): string {
  return "<velquin-usage>" + JSON.stringify(usage).replace(/</g, "\\u003c") + "</velquin-usage>";
}

export function progressSegment(tasks: ProgressTask[]): string {
  return "<velquin-progress>" + segmentJson({ tasks }) + "</velquin-progress>";
}

export function thinkSegment(text: string): string {
  return "<think>" + escapeEngineTags(text) + "</think>";
}

export function resetSegment(count: number): string {
  return "<velquin-reset>" + count + "</velquin-reset>";
}

const RESET_CHUNK = /^<velquin-reset>(\d{1,9})<\/velquin-reset>$/;

// A live chunk either appends to the message or, when it is only a reset tag, cuts its end.
export function applyLiveChunk(content: string, chunk: string): string {
  const reset = RESET_CHUNK.exec(chunk);
  if (!reset) return content + chunk;
  const count = Number(reset[1]);
  return count >= content.length ? "" : content.slice(0, content.length - count);
}

interface Segment {
  name: string;
  body: string;
}

function segments(text: string, name: string): Segment[] {
  const found: Segment[] = [];
  const open = `<${name}>`;
  const close = `</${name}>`;
  let from = 0;
  for (;;) {
    const start = text.indexOf(open, from);
    if (start < 0) return found;
    const end = text.indexOf(close, start + open.length);
    if (end < 0) return found;
    found.push({ name, body: text.slice(start + open.length, end) });
    from = end + close.length;
  }
}

const HIDDEN_FROM_HISTORY = ["think", "velquin-progress", "velquin-exec", "velquin-usage"];

// What the model sees of an earlier answer: its prose only. An unclosed segment runs to the end.
export function historyText(text: string): string {
  let out = text;
  for (const name of HIDDEN_FROM_HISTORY) {
    const open = `<${name}>`;
    const close = `</${name}>`;
    let result = "";
    let from = 0;
    for (;;) {
      const start = out.indexOf(open, from);
      if (start < 0) {
        result += out.slice(from);
        break;
      }
      result += out.slice(from, start);
      const end = out.indexOf(close, start + open.length);
      if (end < 0) break;
      from = end + close.length;
    }
    out = result;
  }
  return out;
}

function parseObject(body: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(body);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function activityLines(text: string): ActivityLine[] {
  const lines: ActivityLine[] = [];
  const byId = new Map<string, ActivityLine>();
  for (const segment of segments(text, "velquin-exec")) {
    const value = parseObject(segment.body);
    if (!value || typeof value.id !== "string") continue;
    const line = value as ActivityLine;
    const known = byId.get(line.id);
    if (!known) {
      const fresh: ActivityLine = { ...line };
      if (typeof fresh.outputDelta === "string") {
        fresh.output = fresh.outputDelta;
        delete fresh.outputDelta;
        keepTail(fresh);
      }
      byId.set(line.id, fresh);
      lines.push(fresh);
      continue;
    }
    const delta = typeof line.outputDelta === "string" ? line.outputDelta : null;
    const { outputDelta: _ignored, ...rest } = line;
    const previous = typeof known.output === "string" ? known.output : "";
    Object.assign(known, rest);
    if (delta !== null) {
      known.output = previous + delta;
      keepTail(known);
    }
  }
  return lines;
}

function keepTail(line: ActivityLine): void {
  const output = line.output ?? "";
  if (output.length <= LIVE_OUTPUT_KEPT) return;
  line.output = "…" + output.slice(output.length - LIVE_OUTPUT_KEPT);
  line.truncated = true;
}

const TASK_STATUSES = new Set(["pending", "in_progress", "done"]);

export function lastProgress(text: string): ProgressTask[] | null {
  const found = segments(text, "velquin-progress");
  for (let i = found.length - 1; i >= 0; i -= 1) {
    const value = parseObject(found[i].body);
    if (!value || !Array.isArray(value.tasks)) continue;
    return value.tasks
      .filter((task): task is Record<string, unknown> => typeof task === "object" && task !== null)
      .map((task) => ({
        id: String(task.id ?? ""),
        title: String(task.title ?? ""),
        status: (TASK_STATUSES.has(task.status as string) ? task.status : "pending") as ProgressTask["status"],
      }));
  }
  return null;
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

export function usageSummary(text: string): UsageSummary | null {
  const records = segments(text, "velquin-usage")
    .map((segment) => parseObject(segment.body) as UsageRecord | null)
    .filter((record): record is UsageRecord => record !== null);
  if (records.length === 0) return null;
  const summary: UsageSummary = { inputTokens: 0, outputTokens: 0, count: records.length };
  let totalMs: number | undefined;
  for (const record of records) {
    if (finite(record.inputTokens)) summary.inputTokens += record.inputTokens;
    if (finite(record.outputTokens)) summary.outputTokens += record.outputTokens;
    if (finite(record.totalMs)) totalMs = (totalMs ?? 0) + record.totalMs;
  }
  if (totalMs !== undefined) summary.totalMs = totalMs;
  const last = records[records.length - 1];
  const window = finite(last.windowTokens) ? last.windowTokens : finite(last.inputTokens) ? last.inputTokens : undefined;
  if (window !== undefined) summary.windowTokens = window;
  if (finite(last.promptChars) && finite(last.inputTokens) && last.promptChars > 0 && last.inputTokens > 0) {
    summary.charsPerToken = last.promptChars / last.inputTokens;
  }
  return summary;
}

const TARGET_KEYS = ["path", "file_path", "filepath", "filename", "file", "url", "uri", "address", "query", "pattern", "search", "q", "directory", "dir", "folder", "name", "command", "libraryName", "id"];

export function toolTarget(args: Record<string, unknown>): string | undefined {
  for (const key of TARGET_KEYS) {
    const value = args[key];
    if (typeof value === "string" && value.trim() !== "") return value.slice(0, 200);
  }
  return undefined;
}

// Arguments as shown on an activity line: long values cut, the whole kept small.
export function shownInput(args: Record<string, unknown>): string {
  const shortened: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    const text = typeof value === "string" ? value : JSON.stringify(value);
    shortened[key] = text !== undefined && text.length > 160 ? text.slice(0, 160) + "… (" + text.length + " chars)" : value;
  }
  const json = JSON.stringify(shortened);
  return json.length > 600 ? json.slice(0, 600) : json;
}
