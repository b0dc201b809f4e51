// A board's embedded page (an "iframe" element) carries a whole HTML document that the editor
// would show in a frame as soon as the board opens: a refresh or a script in it would reach out
// before anyone clicks. The editor is given the element with a fixed notice in its place; the
// document itself stays with the element and goes back into the stored scene unchanged.

type Element = Record<string, unknown>;

const HELD = "velquinHeldDocument";

export const INERT_FRAME_NOTICE = "Встроенная страница доски не открывается в приложении";

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function customDataOf(element: Element): Record<string, unknown> | null {
  return isObject(element.customData) ? element.customData : null;
}

const NOTICE = { status: "error", message: INERT_FRAME_NOTICE };

function isNotice(v: unknown): boolean {
  return isObject(v) && v.status === NOTICE.status && v.message === NOTICE.message && Object.keys(v).length === 2;
}

/** Whether the editor would put something of this element's own into a frame: a document, or an
 *  error text it writes into the frame's HTML as it is. */
export function showsFrameDocument(element: Element): boolean {
  const data = customDataOf(element);
  return element.type === "iframe" && !!data && data.generationData !== undefined && !isNotice(data.generationData);
}

/** The element as the editor may show it: an embedded document is held aside behind a notice. */
export function inertFrame(element: Element): Element {
  if (!showsFrameDocument(element)) return element;
  const data = customDataOf(element) as Record<string, unknown>;
  return { ...element, customData: { ...data, [HELD]: data.generationData, generationData: { ...NOTICE } } };
}

/** The element as it is stored: a held document back in its place. */
export function storedFrame(element: Element): Element {
  const data = customDataOf(element);
  if (!data || !(HELD in data)) return element;
  const { [HELD]: held, ...rest } = data;
  return { ...element, customData: { ...rest, generationData: held } };
}

export const inertFrames = (elements: readonly Element[]): Element[] => elements.map(inertFrame);
export const storedFrames = (elements: readonly Element[]): Element[] => elements.map(storedFrame);
