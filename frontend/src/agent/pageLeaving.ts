// Whether the page is being unloaded (reloaded, closed or left). From its pagehide on, the requests it
// has in flight are being cut off: a failure it sees then is its own going away, not the run's.
export function pageLeaving(target: Pick<EventTarget, "addEventListener"> | undefined = globalThis.window): () => boolean {
  let leaving = false;
  // Heard before the page's other pagehide listeners: the browser cuts the page's requests off as it
  // unloads, and their failures are read between those listeners, where they must read as leaving.
  target?.addEventListener("pagehide", () => (leaving = true), { capture: true });
  // a page kept in the back-forward cache comes back as it was
  target?.addEventListener("pageshow", () => (leaving = false));
  return () => leaving;
}

/** Whether a failure is a request that got no answer at all: the network, or the page's own going away. */
export function isCutOff(error: unknown): boolean {
  return error instanceof TypeError || (!!error && typeof error === "object" && (error as { network?: unknown }).network === true);
}
