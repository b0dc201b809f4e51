// One account's JSON records (notes or boards) in the core's store folder, through the bridge.
import { memberByName, rawErrorText, type MemberName } from "../bridge/bridge";
import type { RecordChange } from "../settings/archiveModel";

export type StoredRecord = Record<string, unknown>;

export interface RecordStoreMembers {
  list: MemberName;
  read: MemberName;
  write: MemberName;
  remove: MemberName;
}

export interface RecordStore {
  /** The records as listed: without their heavy members, only objects with a text id. */
  list(account: string | null): Promise<StoredRecord[]>;
  read(account: string | null, id: string): Promise<StoredRecord | null>;
  /** With `expectedRevision` the write goes only onto a stored record of that revision (0: none stored). */
  write(account: string | null, record: StoredRecord, expectedRevision?: number): Promise<void>;
  remove(account: string | null, id: string): Promise<void>;
  /** A local change: the whole record is read, decided on, then written with the next revision or removed. */
  change(account: string | null, id: string, decide: (record: StoredRecord) => RecordChange): Promise<void>;
}

export const OUTSIDE_APP = "Доступно в приложении Velquin Desktop";

const CONFLICT = "record_conflict:";
const CHANGE_ATTEMPTS = 8;

export const revisionOf = (r: StoredRecord): number =>
  typeof r.revision === "number" && Number.isFinite(r.revision) ? r.revision : 0;

export const isRecord = (v: unknown): v is StoredRecord => !!v && typeof v === "object" && !Array.isArray(v);

function call(name: MemberName): (...args: unknown[]) => Promise<unknown> {
  const fn = memberByName(name);
  if (!fn) throw new Error(OUTSIDE_APP);
  return fn as (...args: unknown[]) => Promise<unknown>;
}

export function recordStore(members: RecordStoreMembers): RecordStore {
  const store: RecordStore = {
    async list(account) {
      // outside the application there is no store, and so nothing stored
      const list = memberByName(members.list);
      const answer = list ? await list(account) : [];
      return Array.isArray(answer) ? answer.filter((r): r is StoredRecord => isRecord(r) && typeof r.id === "string") : [];
    },
    async read(account, id) {
      const record = await call(members.read)(account, id);
      return isRecord(record) ? record : null;
    },
    async write(account, record, expectedRevision) {
      await call(members.write)(account, record, expectedRevision);
    },
    async remove(account, id) {
      await call(members.remove)(account, id);
    },
    async change(account, id, decide) {
      for (let attempt = 1; ; attempt++) {
        const record = await store.read(account, id);
        if (!record) return;
        const change = decide(record);
        try {
          // onto the revision read: a change another writer made meanwhile is read and decided on again
          if (change.op === "write") await store.write(account, { ...change.record, revision: revisionOf(record) + 1 }, revisionOf(record));
          else if (change.op === "remove") await store.remove(account, id);
          return;
        } catch (e) {
          if (attempt >= CHANGE_ATTEMPTS || !rawErrorText(e).startsWith(CONFLICT)) throw e;
        }
      }
    },
  };
  return store;
}
