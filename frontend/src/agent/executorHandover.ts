// A reload of the page is the same executor coming back: the tab keeps the executor's id and the words
// of the model steps the reload cut, so the page opened next takes its runs back at once (the kernel
// waits out a quiet executor only when it is another one) and goes on from what was shown.
import { KEYS } from "../storage/keys";
import { readTabText, writeTabText } from "../storage/tab";

export interface CutPart {
  type: "reasoning" | "text";
  text: string;
}

/** What a model step had shown when the page went away. */
export interface CutStep {
  runId: string;
  workId: string;
  parts: CutPart[];
}

export interface Handover {
  executorId: string;
  steps: CutStep[];
}

interface TabStore {
  read(key: string): string | null;
  write(key: string, value: string): boolean;
}

const tabStore: TabStore = { read: readTabText, write: writeTabText };

// sessionStorage holds a few MiB for the whole app; a cut step past this is shown again, not kept
const MAX_STEP_CHARS = 256 * 1024;
const MAX_STEPS = 16;
const ID = /^[A-Za-z0-9_.:-]{1,256}$/;

function cutStepOf(value: unknown): CutStep | null {
  const v = value as Partial<CutStep> | null;
  if (!v || typeof v.runId !== "string" || !ID.test(v.runId) || typeof v.workId !== "string" || !ID.test(v.workId) || !Array.isArray(v.parts)) return null;
  const parts = v.parts.filter((p): p is CutPart => !!p && (p.type === "text" || p.type === "reasoning") && typeof p.text === "string" && p.text.trim() !== "");
  if (!parts.length || parts.reduce((n, p) => n + p.text.length, 0) > MAX_STEP_CHARS) return null;
  return { runId: v.runId, workId: v.workId, parts: parts.map((p) => ({ type: p.type, text: p.text })) };
}

/**
 * The executor this page is: the one the tab's previous page left behind, or a new one. A page that
 * takes the handover marks it taken at once, so a copy of this tab opened later gets an id of its own
 * and the two never drive one run.
 */
export function takeHandover(newId: () => string, store: TabStore = tabStore): Handover {
  let kept: { executorId?: unknown; left?: unknown; steps?: unknown } | null = null;
  try {
    kept = JSON.parse(store.read(KEYS.tabExecutor) ?? "null");
  } catch {
    kept = null;
  }
  const left = kept?.left === true && typeof kept.executorId === "string" && ID.test(kept.executorId);
  const executorId = left ? (kept!.executorId as string) : newId();
  const steps = left && Array.isArray(kept!.steps) ? kept!.steps.slice(0, MAX_STEPS).map(cutStepOf).filter((s): s is CutStep => s !== null) : [];
  store.write(KEYS.tabExecutor, JSON.stringify({ executorId, left: false }));
  return { executorId, steps };
}

/** The page goes away (its pagehide): the tab keeps the executor and what its cut steps had shown. */
export function leaveHandover(handover: Handover, store: TabStore = tabStore): void {
  const steps = handover.steps.map(cutStepOf).filter((s): s is CutStep => s !== null).slice(0, MAX_STEPS);
  if (!store.write(KEYS.tabExecutor, JSON.stringify({ executorId: handover.executorId, left: true, steps }))) {
    store.write(KEYS.tabExecutor, JSON.stringify({ executorId: handover.executorId, left: true, steps: [] }));
  }
}

/** The page came back from the back-forward cache: it is this tab's executor again. */
export function resumeHandover(executorId: string, store: TabStore = tabStore): void {
  store.write(KEYS.tabExecutor, JSON.stringify({ executorId, left: false }));
}

/**
 * Keeps the handover in the tab when the page goes away. A page the back-forward cache brings back
 * is this tab's executor again, unless a page opened meanwhile took the handover: then it reloads,
 * so that two pages never drive one run.
 */
export function keepOnLeave(target: Pick<EventTarget, "addEventListener"> | undefined, handover: () => Handover, store: TabStore = tabStore): void {
  let executorId: string | null = null;
  target?.addEventListener("pagehide", () => {
    const h = handover();
    executorId = h.executorId;
    leaveHandover(h, store);
  });
  target?.addEventListener("pageshow", (event) => {
    if (!(event as PageTransitionEvent).persisted || executorId === null) return;
    let kept: { executorId?: unknown; left?: unknown } | null = null;
    try {
      kept = JSON.parse(store.read(KEYS.tabExecutor) ?? "null");
    } catch {
      kept = null;
    }
    if (kept?.executorId === executorId && kept.left === true) resumeHandover(executorId, store);
    else globalThis.location?.reload();
  });
}
