// The context window, output cap, tool budget and history budget of the open chat.

export const LOCAL_KINDS = new Set(["quorvanta", "ollama", "lmstudio"]);
export const BLOCK_WINDOW = 4000;
export const WARN_WINDOW = 8000;
const FALLBACK_WINDOW = 32_768;

const isInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);
const positive = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);

/** The output a window leaves for an answer when the caller sets none. */
export function defaultOutputLimit(window: number, provider: string, declaredMax?: number | null): number {
  const W = window > 0 ? window : 4096;
  const quarter = Math.floor(W / 4);
  if (LOCAL_KINDS.has(provider) || provider === "gigachat" || provider === "codex") return Math.min(8192, Math.max(256, quarter));
  let cap = Math.min(32_768, quarter);
  if (positive(declaredMax)) cap = Math.min(cap, declaredMax!);
  return Math.max(256, cap);
}

export interface LimitInputs {
  provider: string;
  nativeWindow?: number | null;
  recommendedWindow?: number | null;
  overrideContextLength?: number | null;
  settingContextLength?: number | null;
  modelContextSize?: number | null;
  overrideMaxOutput?: number | null;
  declaredMaxOutput?: number | null;
  toolTokens?: number;
  memorySuggestion?: number | null;
}

export interface Limits {
  window: number;
  contextMode: "auto" | "manual";
  requested: number;
  outputCap: number;
  toolBudget: number;
  historyBudget: number;
  guard: { level: "block" | "warn"; text: string } | null;
}

export function chatLimits(i: LimitInputs, modelName?: string | null): Limits {
  const local = LOCAL_KINDS.has(i.provider);
  const N = positive(i.nativeWindow);
  const R = positive(i.recommendedWindow);
  const M = positive(i.overrideContextLength) ?? (local ? positive(i.settingContextLength) : null) ?? 0;
  const contextMode = M > 0 ? "manual" : "auto";
  let W: number;
  if (local) {
    const toolRounded = Math.ceil((i.toolTokens ?? 0) / 4096) * 4096;
    const F = i.provider === "quorvanta" ? Math.max(R ?? 4096, toolRounded) : positive(i.memorySuggestion) ?? R;
    if (M > 0) W = N ? Math.min(M, N) : M;
    else W = N ? Math.min(N, F ?? FALLBACK_WINDOW) : (F ?? FALLBACK_WINDOW);
  } else {
    W = positive(i.overrideContextLength) ?? positive(i.modelContextSize) ?? N ?? FALLBACK_WINDOW;
  }
  W = Math.floor(W);
  let O = defaultOutputLimit(W, i.provider, i.declaredMaxOutput);
  if (isInt(i.overrideMaxOutput) && i.overrideMaxOutput >= 256) O = Math.min(O, i.overrideMaxOutput);
  const T = local ? Math.round(Math.min(W * 0.5, Math.max(W - 10_000, W * 0.15))) : Math.round(Math.min(16_000, W * 0.4));
  const K = local ? Math.min(32_000, W * 0.55) : W * 0.55;
  const H = Math.max(3000, Math.round(K * 3.5));
  return { window: W, contextMode, requested: M, outputCap: O, toolBudget: T, historyBudget: H, guard: windowGuard(W, N, modelName) };
}

export function windowGuard(W: number, N: number | null, modelName?: string | null): Limits["guard"] {
  const name = modelName ? `«${modelName}»` : "Эта модель";
  if (W < BLOCK_WINDOW)
    return {
      level: "block",
      text: `${name} работает с окном в ${W} токенов — меньше ${BLOCK_WINDOW}, на которых умещается хотя бы вопрос с ответом. Выберите модель побольше.`,
    };
  if (W < WARN_WINDOW) {
    let text = `${name} работает с окном в ${W} токенов. Инструменты и длинные ответы будут даваться ей тяжело, а сжатие истории начнётся быстро.`;
    if (N && N > W) text += ` Сама модель заявляет ${N} — поднимите «Окно контекста» в настройках runtime, если позволяет память.`;
    return { level: "warn", text };
  }
  return null;
}

// ---- memory suggestion for local models ----

const STEP = 4096;
const RESERVE_BYTES = 512 * 1024 ** 2;
const MIN_BYTES_PER_TOKEN = 64 * 1024;

