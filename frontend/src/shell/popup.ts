// Menus and dialogs share one way of closing and of holding the keyboard focus.
import { useEffect, useRef, useState, type RefObject } from "react";

/** A press at this target lies outside the popup's area (its trigger included in the area). */
export function pressedOutside(area: Element | null, target: EventTarget | null): boolean {
  if (!area || !(target instanceof Node)) return false;
  return !area.contains(target);
}

export const isEscape = (event: KeyboardEvent): boolean => event.key === "Escape" && !event.isComposing;

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Where a dialog puts the focus when it opens: a field that asked for it, else its first control, else itself. */
export function initialFocus(dialog: HTMLElement): HTMLElement {
  const active = dialog.ownerDocument.activeElement;
  if (active instanceof HTMLElement && dialog.contains(active)) return active;
  return dialog.querySelector<HTMLElement>("[autofocus]") ?? dialog.querySelector<HTMLElement>(FOCUSABLE) ?? dialog;
}

// The latest callback, so listeners stay put while the caller re-renders.
function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

/**
 * While `open`, Escape and a press outside `area` (the element that holds both the popup and the
 * button that opens it) call `onClose`.
 */
export function useDismiss(area: RefObject<HTMLElement | null>, open: boolean, onClose: () => void): void {
  const close = useLatest(onClose);
  useEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent) => {
      if (pressedOutside(area.current, event.target)) close.current();
    };
    const onKey = (event: KeyboardEvent) => {
      if (!isEscape(event)) return;
      event.preventDefault();
      close.current();
    };
    // capture: a view that stops the event's propagation must not keep a menu open
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [area, open, close]);
}

/**
 * A dialog's focus: taken when it opens, given back to where it was when it closes; Escape calls
 * `onClose`.
 */
export function useDialog(dialog: RefObject<HTMLElement | null>, onClose: () => void): void {
  const close = useLatest(onClose);
  // read while rendering: a field inside that asks for focus takes it before any effect runs
  const [previous] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEffect(() => {
    const node = dialog.current;
    if (!node) return;
    initialFocus(node).focus({ preventScroll: true });
    const onKey = (event: KeyboardEvent) => {
      if (!isEscape(event)) return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      // after the closing key's own task: an Enter that closed the dialog must not press the opener
      window.setTimeout(() => {
        const lost = document.activeElement === null || document.activeElement === document.body;
        if (lost && previous?.isConnected) previous.focus({ preventScroll: true });
      });
    };
  }, [dialog, close, previous]);
}
