// Where a kernel run stands, as every part of the kernel client reads it from a snapshot.
import { abortError } from "./agentError";
import { escapeEngineTags } from "../model/tagSafeWriter";
import type { RunSnapshot } from "./runTypes";

export const LIVE = new Set(["queued", "running", "stopping"]);

export function isInterrupted(run: RunSnapshot): boolean {
  return !!run.interruption && run.interruption.status !== "resumed" && ["queued", "running", "blocked"].includes(run.state) && run.error?.code !== "outcome_unknown";
}

export function steeringRevision(run: RunSnapshot): number {
  const s = run.steering as { revision?: number; appliedRevision?: number } | null | undefined;
  return (s?.revision ?? 0) * 1000 + (s?.appliedRevision ?? 0);
}

export function isBackground(run: RunSnapshot): boolean {
  return (run.config as { executor?: unknown } | undefined)?.executor === "background-v1";
}

// A task's review or completion checks decide whether an answer stands: its text waits until they
// have. A task its model could not frame is one answer nothing reviews: its text streams (an answer
// whose review failed was held back when it was written).
export function holdsText(run: RunSnapshot): boolean {
  const checks = (run.config?.completion as { checks?: unknown[] } | undefined)?.checks;
  const fallback = (run.task as { controlFallback?: { reason?: unknown } } | null | undefined)?.controlFallback;
  const reviewed = !!run.task && (!fallback || fallback.reason === "review_format");
  return reviewed || (Array.isArray(checks) && checks.length > 0);
}

export function lastTurnText(run: RunSnapshot): string {
  const parts = Array.isArray(run.result) ? (run.result as RunSnapshot["turns"][number]["parts"]) : run.turns.at(-1)?.parts ?? [];
  return parts.filter((p) => p?.type === "text" && typeof p.text === "string").map((p) => escapeEngineTags(p.text as string)).join("");
}

export const deepCopy = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

// The kernel stores JSON with sorted members; a schema is the same schema in any member order.
export function canonical(value: unknown): string {
  return JSON.stringify(value, (_key, v) =>
    v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, (v as Record<string, unknown>)[k]])) : v,
  );
}

export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(timer);
      reject(abortError());
    }, { once: true });
  });
}
