// The notes view's rules: which notes it lists, a new note and an edit.
import { isTrashed } from "../settings/archiveModel";
import type { MaterialLibrary } from "../settings/archiveModel";
import type { StoredRecord } from "../records/recordStore";

export interface NoteItem {
  id: string;
  title: string;
  updatedAt: number;
  /** The note whose other version this copy keeps. */
  copyOf: string | null;
}

export const UNTITLED_NOTE = "Без названия";

const timeOf = (v: unknown): number => {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  const t = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isNaN(t) ? 0 : t;
};

// archived or trashed in the material library
const shelved = (library: MaterialLibrary, id: string) => {
  const entry = library.items?.[id];
  return entry?.archived === true || entry?.trashed === true;
};

export const noteTitle = (r: StoredRecord): string =>
  typeof r.title === "string" && r.title.trim() ? r.title.trim() : UNTITLED_NOTE;

/** The notes the view lists, newest first: not purged, deleted or archived. */
export function noteItems(records: StoredRecord[], library: MaterialLibrary, query = ""): NoteItem[] {
  const q = query.trim().toLocaleLowerCase();
  return records
    .filter((r) => typeof r.id === "string" && r.purge !== true && !isTrashed(r) && !shelved(library, r.id as string))
    .map((r) => ({
      id: r.id as string,
      title: noteTitle(r),
      updatedAt: timeOf(r.updatedAt) || timeOf(r.createdAt),
      copyOf: typeof r.conflictOf === "string" ? r.conflictOf : null,
    }))
    .filter((n) => !q || n.title.toLocaleLowerCase().includes(q))
    .sort((a, b) => b.updatedAt - a.updatedAt || a.title.localeCompare(b.title));
}

export function newNote(now: number, id: string = crypto.randomUUID()): StoredRecord {
  const at = new Date(now).toISOString();
  return { id, title: "", content: "", createdAt: at, updatedAt: at };
}

/** The note with the user's edit; the store adds the next revision. */
export function editedNote(note: StoredRecord, edit: { title?: string; content?: string }, now: number): StoredRecord {
  return { ...note, ...edit, updatedAt: new Date(now).toISOString() };
}
