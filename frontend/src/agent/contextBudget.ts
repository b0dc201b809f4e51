import { AgentError } from "./agentError";

export type Tokenizer = "cloud" | "local";

export interface ContentPart {
  type: string;
  text?: string;
  image_url?: unknown;
  [key: string]: unknown;
}

export interface BudgetMessage {
  role: string;
  content?: string | ContentPart[] | null;
  images?: unknown[];
  tool_calls?: unknown[];
  [key: string]: unknown;
}

export interface BudgetReport {
  textTokens: number;
  toolTokens: number;
  visionTokens: number;
  imageCount: number;
  promptTokens: number;
  uncalibratedPromptTokens?: number;
  estimateScale?: number;
  contextSize: number;
  contextSource: "request" | "fallback";
  requestedOutputTokens?: number;
  outputAdjusted?: boolean;
  outputTokens: number;
  safetyTokens: number;
  droppedTurns: number;
  removedMessages: number;
  shortenedMessages: number;
  measurement: "estimate";
  imageTokenReserve: number;
}

export interface FitInput {
  messages: BudgetMessage[];
  tools?: unknown[];
  contextSize?: number;
  maxTokens?: number;
  imageTokenReserve?: number;
  finalNote?: string;
  singleSystem?: boolean;
  preserveTurns?: boolean;
  autoOutput?: boolean;
  activeTurnStart?: number;
  tokenizer?: Tokenizer;
  estimateScale?: number;
}

export interface FitResult {
  messages: BudgetMessage[];
  report: BudgetReport;
}

export const FALLBACK_CONTEXT = 4096;
export const DEFAULT_IMAGE_RESERVE = 2048;
const PER_ITEM = 16;
const SHORTENED_ENDING = "\n\n…[конец этого ответа сокращён, чтобы поместиться в контекст модели]";

// No tokenizer is available in the page: a character-class formula stands in for one.
export function estimateText(text: string, tokenizer: Tokenizer = "cloud"): number {
  // in thousandths of a token, so that long texts gather no rounding error
  const middle = tokenizer === "local" ? 500 : 345;
  // by UTF-16 unit rather than by the string's iterator, which made a string of every character:
  // a surrogate pair is one character beyond 0x3000, a lone surrogate one of its own
  let sum = 0;
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) sum += 300;
    else if (code < 0x3000) sum += middle;
    else {
      sum += 1000;
      if (code <= 0xdbff && code >= 0xd800 && i + 1 < n) {
        const low = text.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) i++;
      }
    }
  }
  return Math.ceil(sum / 1000);
}

export function estimateTokens(value: unknown, tokenizer: Tokenizer = "cloud"): number {
  const json = JSON.stringify(value);
  return json === undefined ? 0 : estimateText(json, tokenizer);
}

function isImagePart(part: unknown): boolean {
  return typeof part === "object" && part !== null && (part as ContentPart).type === "image_url";
}

function imageCountOf(message: BudgetMessage): number {
  let count = Array.isArray(message.images) ? message.images.length : 0;
  if (Array.isArray(message.content)) count += message.content.filter(isImagePart).length;
  return count;
}

// Images are paid for by the reserve, so their bytes must not be counted as text too.
function withoutImages(message: BudgetMessage): BudgetMessage {
  const copy: BudgetMessage = { ...message };
  if (Array.isArray(copy.images)) delete copy.images;
  if (Array.isArray(copy.content)) copy.content = copy.content.filter((part) => !isImagePart(part));
  return copy;
}

export function estimateMessages(messages: BudgetMessage[], tokenizer: Tokenizer = "cloud"): number {
  let sum = 0;
  for (const message of messages) sum += estimateTokens(withoutImages(message), tokenizer) + PER_ITEM;
  return sum;
}

export function estimateTools(tools: unknown[] | undefined, tokenizer: Tokenizer = "cloud"): number {
  if (!tools || tools.length === 0) return 0;
  let sum = 0;
  for (const tool of tools) sum += estimateTokens(tool, tokenizer) + PER_ITEM;
  return sum;
}

