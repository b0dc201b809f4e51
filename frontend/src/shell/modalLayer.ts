// The core draws its child views (the browser tabs' pages) above the page, so a dialog of the page
// that lies over one would sit under it and take no clicks. Every modal dialog of the app carries
// aria-modal="true"; a view laid over the page watches for one and steps aside while it is open.

const MODAL = '[aria-modal="true"]';

export function modalOpen(doc: Document = document): boolean {
  return doc.querySelector(MODAL) !== null;
}

/** Calls `onChange` whenever a modal dialog appears or the last one goes; returns the stop. */
export function watchModals(onChange: (open: boolean) => void, doc: Document = document): () => void {
  let open = modalOpen(doc);
  const observer = new MutationObserver(() => {
    const now = modalOpen(doc);
    if (now === open) return;
    open = now;
    onChange(now);
  });
  observer.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["aria-modal"] });
  return () => observer.disconnect();
}
