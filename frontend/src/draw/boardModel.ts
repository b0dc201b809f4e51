// A board record and the whiteboard editor's scene: what is kept of the scene, and the text
// fields the memory search indexes (a frame's name goes out as `frameName`).
import type { StoredRecord } from "../records/recordStore";

export interface BoardScene {
  elements: Record<string, unknown>[];
  appState: Record<string, unknown>;
  files: Record<string, unknown>;
}

// the parts of the editor's state that belong to the drawing, not to this window
const KEPT_STATE = ["viewBackgroundColor", "gridSize", "gridStep", "gridModeEnabled"];

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export function newBoard(now: number, id: string = crypto.randomUUID()): StoredRecord {
  const at = new Date(now).toISOString();
  return { id, title: "", elements: [], appState: {}, files: {}, createdAt: at, updatedAt: at };
}

/** The scene a board record holds; whatever is not an element object is left out. */
export function boardScene(record: StoredRecord): BoardScene {
  const elements = Array.isArray(record.elements) ? record.elements.filter(isObject) : [];
  const appState = isObject(record.appState) ? Object.fromEntries(KEPT_STATE.filter((k) => k in (record.appState as object)).map((k) => [k, (record.appState as Record<string, unknown>)[k]])) : {};
  return { elements, appState, files: isObject(record.files) ? record.files : {} };
}

/** Elements as stored: deleted ones stay (the cloud merges by version), frames carry their name. */
export function storedElements(elements: readonly Record<string, unknown>[]): Record<string, unknown>[] {
  return elements.map((e) => (e.type === "frame" || e.type === "magicframe") && typeof e.name === "string" ? { ...e, frameName: e.name } : { ...e });
}

/** The board with the editor's scene; the store adds the next revision. */
export function boardWithScene(board: StoredRecord, scene: BoardScene, now: number): StoredRecord {
  const appState = Object.fromEntries(KEPT_STATE.filter((k) => scene.appState[k] !== undefined).map((k) => [k, scene.appState[k]]));
  // only the pictures some element still shows
  const used = new Set(scene.elements.map((e) => e.fileId).filter((id): id is string => typeof id === "string"));
  const files = Object.fromEntries(Object.entries(scene.files).filter(([id]) => used.has(id)));
  return { ...board, elements: storedElements(scene.elements), appState, files, updatedAt: new Date(now).toISOString() };
}
