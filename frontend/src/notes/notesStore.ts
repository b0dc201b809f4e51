// The notes area's store: the account's note records in the core, and their sync with the notes cloud.
import { member } from "../bridge/bridge";
import { notePurge } from "../settings/archiveModel";
import { OUTSIDE_APP, recordStore, type StoredRecord } from "../records/recordStore";
import { keepBothVersions } from "../records/conflicts";
import { syncRecords, type CloudAuth, type RemoteRecords, type SyncShape } from "../records/recordSync";

export const notesStore = recordStore({
  list: "notesStoreList",
  read: "notesStoreRead",
  write: "notesStoreWrite",
  remove: "notesStoreRemove",
});

const NOTES_SHAPE: SyncShape = { conflictKey: "conflictContent", isDeletion: (r) => r.purge === true };

/** The account's notes without their content; notes waiting to be purged are gone for the user. */
export async function listNotes(account: string | null): Promise<StoredRecord[]> {
  return (await notesStore.list(account)).filter((n) => n.purge !== true);
}

/** Sets the given fields of a note; a field given as undefined is removed. */
export function changeNote(account: string | null, id: string, fields: Record<string, unknown>): Promise<void> {
  return notesStore.change(account, id, (note) => {
    const next = { ...note, ...fields };
    for (const [k, v] of Object.entries(fields)) if (v === undefined) delete next[k];
    return { op: "write", record: next };
  });
}

export function purgeNote(account: string | null, id: string): Promise<void> {
  return notesStore.change(account, id, notePurge);
}

function notesRemote(auth: CloudAuth): RemoteRecords {
  const getNotes = member("getNotes");
  if (!getNotes) throw new Error(OUTSIDE_APP);
  const base = auth.provider ? { provider: auth.provider, token: auth.token } : { token: auth.token };
  return {
    list: () => getNotes({ ...base, method: "GET" }),
    put: (noteId, body) => getNotes({ ...base, noteId, method: "PUT", body }),
    remove: (noteId) => getNotes({ ...base, noteId, method: "DELETE" }),
  };
}

/**
 * Synchronises the account's notes; signed out (no token) there is nothing to do. Answers the
 * copies made of the other side's versions where both sides had changed.
 */
export async function syncNotes(account: string | null, auth: CloudAuth | null, now: () => number = Date.now): Promise<StoredRecord[]> {
  if (!account || auth?.token == null) return [];
  const conflicts = await syncRecords(account, notesStore, notesRemote(auth), NOTES_SHAPE, now);
  return keepBothVersions(account, notesStore, NOTES_SHAPE, conflicts, now);
}