export interface MemoryFacts {
  /** Free memory of the machine. */
  availableBytes: number | null;
  /** The model's size on disk, about what its weights take in memory. */
  modelBytes: number | null;
  /** Already in memory: its weights are part of what is not free. */
  loaded: boolean;
}

export interface Suggestion {
  window: number | null;
  /** What limits it: free memory, the model's own window, or nothing (the tools fit). */
  reason: "memory" | "model" | "enough";
}

/**
 * The largest window free memory affords. The cache per token is guessed from the model's size on
 * the high side, so the guess errs towards a smaller window, never past what is free.
 */
export function affordableWindow(m: MemoryFacts): number | null {
  const free = positive(m.availableBytes);
  const size = positive(m.modelBytes);
  if (free == null || size == null) return null;
  const room = free - (m.loaded ? 0 : size) - RESERVE_BYTES;
  return Math.max(0, Math.floor(room / Math.max(MIN_BYTES_PER_TOKEN, size / 16_384)));
}

/** The window a local model should get for its tools, limited by its own window and by memory. */
export function memorySuggestion(toolTokens: number, nativeWindow: number | null | undefined, m: MemoryFacts): Suggestion | null {
  const affordable = affordableWindow(m);
  if (affordable == null) return null;
  const needed = Math.ceil(Math.max(toolTokens + 10_000, STEP) / STEP) * STEP;
  const N = positive(nativeWindow);
  const smallest = Math.min(needed, N ?? Infinity, affordable);
  const reason = affordable === smallest && affordable < needed ? "memory" : N === smallest && N < needed ? "model" : "enough";
  const window = Math.floor(smallest / STEP) * STEP;
  return { window: window >= STEP ? window : null, reason };
}

// ---- the composer's banner ----

export interface ToolBudgetReport {
  dropped: string[];
  usedTokens: number;
  budget: number;
}

export interface BannerInputs {
  window: number;
  guard: Limits["guard"];
  tools?: ToolBudgetReport | null;
  local: boolean;
  suggestion?: Suggestion | null;
  memory?: MemoryFacts | null;
}

export interface Banner {
  level: "block" | "warn" | "tools";
  /** The title in its pieces, each shown as it is: fixed words and numbers. */
  title: string[];
  details: string[];
  tooltip: string[];
  /** The window the "increase" button writes as the model's override. */
  increaseTo: number | null;
}

const gib = (bytes: number) => `${(bytes / 1024 ** 3).toFixed(1)} GB`;

/** What the composer shows over a small window or tools left out of it; null when nothing. */
export function composerBanner(i: BannerInputs): Banner | null {
  const dropped = i.tools?.dropped.length ? i.tools : null;
  if (!i.guard && !dropped) return null;
  const level = i.guard?.level === "block" ? "block" : i.guard ? "warn" : "tools";
  const title =
    level === "block" ? ["Окно модели не вместит ответ"] : level === "warn" ? ["Окно модели", " — ", String(i.window), " ", "токенов"] : ["Инструменты не помещаются в окно модели"];
  const details: string[] = [];
  const tooltip: string[] = [];
  if (level === "block") details.push(`${i.window} токенов`);
  if (i.guard) tooltip.push(i.guard.text);
  if (dropped) {
    details.push(`не отправляется: ${dropped.dropped.join(", ")}`);
    tooltip.push(`Схемы инструментов занимают ${dropped.usedTokens} токенов при бюджете ${dropped.budget}.`);
  }
  const s = i.local ? i.suggestion : null;
  const increaseTo = s?.window && s.window > i.window ? s.window : null;
  if (s && !increaseTo && s.reason === "memory") {
    details.push("памяти не хватает");
    const size = positive(i.memory?.modelBytes);
    const free = positive(i.memory?.availableBytes);
    if (size != null && free != null) tooltip.push(`Увеличить нельзя: модель занимает ${gib(size)}, свободно ${gib(free)}.`);
  }
  return { level, title, details, tooltip, increaseTo };
}

/** "Увеличить до 16k": the window in thousands of tokens, counted in 1024s. */
export const increaseLabel = (window: number) => `Увеличить до ${Math.round(window / 1024)}k`;