export function defaultOutputTokens(window: number): number {
  return Math.min(2048, Math.max(256, Math.floor(window / 4)));
}

export function safetyTokens(window: number): number {
  return Math.max(128, Math.ceil(window * 0.05));
}

export function droppedTurnsNote(count: number): string {
  return (
    "Для бюджета контекста пропущено прошлых ходов: " +
    count +
    ". Не считай их содержимое известным; при необходимости запроси исходные данные."
  );
}

function textOf(message: BudgetMessage): string | null {
  return typeof message.content === "string" ? message.content : null;
}

function isPlainAnswer(message: BudgetMessage): boolean {
  const text = textOf(message);
  return (
    message.role === "assistant" &&
    text !== null &&
    text.trim() !== "" &&
    !(Array.isArray(message.tool_calls) && message.tool_calls.length > 0)
  );
}

function mergeSystems(messages: BudgetMessage[]): BudgetMessage[] {
  const systems = messages.filter((m) => m.role === "system");
  if (systems.length === 0 || !systems.every((m) => textOf(m) !== null)) return messages;
  const merged: BudgetMessage = { role: "system", content: systems.map((m) => textOf(m)).join("\n\n") };
  return [merged, ...messages.filter((m) => m.role !== "system")];
}

interface Turn {
  indexes: number[];
}

function activeStartOf(messages: BudgetMessage[], given?: number): number {
  if (given !== undefined && messages[given]?.role === "user") return given;
  for (let i = messages.length - 1; i >= 0; i -= 1) if (messages[i].role === "user") return i;
  return messages.length;
}

function olderTurns(messages: BudgetMessage[], activeStart: number): Turn[] {
  const turns: Turn[] = [];
  let current: Turn | null = null;
  for (let i = 0; i < activeStart; i += 1) {
    const message = messages[i];
    if (message.role === "system") continue;
    if (message.role === "user" || current === null) {
      current = { indexes: [] };
      turns.push(current);
    }
    current.indexes.push(i);
  }
  return turns;
}

function withFinalNote(messages: BudgetMessage[], note: string | undefined, dropped: number, single: boolean): BudgetMessage[] {
  const parts: string[] = [];
  if (dropped > 0) parts.push(droppedTurnsNote(dropped));
  if (note) parts.push(note);
  if (parts.length === 0) return messages;
  const text = parts.join("\n\n");
  if (single && messages[0]?.role === "system" && textOf(messages[0]) !== null) {
    return [{ ...messages[0], content: textOf(messages[0]) + "\n\n" + text }, ...messages.slice(1)];
  }
  return [...messages, { role: "system", content: text }];
}

function checkScale(scale: number | undefined): number {
  const value = scale ?? 1;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 1 || value > 16) {
    throw new AgentError("context_calibration_invalid", "Недопустимая калибровка контекста.");
  }
  return value;
}

