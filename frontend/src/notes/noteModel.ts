// A new note and an edit of one.
import type { StoredRecord } from "../records/recordStore";

export function newNote(now: number, id: string = crypto.randomUUID()): StoredRecord {
  const at = new Date(now).toISOString();
  return { id, title: "", content: "", createdAt: at, updatedAt: at };
}

/** The note with the user's edit; the store adds the next revision. */
export function editedNote(note: StoredRecord, edit: { title?: string; content?: string }, now: number): StoredRecord {
  return { ...note, ...edit, updatedAt: new Date(now).toISOString() };
}
