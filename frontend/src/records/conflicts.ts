// A record that changed here and in the cloud keeps the other side's version beside it; that
// version becomes a record of its own, so both stay and the user merges them by hand.
import { localOnlyRemoved, type SyncShape } from "./recordSync";
import { isRecord, type RecordStore, type StoredRecord } from "./recordStore";

export const COPY_SUFFIX = " (версия с сервера)";

/** The other version as a new record: new id, marked as the copy of `originalId`, never synchronised. */
export function conflictCopy(other: StoredRecord, originalId: string, now: number, id: string): StoredRecord {
  const at = new Date(now).toISOString();
  const copy: StoredRecord = { ...localOnlyRemoved(other), id, createdAt: at, updatedAt: at, conflictOf: originalId };
  delete copy.revision;
  // boards of older builds carry their title as `name`
  const field = typeof other.title !== "string" && typeof other.name === "string" ? "name" : "title";
  const title = typeof other[field] === "string" && (other[field] as string).trim() ? (other[field] as string).trim() : "Без названия";
  copy[field] = title + COPY_SUFFIX;
  return copy;
}

/**
 * Writes the copy of every listed record that holds a conflict version, then drops the version
 * from the record (its revision stays, so the record does not go out again). Answers the copies.
 */
export async function keepBothVersions(
  account: string | null,
  store: RecordStore,
  shape: SyncShape,
  ids: string[],
  now: () => number = Date.now,
  newId: () => string = () => crypto.randomUUID(),
): Promise<StoredRecord[]> {
  const copies: StoredRecord[] = [];
  for (const id of new Set(ids)) {
    const record = await store.read(account, id);
    const other = record?.[shape.conflictKey];
    if (!record || !isRecord(other)) continue;
    const copy = conflictCopy(other, id, now(), newId());
    await store.write(account, copy);
    const kept = { ...record };
    delete kept[shape.conflictKey];
    await store.write(account, kept);
    copies.push(copy);
  }
  return copies;
}
