// Every delay the effects use, in one place, so tests can run them on fake clocks.

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

export interface EffectTimings {
  trayRefreshMs: number;
  releasePollMs: number;
  restartDelayMs: number;
  releaseAllowEveryMs: number;
  installRetryAfterMs: number;
  installDoneResetMs: number;
}

export const EFFECT_TIMINGS: EffectTimings = {
  trayRefreshMs: 10_000,
  releasePollMs: 60_000,
  restartDelayMs: 1_000,
  releaseAllowEveryMs: 4 * 60 * 60 * 1000,
  installRetryAfterMs: 30 * 60 * 1000,
  installDoneResetMs: 4_000,
};
