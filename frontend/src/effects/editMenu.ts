// The native edit menu on right-click, for text fields and selected text.

const NOT_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image", "hidden"]);

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLElement;

function isEditingHost(el: Element): boolean {
  const value = el.getAttribute("contenteditable");
  return value !== null && value.toLowerCase() !== "false";
}

/** The nearest text area, content-editable element or text input around the clicked node. */
export function editTarget(node: EventTarget | null): Field | null {
  let el: Element | null = node instanceof Element ? node : node instanceof Node ? node.parentElement : null;
  for (; el; el = el.parentElement) {
    if (el instanceof HTMLTextAreaElement) return el;
    if (el instanceof HTMLInputElement) {
      if (NOT_TEXT_INPUTS.has((el.getAttribute("type") ?? "text").toLowerCase())) return null;
      return el;
    }
    if (el.hasAttribute("contenteditable")) return isEditingHost(el) ? (el as HTMLElement) : null;
  }
  return null;
}

export function fieldIsEditable(field: Field | null): boolean {
  if (!field) return false;
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) return !field.disabled && !field.readOnly;
  return true;
}

export interface EditMenuRequest {
  field: Field | null;
  editable: boolean;
}

/** What a right-click asks for; null when there is neither a field nor selected text. */
export function editMenuRequest(target: EventTarget | null, selectedText: string): EditMenuRequest | null {
  const field = editTarget(target);
  if (!field && !selectedText) return null;
  return { field, editable: fieldIsEditable(field) };
}

export interface EditMenuDeps {
  show: ((editable: boolean, labels: Record<string, string>) => Promise<unknown> | unknown) | undefined;
  labels(): Record<string, string>;
  /** The core's refusal, for the user: the page's own menu is gone by then. */
  failed(error: unknown): void;
}

/** Listens on the window; a view that handles its own context menu calls preventDefault first. */
export function installEditMenu(win: Window, deps: EditMenuDeps): () => void {
  const onContextMenu = (event: MouseEvent) => {
    if (event.defaultPrevented) return;
    event.preventDefault();
    const request = editMenuRequest(event.target, win.getSelection?.()?.toString() ?? "");
    if (!request || !deps.show) return;
    const { field } = request;
    if (field && win.document.activeElement !== field) field.focus({ preventScroll: true });
    try {
      Promise.resolve(deps.show(request.editable, deps.labels())).catch(deps.failed);
    } catch (error) {
      deps.failed(error);
    }
  };
  win.addEventListener("contextmenu", onContextMenu);
  return () => win.removeEventListener("contextmenu", onContextMenu);
}
