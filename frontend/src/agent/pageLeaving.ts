// Whether the page is being unloaded (reloaded, closed or left). From its pagehide on, the requests it
// has in flight are being cut off: a failure it sees then is its own going away, not the run's.
export function pageLeaving(target: Pick<EventTarget, "addEventListener"> | undefined = globalThis.window): () => boolean {
  let leaving = false;
  target?.addEventListener("pagehide", () => (leaving = true));
  // a page kept in the back-forward cache comes back as it was
  target?.addEventListener("pageshow", () => (leaving = false));
  return () => leaving;
}
