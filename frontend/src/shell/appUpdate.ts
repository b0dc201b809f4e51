// The application's own update: periodic checks against the shell's updater, the download with
// its progress, and the relaunch.

export interface FoundUpdate {
  version: string;
  currentVersion: string | null;
  date: string | null;
  body: string | null;
}

export type UpdatePhase = "none" | "available" | "downloading" | "installing" | "restarting" | "failed";

export interface UpdateState {
  phase: UpdatePhase;
  update: FoundUpdate | null;
  received: number;
  total: number | null;
  percent: number;
  /** The new version is installed; only the relaunch is left. */
  installed: boolean;
}

export const NO_UPDATE: UpdateState = {
  phase: "none",
  update: null,
  received: 0,
  total: null,
  percent: 0,
  installed: false,
};

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** The updater's check answer: null means there is nothing newer; anything unreadable is too. */
export function readCheckAnswer(answer: unknown): FoundUpdate | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const version = text(a.version)?.trim();
  if (!version) return null;
  return { version, currentVersion: text(a.currentVersion), date: text(a.date), body: text(a.body) };
}

/** A check may run only while no update is known. */
export const mayCheck = (state: UpdateState): boolean => state.update === null;

export const mayInstall = (state: UpdateState): boolean => state.phase === "available" || state.phase === "failed";

const percentOf = (received: number, total: number | null) =>
  total && total > 0 ? Math.min(99, Math.max(0, Math.floor((received / total) * 100))) : 0;

export function onProgress(state: UpdateState, payload: unknown): UpdateState {
  if (state.phase !== "downloading" || !payload || typeof payload !== "object") return state;
  const { event, data } = payload as { event?: unknown; data?: Record<string, unknown> };
  if (event === "Started") {
    const length = data?.contentLength;
    const total = typeof length === "number" && Number.isFinite(length) && length > 0 ? length : null;
    return { ...state, total, percent: percentOf(state.received, total) };
  }
  if (event === "Progress") {
    const chunk = data?.chunkLength;
    if (typeof chunk !== "number" || !Number.isFinite(chunk) || chunk < 0) return state;
    const received = state.received + chunk;
    return { ...state, received, percent: percentOf(received, state.total) };
  }
  if (event === "Finished") return { ...state, phase: "installing", percent: 100 };
  return state;
}

export type Translate = (text: string, values?: Record<string, unknown>) => string;

/** The rail button's text, or null while there is no button. */
export function updateButtonLabel(state: UpdateState, t: Translate): string | null {
  switch (state.phase) {
    case "available":
      return t("Обновить до {version}", { version: state.update?.version ?? "" });
    case "downloading":
      return t("Загрузка {percent}%", { percent: state.percent });
    case "installing":
    case "restarting":
      return t("Перезапуск…");
    case "failed":
      return t("Повторить обновление");
    default:
      return null;
  }
}

export interface UpdaterPort {
  check(): Promise<unknown>;
  /** Downloads and installs; progress payloads go to the handler until the promise settles. */
  downloadAndInstall(onProgress: (payload: unknown) => void): Promise<void>;
  restart(): Promise<void>;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const FIRST_CHECK_MS = 6_000;
export const CHECK_EVERY_MS = 4 * 60 * 60 * 1000;

export interface UpdateController {
  /** Plans the first check and the periodic ones; later calls do nothing. */
  start(): void;
  check(): Promise<void>;
  install(): Promise<void>;
  state(): UpdateState;
  subscribe(listener: (state: UpdateState) => void): () => void;
  dispose(): void;
}

export function createUpdateController(options: {
  port: UpdaterPort;
  timers: Timers;
  firstCheckMs?: number;
  checkEveryMs?: number;
}): UpdateController {
  const { port, timers } = options;
  let state = NO_UPDATE;
  let checking = false;
  let started = false;
  let first: unknown = null;
  let every: unknown = null;
  const listeners = new Set<(s: UpdateState) => void>();

  const set = (next: UpdateState) => {
    if (next === state) return;
    state = next;
    for (const l of Array.from(listeners)) l(state);
  };

  const check = async () => {
    if (checking || !mayCheck(state)) return;
    checking = true;
    try {
      const found = readCheckAnswer(await port.check());
      if (found && mayCheck(state)) set({ ...NO_UPDATE, phase: "available", update: found });
    } catch {
      // a failed check is silent: the next one may succeed
    } finally {
      checking = false;
    }
  };

  const relaunch = async () => {
    set({ ...state, phase: "restarting" });
    await port.restart();
  };

  const install = async () => {
    if (!mayInstall(state)) return;
    try {
      if (state.installed) {
        await relaunch();
        return;
      }
      set({ ...state, phase: "downloading", received: 0, total: null, percent: 0 });
      await port.downloadAndInstall((payload) => set(onProgress(state, payload)));
      set({ ...state, phase: "installing", percent: 100, installed: true });
      await relaunch();
    } catch {
      set({ ...state, phase: "failed" });
    }
  };

  return {
    start() {
      if (started) return;
      started = true;
      first = timers.setTimeout(() => {
        first = null;
        void check();
      }, options.firstCheckMs ?? FIRST_CHECK_MS);
      every = timers.setInterval(() => void check(), options.checkEveryMs ?? CHECK_EVERY_MS);
    },
    check,
    install,
    state: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose() {
      if (first != null) timers.clearTimeout(first);
      if (every != null) timers.clearInterval(every);
      listeners.clear();
    },
  };
}