export function fitMessages(input: FitInput): FitResult {
  const scale = checkScale(input.estimateScale);
  const tokenizer = input.tokenizer ?? "cloud";
  const reserve = input.imageTokenReserve ?? DEFAULT_IMAGE_RESERVE;
  const window = input.contextSize && input.contextSize > 0 ? input.contextSize : FALLBACK_CONTEXT;
  const requestedOutput = input.maxTokens && input.maxTokens > 0 ? input.maxTokens : defaultOutputTokens(window);
  let output = requestedOutput;
  const safety = safetyTokens(window);
  const toolTokens = estimateTools(input.tools, tokenizer);

  let base = input.singleSystem ? mergeSystems(input.messages) : [...input.messages];
  const activeStart = activeStartOf(base, input.singleSystem ? undefined : input.activeTurnStart);
  const removed = new Set<number>();
  let dropped = 0;
  let shortened = 0;

  const assemble = (): BudgetMessage[] =>
    withFinalNote(
      base.filter((_, i) => !removed.has(i)),
      input.finalNote,
      dropped,
      input.singleSystem === true,
    );
  const measure = (messages: BudgetMessage[]) => {
    const text = estimateMessages(messages, tokenizer);
    const images = messages.reduce((n, m) => n + imageCountOf(m), 0);
    const uncalibrated = text + toolTokens + images * reserve;
    const prompt = scale === 1 ? uncalibrated : Math.ceil((text + toolTokens) * scale) + images * reserve;
    return { text, images, prompt, uncalibrated };
  };
  const excess = (prompt: number) => prompt + output + safety - window;

  if (!input.preserveTurns) {
    const turns = olderTurns(base, activeStart);
    let protectedAt = -1;
    for (let i = activeStart - 1; i >= 0; i -= 1) {
      if (isPlainAnswer(base[i])) {
        protectedAt = i;
        break;
      }
    }
    const protectedTurn = turns.find((t) => t.indexes.includes(protectedAt));
    const queue = turns.filter((t) => t !== protectedTurn);
    while (excess(measure(assemble()).prompt) > 0 && queue.length > 0) {
      const turn = queue.shift() as Turn;
      for (const i of turn.indexes) removed.add(i);
      dropped += 1;
    }
    if (protectedTurn && excess(measure(assemble()).prompt) > 0) {
      const original = base;
      for (let attempt = 0; attempt < 3; attempt += 1) {
        const over = excess(measure(assemble()).prompt);
        if (over <= 0) break;
        const text = textOf(base[protectedAt]) ?? "";
        const perChar = Math.max(0.3, estimateText(text, tokenizer) / Math.max(1, text.length));
        const length = Math.max(1200, text.length - Math.ceil((over * scale) / perChar) - 400);
        if (length >= text.length) break;
        base = base.map((m, i) => (i === protectedAt ? { ...m, content: text.slice(0, length) + SHORTENED_ENDING } : m));
        if (attempt === 0) shortened += 1;
      }
      if (excess(measure(assemble()).prompt) > 0) {
        base = original;
        shortened = 0;
        for (const i of protectedTurn.indexes) removed.add(i);
        dropped += 1;
      }
    }
  }

  const messages = assemble();
  const measured = measure(messages);
  if (input.autoOutput) {
    const room = window - measured.prompt - safety;
    if (room >= 256 && room < output) output = room;
  }

  const report: BudgetReport = {
    textTokens: measured.text,
    toolTokens,
    visionTokens: measured.images * reserve,
    imageCount: measured.images,
    promptTokens: measured.prompt,
    contextSize: window,
    contextSource: input.contextSize && input.contextSize > 0 ? "request" : "fallback",
    outputTokens: output,
    safetyTokens: safety,
    droppedTurns: dropped,
    removedMessages: removed.size,
    shortenedMessages: shortened,
    measurement: "estimate",
    imageTokenReserve: reserve,
  };
  if (scale !== 1) {
    report.uncalibratedPromptTokens = measured.uncalibrated;
    report.estimateScale = scale;
  }
  if (output !== requestedOutput) {
    report.requestedOutputTokens = requestedOutput;
    report.outputAdjusted = true;
  }
  if (measured.prompt + output + safety > window) {
    throw new AgentError(
      "context_budget_exceeded",
      "Обязательный контекст не помещается: оценка запроса " +
        measured.prompt +
        ", резерв ответа " +
        output +
        ", запас " +
        safety +
        ", окно " +
        window +
        " токенов. Уже выполненные действия не повторялись. Уменьшите объём результатов инструментов или измените контекст/лимит ответа.",
      report,
    );
  }
  return { messages, report };
}

// The window a local server is asked to allocate: grown in 8192-token steps, never shrunk within a turn.
export function localContextWindow(
  window: number | undefined,
  promptTokens: number,
  safety: number,
  output: number,
  previous?: number,
): number | undefined {
  if (!window || window <= 0) return undefined;
  const needed = Math.ceil((promptTokens + safety + Math.min(output, 8192)) / 8192) * 8192;
  const kept = previous && previous > 0 ? Math.min(previous, window) : 0;
  return Math.min(window, Math.max(16384, needed, kept));
}
