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
