// Two-way sync of one account's stored records with a cloud collection.
//
// - Every local change bumps `revision`; a record is dirty when it was never synchronised or its
//   `revision` differs from the `syncedRevision` kept (with `syncedAt`) at its last successful sync.
// - Pull first. A remote record unknown here is taken as synchronised; a clean local record is
//   replaced by a remote one with a newer revision; when both sides changed, the local record stays
//   and the remote one is kept beside it in the conflict copy, so neither version is lost.
// - Then push: records waiting for deletion are deleted remotely (404 counts as gone), then here;
//   every other dirty record is sent whole by id without the local-only members and marked synced.
// - A local record missing from the remote list is never deleted: a short list must not lose data.
//   Nothing is pushed when the list cannot be read, nor a record whose remote version could not be
//   taken in, so a remote change is never overwritten unseen.
// - A failing record does not stop the others; the first failure's text is thrown at the end.
import { errorText } from "../bridge/bridge";
import { isRecord, revisionOf, type RecordStore, type StoredRecord } from "./recordStore";

export interface CloudAuth {
  token: unknown;
  provider?: string;
}

export interface RemoteRecords {
  list(): Promise<unknown>;
  put(id: string, body: StoredRecord): Promise<unknown>;
  remove(id: string): Promise<unknown>;
}

export interface SyncShape {
  /** Where the remote version of a conflicting record is kept. */
  conflictKey: "conflictContent" | "conflictScene";
  /** A record that waits for the sync to delete it remotely. */
  isDeletion(record: StoredRecord): boolean;
}

export const BAD_ID = "Недопустимый идентификатор записи";

const LOCAL_ONLY = ["purge", "syncedRevision", "syncedAt", "conflictContent", "conflictScene"];
const LIST_MEMBERS = ["items", "notes", "drawings", "data"];

export function remoteList(answer: unknown): StoredRecord[] {
  const list = Array.isArray(answer)
    ? answer
    : isRecord(answer)
      ? LIST_MEMBERS.map((m) => answer[m]).find(Array.isArray) ?? []
      : [];
  return (list as unknown[]).filter((r): r is StoredRecord => isRecord(r) && typeof r.id === "string");
}

export const localOnlyRemoved = (record: StoredRecord): StoredRecord => {
  const out = { ...record };
  for (const k of LOCAL_ONLY) delete out[k];
  return out;
};

export const neverSynced = (r: StoredRecord) => typeof r.syncedRevision !== "number" || r.syncedAt == null;

export const isDirty = (r: StoredRecord) => neverSynced(r) || r.syncedRevision !== revisionOf(r);

/** An id the cloud addresses as one path segment and the store as its own file. */
export function syncableId(id: unknown): id is string {
  return (
    typeof id === "string" &&
    id.length > 0 &&
    id.length <= 200 &&
    id === id.trim() &&
    id !== "." &&
    id !== ".." &&
    !/[/\\%\p{Cc}]/u.test(id)
  );
}

// The core keeps a record in a file named after its id with other characters folded to "_",
// so two ids can meet in one file.
export const storeStem = (id: string) => id.trim().replace(/[^A-Za-z0-9@_-]/gu, "_");

export type PullStep = "keep" | "take" | "conflict";

export function pullStep(local: StoredRecord | undefined, remote: StoredRecord, shape: SyncShape): PullStep {
  if (!local) return "take";
  if (shape.isDeletion(local)) return "keep";
  if (!isDirty(local)) return revisionOf(remote) > revisionOf(local) ? "take" : "keep";
  return neverSynced(local) || revisionOf(remote) !== local.syncedRevision ? "conflict" : "keep";
}

/** The remote record as stored here, synchronised; an unresolved conflict copy stays. */
export function taken(remote: StoredRecord, local: StoredRecord | null, shape: SyncShape, now: number): StoredRecord {
  const revision = revisionOf(remote);
  const out: StoredRecord = { ...localOnlyRemoved(remote), revision, syncedRevision: revision, syncedAt: now };
  if (local && local[shape.conflictKey] !== undefined) out[shape.conflictKey] = local[shape.conflictKey];
  return out;
}

