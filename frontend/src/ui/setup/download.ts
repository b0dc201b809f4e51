// Downloading the chosen catalogue model into the local runtime: wait for the runtime to
// answer, ask it to pull the model, follow the pull until it is ready or fails.
import type { Label } from "./pages";
import type { Variant } from "./modelPage";

export type DownloadPhase = "waiting" | "downloading" | "done" | "failed";

export interface DownloadState {
  variantId: string;
  family: string;
  phase: DownloadPhase;
  percent: number | null;
  error: string | null;
}

export interface DownloadDeps {
  runtimeUrl: string;
  fetch: typeof fetch;
  /** resolves after ms, or rejects when the signal aborts */
  sleep(ms: number, signal: AbortSignal): Promise<void>;
  now(): number;
  onChange(state: DownloadState): void;
}

/** Resolves after `ms`, or rejects when the signal aborts. */
export const abortableSleep = (ms: number, signal: AbortSignal) =>
  new Promise<void>((resolve, reject) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(timer);
      reject(new DOMException("aborted", "AbortError"));
    });
  });

export const RUNTIME_POLL_MS = 1500;
export const RUNTIME_WAIT_MS = 120_000;
const PROGRESS_POLL_MS = 1500;

const base = (url: string) => url.replace(/\/+$/, "");
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The percentage a runtime status answer gives, when it gives one. */
export function statusPercent(answer: unknown): number | null {
  if (!isObj(answer)) return null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const done = num(answer.downloaded_bytes ?? answer.completed);
  const total = num(answer.total_bytes ?? answer.total);
  if (done != null && total) return Math.min(100, Math.round((done / total) * 100));
  const p = num(answer.progress ?? answer.percent);
  if (p == null) return null;
  return Math.min(100, Math.round(p <= 1 && answer.percent == null ? p * 100 : p));
}

const READY = new Set(["ready", "loaded", "available", "downloaded"]);
const FAILED = new Set(["error", "failed"]);

async function waitForRuntime(deps: DownloadDeps, signal: AbortSignal): Promise<boolean> {
  const until = deps.now() + RUNTIME_WAIT_MS;
  for (;;) {
    try {
      const res = await deps.fetch(`${base(deps.runtimeUrl)}/api/system`, { signal });
      if (res.ok) return true;
    } catch (e) {
      if (signal.aborted) throw e;
    }
    if (deps.now() + RUNTIME_POLL_MS > until) return false;
    await deps.sleep(RUNTIME_POLL_MS, signal);
  }
}

/** Starts one download; `cancel` stops following it. */
export function startDownload(variant: Variant, deps: DownloadDeps): { cancel(): void; done: Promise<DownloadState> } {
  const abort = new AbortController();
  const signal = abort.signal;
  let state: DownloadState = { variantId: variant.id, family: variant.family, phase: "waiting", percent: null, error: null };
  const set = (patch: Partial<DownloadState>) => {
    state = { ...state, ...patch };
    if (!signal.aborted) deps.onChange(state);
  };
  const fail = (error: string) => set({ phase: "failed", error });

  const done = (async () => {
    deps.onChange(state);
    try {
      if (!(await waitForRuntime(deps, signal))) {
        fail("Runtime не ответил за 2 минуты.");
        return state;
      }
      const url = base(deps.runtimeUrl);
      const pull = await deps.fetch(`${url}/api/models/pull`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          name: variant.id,
          source_url: variant.sourceUrl ?? null,
          // lets the runtime check the file it fetches against the catalogue
          sha256: variant.sha256 ?? null,
          family: variant.family,
          capabilities: variant.capabilities,
        }),
        signal,
      });
      if (!pull.ok) {
        fail(`runtime pull: ${(await pull.text().catch(() => "")) || pull.status}`);
        return state;
      }
      set({ phase: "downloading" });
      for (;;) {
        await deps.sleep(PROGRESS_POLL_MS, signal);
        const res = await deps.fetch(`${url}/api/models/${encodeURIComponent(variant.id)}/status`, { signal });
        if (!res.ok) {
          fail(`runtime model status: ${res.status}`);
          return state;
        }
        const answer: unknown = await res.json().catch(() => null);
        const status = isObj(answer) && typeof answer.status === "string" ? answer.status : "";
        if (READY.has(status)) {
          set({ phase: "done", percent: 100 });
          return state;
        }
        if (FAILED.has(status)) {
          const error = isObj(answer) && typeof answer.error === "string" && answer.error ? answer.error : "Модель не скачалась.";
          fail(error);
          return state;
        }
        set({ percent: statusPercent(answer) });
      }
    } catch (e) {
      if (!signal.aborted) fail(e instanceof Error ? e.message : String(e));
      return state;
    }
  })();
  return { cancel: () => abort.abort(), done };
}

/** The done page's line about the download. */
export function downloadLine(s: DownloadState): Label {
  switch (s.phase) {
    case "waiting":
      return { text: "Запускаем runtime…" };
    case "failed":
      return { text: "{error} Повторите в разделе «Модели».", values: { error: s.error ?? "" } };
    case "done":
      return { text: "Скачана и готова к работе" };
    default:
      return s.percent == null
        ? { text: "Скачивается… — продолжится в фоне" }
        : { text: "Скачивается · {percent}% — продолжится в фоне", values: { percent: String(s.percent) } };
  }
}

/** Width of the progress bar, never below 2%. */
export const progressWidth = (s: DownloadState): number =>
  s.phase === "done" ? 100 : Math.max(2, Math.min(100, s.percent ?? 0));
