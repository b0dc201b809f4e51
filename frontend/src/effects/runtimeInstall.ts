// The first install of the local runtime, with the progress the screens show.
import type { RuntimeCommands } from "./runtimeCommands";
import type { RuntimeOptions } from "./runtimeOptions";
import type { Timers } from "./timers";

export interface InstallProgress {
  phase: "idle" | "installing" | "done" | "error";
  received: number;
  total: number;
  what: string;
  error: string | null;
}

export const IDLE_PROGRESS: InstallProgress = { phase: "idle", received: 0, total: 0, what: "", error: null };

export const NO_RELEASE_TEXT =
  "Runtime для этой системы пока не выпущен. Можно подключить Ollama или LM Studio в Настройках → Модели.";
export const OFFLINE_TEXT = "Нет связи с сервером обновлений — попробуем при следующем запуске.";
export const INSTALL_FAILED_TEXT = "Runtime не установился";

const NETWORK_WORDS = ["fetch", "network", "connect", "timed out", "dns"];

export function installErrorText(message: string): string {
  if (message.includes("Нет runtime artifact")) return NO_RELEASE_TEXT;
  const lower = message.toLowerCase();
  if (NETWORK_WORDS.some((w) => lower.includes(w))) return OFFLINE_TEXT;
  return message.trim() ? message : INSTALL_FAILED_TEXT;
}

export function installPercent(progress: InstallProgress): number | null {
  if (!(progress.total > 0)) return null;
  return Math.min(100, Math.round((progress.received / progress.total) * 100));
}

export interface InstallEvent {
  received?: unknown;
  total?: unknown;
  what?: unknown;
}

export interface InstallerDeps {
  commands: RuntimeCommands;
  listenProgress(handler: (event: InstallEvent) => void): Promise<() => unknown> | null;
  onChange(progress: InstallProgress): void;
  errorText(error: unknown): string;
  timers: Timers;
  retryAfterMs: number;
  doneResetMs: number;
}

export interface RuntimeInstaller {
  /** Resolves true when the runtime was installed; never rejects. */
  install(options: RuntimeOptions, force?: boolean): Promise<boolean>;
  progress(): InstallProgress;
}

const count = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export function createRuntimeInstaller(deps: InstallerDeps): RuntimeInstaller {
  let progress = IDLE_PROGRESS;
  let running: Promise<boolean> | null = null;
  let failedAt: number | null = null;
  let resetTimer: unknown = null;

  const set = (next: InstallProgress) => {
    if (resetTimer != null) {
      deps.timers.clearTimeout(resetTimer);
      resetTimer = null;
    }
    progress = next;
    deps.onChange(progress);
  };

  const subscribe = async (): Promise<(() => unknown) | null> => {
    try {
      return (await deps.listenProgress(onProgress)) ?? null;
    } catch {
      return null;
    }
  };

  const onProgress = (event: InstallEvent) => {
    if (progress.phase !== "installing") return;
    set({
      ...progress,
      received: count(event?.received, progress.received),
      total: count(event?.total, progress.total),
      what: typeof event?.what === "string" ? event.what : progress.what,
    });
  };

  const run = async (options: RuntimeOptions): Promise<boolean> => {
    set({ phase: "installing", received: 0, total: 0, what: "", error: null });
    // listen first, so the first progress events of a fast download are not lost
    const unlisten = await subscribe();
    try {
      await deps.commands.installUpdate({ ...options, startAfterInstall: true });
      failedAt = null;
      set({ ...progress, phase: "done", error: null });
      const done = progress;
      resetTimer = deps.timers.setTimeout(() => {
        resetTimer = null;
        if (progress === done) set(IDLE_PROGRESS);
      }, deps.doneResetMs);
      return true;
    } catch (error) {
      failedAt = deps.timers.now();
      set({ ...progress, phase: "error", error: installErrorText(deps.errorText(error)) });
      return false;
    } finally {
      try {
        void Promise.resolve(unlisten?.()).catch(() => undefined);
      } catch {
        // the subscription ends with the page anyway
      }
    }
  };

  return {
    progress: () => progress,
    install(options, force = false) {
      if (running) return running;
      if (!force && failedAt != null && deps.timers.now() - failedAt < deps.retryAfterMs) return Promise.resolve(false);
      running = run(options).finally(() => {
        running = null;
      });
      return running;
    },
  };
}