/** The local record with the remote version put aside; its revision passes the remote one so the push wins. */
export function withConflict(local: StoredRecord, remote: StoredRecord, shape: SyncShape): StoredRecord {
  const revision = Math.max(revisionOf(local), revisionOf(remote) + 1);
  return { ...local, [shape.conflictKey]: localOnlyRemoved(remote), revision };
}

const canonical = (v: unknown): string =>
  JSON.stringify(v, (_k, x) =>
    isRecord(x) ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]])) : x,
  );

/** Both sides hold the same record: a push whose answer was lost, not a conflict. */
export const sameRecord = (local: StoredRecord, remote: StoredRecord) =>
  canonical(localOnlyRemoved(local)) === canonical(localOnlyRemoved(remote));

const isGone = (e: unknown) => /\(HTTP 404\)$/.test(errorText(e));

interface Run {
  account: string | null;
  store: RecordStore;
  remote: RemoteRecords;
  shape: SyncShape;
  now: () => number;
  failures: string[];
  /** Ids whose remote version could not be taken in: pushing them would overwrite it unseen. */
  held: Set<string>;
  conflicts: string[];
}

async function attempt(run: Run, work: () => Promise<void>): Promise<void> {
  try {
    await work();
  } catch (e) {
    run.failures.push(errorText(e));
  }
}

async function pullOne(run: Run, local: StoredRecord | undefined, remote: StoredRecord): Promise<void> {
  const { account, store, shape } = run;
  const id = remote.id as string;
  const step = pullStep(local, remote, shape);
  if (step === "keep") return;
  const whole = local ? await store.read(account, id) : null;
  if (step === "take") return store.write(account, taken(remote, whole, shape, run.now()));
  if (!whole) return;
  if (sameRecord(whole, remote)) return store.write(account, { ...whole, syncedRevision: revisionOf(whole), syncedAt: run.now() });
  await store.write(account, withConflict(whole, remote, shape));
  run.conflicts.push(id);
}

async function pull(run: Run, remotes: StoredRecord[]): Promise<void> {
  const locals = new Map((await run.store.list(run.account)).map((r) => [r.id as string, r]));
  const stems = new Set([...locals.keys()].map(storeStem));
  const seen = new Set<string>();
  for (const remote of remotes) {
    const id = remote.id as string;
    if (seen.has(id)) continue;
    seen.add(id);
    const local = locals.get(id);
    // an unknown id that lands in another record's file would overwrite that record
    if (!syncableId(id) || (!local && stems.has(storeStem(id)))) {
      run.failures.push(BAD_ID);
      continue;
    }
    const failed = run.failures.length;
    await attempt(run, () => pullOne(run, local, remote));
    if (run.failures.length > failed) run.held.add(id);
  }
}

async function pushDeletion(run: Run, id: string): Promise<void> {
  try {
    await run.remote.remove(id);
  } catch (e) {
    if (!isGone(e)) throw e;
  }
  await run.store.remove(run.account, id);
}

async function pushRecord(run: Run, id: string): Promise<void> {
  const { account, store } = run;
  const whole = await store.read(account, id);
  if (!whole) return;
  await run.remote.put(id, localOnlyRemoved(whole));
  // written over a fresh read: a change made meanwhile keeps its newer revision and stays dirty
  const current = await store.read(account, id);
  if (current) await store.write(account, { ...current, syncedRevision: revisionOf(whole), syncedAt: run.now() });
}

async function push(run: Run): Promise<void> {
  for (const local of await run.store.list(run.account)) {
    const id = local.id as string;
    if (!isDirty(local) || run.held.has(id)) continue;
    if (!syncableId(id)) {
      run.failures.push(BAD_ID);
      continue;
    }
    await attempt(run, () => (run.shape.isDeletion(local) ? pushDeletion(run, id) : pushRecord(run, id)));
  }
}

export async function syncRecords(
  account: string | null,
  store: RecordStore,
  remote: RemoteRecords,
  shape: SyncShape,
  now: () => number = Date.now,
): Promise<string[]> {
  const run: Run = { account, store, remote, shape, now, failures: [], held: new Set(), conflicts: [] };
  const remotes = remoteList(await remote.list());
  await pull(run, remotes);
  await push(run);
  if (run.failures.length) throw new Error(run.failures[0]);
  return run.conflicts;
}
