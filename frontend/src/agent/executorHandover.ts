// A reload of the page is the same executor coming back: the tab keeps the executor's id, so the page
// opened next takes its runs back at once; what the cut steps had shown the core keeps (stepWords.ts).
// The page that goes away may still be ending while the next
// one starts (a reload can swap the page's process): the kernel's epoch keeps it from doing harm, since
// the next page's attach to a run outdates it, so the next page waits for nothing.
import { KEYS } from "../storage/keys";
import { readTabText, writeTabText } from "../storage/tab";

export interface Handover {
  executorId: string;
}

export interface TabStore {
  read(key: string): string | null;
  write(key: string, value: string): boolean;
}

const tabStore: TabStore = { read: readTabText, write: writeTabText };

const ID = /^[A-Za-z0-9_.:-]{1,256}$/;

function kept(store: TabStore): { executorId?: unknown; left?: unknown } | null {
  try {
    return JSON.parse(store.read(KEYS.tabExecutor) ?? "null");
  } catch {
    return null;
  }
}

const claim = (executorId: string, store: TabStore) => store.write(KEYS.tabExecutor, JSON.stringify({ executorId, left: false }));

/** The page that goes away leaves the executor. */
export function leaveHandover(handover: Handover, store: TabStore = tabStore): void {
  store.write(KEYS.tabExecutor, JSON.stringify({ executorId: handover.executorId, left: true }));
}

/** Whether the page before has said it left as `executorId`. */
export function leftBy(executorId: string, store: TabStore = tabStore): boolean {
  const k = kept(store);
  return k?.executorId === executorId && k.left === true;
}

export interface HandoverOptions {
  store?: TabStore;
  /** How this page was opened: "reload" for a reload of this tab (the Navigation Timing type); null where the browser cannot tell, taken as a reload. */
  navigation?: string | null;
}

/**
 * The executor this page is. A page opened by a reload of the tab is the executor the tab had; any
 * other page, a copy of the tab included, is a new executor.
 */
export function takeHandover(newId: () => string, options: HandoverOptions = {}): Handover {
  const store = options.store ?? tabStore;
  const before = kept(store)?.executorId;
  const reload = options.navigation === "reload" || options.navigation === null;
  const executorId = reload && typeof before === "string" && ID.test(before) ? before : newId();
  claim(executorId, store);
  return { executorId };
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
