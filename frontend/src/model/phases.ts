// How long a local model takes to load and to read its prompt, remembered per route, and the
// phase reports ("loading", "prompt" with a percent) a turn gives while the first piece is awaited.
import { readJson, writeJson } from "../storage/keys";

export const PHASE_STATS_KEY = "velquin_desktop_model_phase_stats_v1";
export const PHASE_TICK_MS = 250;
const MIN_LOAD_MS = 300;
const MIN_PROMPT_TOKENS = 64;
const MIN_EXPECTED_MS = 1500;

export interface PhaseStats {
  loadMs?: number;
  promptTokensPerSec?: number;
}

export type Phase = { stage: "loading" | "prompt"; percent?: number };

const stats = () => readJson<Record<string, PhaseStats>>(PHASE_STATS_KEY, {});

export function readPhaseStats(route: string): PhaseStats {
  const found = stats()[route];
  return found && typeof found === "object" ? found : {};
}

/** Keeps a load of at least 300 ms, and a prompt speed measured over at least 64 tokens. */
export function recordPhaseStats(route: string, m: { loadMs?: number | null; promptTokens?: number; promptMs?: number }): void {
  const next: PhaseStats = { ...readPhaseStats(route) };
  let changed = false;
  if (m.loadMs != null && m.loadMs >= MIN_LOAD_MS) {
    next.loadMs = Math.round(m.loadMs);
    changed = true;
  }
  if (m.promptTokens != null && m.promptTokens >= MIN_PROMPT_TOKENS && m.promptMs != null && m.promptMs > 0) {
    next.promptTokensPerSec = m.promptTokens / (m.promptMs / 1000);
    changed = true;
  }
  if (changed) writeJson(PHASE_STATS_KEY, { ...stats(), [route]: next });
}

export interface PhasePlan {
  /** A load is coming before the prompt is read. */
  loading: boolean;
  stats: PhaseStats;
  /** About how many tokens the prompt holds. */
  promptTokens: number;
}

/** The phase at `elapsed` ms: a percent only when the expected time is long enough to be worth showing. */
export function phaseAt(plan: PhasePlan, elapsed: number): Phase {
  const load = plan.stats.loadMs;
  const inLoad = plan.loading && (load == null || elapsed < load);
  const since = plan.loading && load != null && !inLoad ? elapsed - load : elapsed;
  const speed = plan.stats.promptTokensPerSec;
  const expected = inLoad ? load : speed ? (plan.promptTokens / speed) * 1000 : undefined;
  const stage = inLoad ? "loading" : "prompt";
  if (expected == null || expected < MIN_EXPECTED_MS) return { stage };
  return { stage, percent: Math.min(99, Math.floor(((inLoad ? elapsed : since) / expected) * 100)) };
}

/** A model being loaded on its own, before the turn: its remembered load time gives the percent. */
export function loadingAt(stats: PhaseStats, elapsed: number): Phase {
  const load = stats.loadMs;
  if (load == null || load < MIN_EXPECTED_MS) return { stage: "loading" };
  return { stage: "loading", percent: Math.min(99, Math.floor((elapsed / load) * 100)) };
}

/** Reports the phase every 250 ms until stopped; stopping reports the end (null). */
export function startPhaseReports(plan: PhasePlan, emit: (phase: Phase | null) => void, now: () => number = Date.now, every = PHASE_TICK_MS): () => void {
  return startReports((elapsed) => phaseAt(plan, elapsed), emit, now, every);
}

/** Reports `at` the elapsed time every 250 ms until stopped; stopping reports the end (null). */
export function startReports(at: (elapsed: number) => Phase, emit: (phase: Phase | null) => void, now: () => number = Date.now, every = PHASE_TICK_MS): () => void {
  const started = now();
  emit(at(0));
  const timer = setInterval(() => emit(at(now() - started)), every);
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    clearInterval(timer);
    emit(null);
  };
}
