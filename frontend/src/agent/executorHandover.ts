// A reload of the page is the same executor coming back: the tab keeps the executor's id, and the page
// that goes away leaves the words of the model steps it cut, so the page opened next takes its runs back
// at once and goes on from what was shown. The page that goes away may still be ending while the next
// one starts (a reload can swap the page's process): the kernel's epoch keeps it from doing harm, since
// the next page's attach to a run outdates it, so the next page waits for nothing.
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

export interface TabStore {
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

function kept(store: TabStore): { executorId?: unknown; left?: unknown; steps?: unknown } | null {
  try {
    return JSON.parse(store.read(KEYS.tabExecutor) ?? "null");
  } catch {
    return null;
  }
}

const claim = (executorId: string, store: TabStore) => store.write(KEYS.tabExecutor, JSON.stringify({ executorId, left: false }));

/** The page that goes away leaves the executor and what its cut steps had shown. */
export function leaveHandover(handover: Handover, store: TabStore = tabStore): void {
  const steps = handover.steps.map(cutStepOf).filter((s): s is CutStep => s !== null).slice(0, MAX_STEPS);
  if (!store.write(KEYS.tabExecutor, JSON.stringify({ executorId: handover.executorId, left: true, steps }))) {
    store.write(KEYS.tabExecutor, JSON.stringify({ executorId: handover.executorId, left: true, steps: [] }));
  }
}

/** What the page before left, once it has said it left as `executorId`; null until then. */
export function leftBy(executorId: string, store: TabStore = tabStore): CutStep[] | null {
  const k = kept(store);
  if (k?.executorId !== executorId || k.left !== true) return null;
  return Array.isArray(k.steps) ? k.steps.slice(0, MAX_STEPS).map(cutStepOf).filter((s): s is CutStep => s !== null) : [];
}

export interface HandoverOptions {
  store?: TabStore;
  /** How this page was opened: "reload" for a reload of this tab (the Navigation Timing type); null where the browser cannot tell, taken as a reload. */
  navigation?: string | null;
}

/**
 * The executor this page is. A page opened by a reload of the tab is the executor the tab had, with
 * the cut steps the page before left if it has left by now; any other page, a copy of the tab
 * included, is a new executor.
 */
export function takeHandover(newId: () => string, options: HandoverOptions = {}): Handover {
  const store = options.store ?? tabStore;
  const before = kept(store)?.executorId;
  const reload = options.navigation === "reload" || options.navigation === null;
  const executorId = reload && typeof before === "string" && ID.test(before) ? before : newId();
  const steps = leftBy(executorId, store) ?? [];
  claim(executorId, store);
  return { executorId, steps };
}

/** How the page was opened, as the browser tells it. */
export function navigationType(): string | null {
  try {
    const entry = globalThis.performance?.getEntriesByType?.("navigation")?.[0] as { type?: unknown } | undefined;
    return typeof entry?.type === "string" ? entry.type : null;
  } catch {
    return null;
  }
}

/**
 * Leaves the handover in the tab when the page goes away. A page the back-forward cache brings back is
 * this tab's executor again, unless a page opened meanwhile took the handover: then it reloads, so that
 * two pages never drive one run.
 */
export function keepOnLeave(target: Pick<EventTarget, "addEventListener"> | undefined, handover: () => Handover | null, store: TabStore = tabStore): void {
  let executorId: string | null = null;
  target?.addEventListener("pagehide", () => {
    const h = handover();
    if (!h) return;
    executorId = h.executorId;
    leaveHandover(h, store);
  });
  target?.addEventListener("pageshow", (event) => {
    if (!(event as PageTransitionEvent).persisted || executorId === null) return;
    if (leftBy(executorId, store)) claim(executorId, store);
    else globalThis.location?.reload();
  });
}
