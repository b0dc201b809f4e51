// The core draws its child views (the browser tabs' pages) above the page, so a dialog, menu or
// popover of the page that lies over one would sit under it, take no clicks and could not even be
// closed by a click beside it. Every modal dialog of the app carries aria-modal="true"; menus,
// lists and popovers carry their roles. A view laid over the page watches for them and steps aside
// while one is open over it, and follows the page's layout while it is shown.

const MODAL = '[aria-modal="true"]';
const POPUP = '[role="menu"], [role="listbox"], [role="dialog"], [role="tooltip"], .popover';

export interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function modalOpen(doc: Document = document): boolean {
  return doc.querySelector(MODAL) !== null;
}

const meets = (a: Area, b: DOMRect): boolean =>
  b.width > 0 && b.height > 0 && a.x < b.right && b.left < a.x + a.width && a.y < b.bottom && b.top < a.y + a.height;

/** A modal dialog is open, or a menu or popover of the page lies over `area` (window pixels). */
export function coveredBy(area: Area, doc: Document = document): boolean {
  if (modalOpen(doc)) return true;
  for (const el of doc.querySelectorAll(POPUP)) if (meets(area, el.getBoundingClientRect())) return true;
  return false;
}

/**
 * Calls `onChange` at most once an animation frame after anything that can move an element or
 * open a popup: a change of the document, a resize of the window, the end of a transition or an
 * animation, a scroll. Returns the stop.
 */
export function watchLayout(onChange: () => void, doc: Document = document): () => void {
  const view = doc.defaultView ?? window;
  let pending = false;
  let frame = 0;
  const schedule = () => {
    if (pending) return;
    pending = true;
    frame = view.requestAnimationFrame(() => {
      pending = false;
      onChange();
    });
  };
  const observer = new MutationObserver(schedule);
  observer.observe(doc.body, { childList: true, subtree: true, attributes: true, characterData: true });
  const events = ["resize", "transitionend", "animationend", "scroll"] as const;
  for (const name of events) view.addEventListener(name, schedule, { capture: true, passive: true });
  return () => {
    observer.disconnect();
    for (const name of events) view.removeEventListener(name, schedule, { capture: true });
    if (pending) view.cancelAnimationFrame(frame);
    pending = false;
  };
}
