// The core draws its child views (the browser tabs' pages, a service's site) above the page, so a
// dialog, menu or popover of the page that lies over one would sit under it, take no clicks and
// could not even be closed by a click beside it. What floats above the page says so by the layer it
// is drawn in: a modal layer (a dialog's backdrop, or a dialog marked aria-modal) covers the whole
// window, a popup layer (a menu, a list of choices, a popover, a floating request) covers where it
// lies. A view laid over the page steps aside while either lies over it, and follows its pane
// while it is shown.

/** The marks of the two layers, spread on the element that floats. */
export const MODAL_LAYER = { "data-layer": "modal" } as const;
export const POPUP_LAYER = { "data-layer": "popup" } as const;

const MODAL = '[aria-modal="true"], [data-layer="modal"]';
const POPUP = '[data-layer="popup"]';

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

/** A modal layer is open, or a popup of the page lies over `area` (window pixels). */
export function coveredBy(area: Area, doc: Document = document): boolean {
  if (modalOpen(doc)) return true;
  for (const el of doc.querySelectorAll(POPUP)) if (meets(area, el.getBoundingClientRect())) return true;
  return false;
}

/**
 * Calls `onChange` at most once an animation frame after anything that can move an element or
 * open a popup: a change of the document, a resize of the window, the end of a transition or an
 * animation, a scroll. Nothing runs while nothing changes. Returns the stop.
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

/** Where a pane lies in the window, and whether something of the page covers it. */
export interface PanePlace extends Area {
  covered: boolean;
}

export function panePlace(pane: HTMLElement, doc: Document = document): PanePlace {
  const r = pane.getBoundingClientRect();
  const area = { x: r.left, y: r.top, width: r.width, height: r.height };
  return { ...area, covered: coveredBy(area, doc) };
}

/**
 * The one follower of a pane that a native view lies over: `onPlace` hears the pane's rectangle and
 * whether it is covered at once, then again whenever the layout around it, the pane's own size or
 * what floats over it changes. Returns the stop.
 */
export function followPane(pane: HTMLElement, onPlace: (place: PanePlace) => void, doc: Document = document): () => void {
  const tell = () => onPlace(panePlace(pane, doc));
  const stop = watchLayout(tell, doc);
  const sized = typeof ResizeObserver === "function" ? new ResizeObserver(tell) : null;
  sized?.observe(pane);
  tell();
  return () => {
    stop();
    sized?.disconnect();
  };
}
