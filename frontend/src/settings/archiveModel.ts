// Items of the archive and the trash: which belong where, their order, groups and filters.

export interface ArchiveItem {
  id: string;
  title: string;
  group: string;
  pinned?: boolean;
  favorite?: boolean;
  date: number;
}

export interface RawRecord {
  id?: unknown;
  title?: unknown;
  name?: unknown;
  archived?: unknown;
  trashed?: unknown;
  deleted?: unknown;
  isDeleted?: unknown;
  purge?: unknown;
  status?: unknown;
  deletedAt?: unknown;
  updatedAt?: unknown;
  createdAt?: unknown;
  pinned?: unknown;
  favorite?: unknown;
  projectName?: unknown;
  collection?: unknown;
}

const num = (v: unknown): number | null => {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    return Number.isNaN(t) ? null : t;
  }
  return null;
};

export const isTrashed = (r: RawRecord) => r.trashed === true || r.deleted === true || r.isDeleted === true || r.status === "Trash";

export interface LibraryEntry {
  archived?: unknown;
  trashed?: unknown;
  collectionId?: unknown;
}

export interface MaterialLibrary {
  collections?: unknown;
  items?: Record<string, LibraryEntry>;
}

function collectionName(library: MaterialLibrary, id: unknown): string | null {
  if (typeof id !== "string" || !id) return null;
  const c = library.collections;
  const found = Array.isArray(c)
    ? c.find((x) => x && typeof x === "object" && (x as { id?: unknown }).id === id)
    : c && typeof c === "object"
      ? (c as Record<string, unknown>)[id]
      : null;
  const name = found && typeof found === "object" ? (found as { name?: unknown; title?: unknown }).name ?? (found as { title?: unknown }).title : null;
  return typeof name === "string" && name ? name : null;
}

/** Notes and boards take their archive flag and collection from the material library, not from the record;
 * records waiting for the next synchronisation to delete them remotely are gone for the user. */
export function withLibrary(records: RawRecord[], library: MaterialLibrary): RawRecord[] {
  const items = library.items && typeof library.items === "object" ? library.items : {};
  return records
    .filter((r) => r.purge !== true && r.deleted !== true)
    .map((r) => {
      const entry = typeof r.id === "string" ? items[r.id] : undefined;
      const collection = collectionName(library, entry?.collectionId);
      return {
        ...r,
        archived: entry?.archived === true,
        trashed: r.trashed === true || entry?.trashed === true,
        collection: collection ?? undefined,
      };
    });
}

/** Designs take the archive flag and collection from their library too; a design without a
 * collection is grouped under its design project ("Проект" when the service did not name it). */
export function withDesignLibrary(
  files: Array<RawRecord & { projectId?: unknown }>,
  library: MaterialLibrary,
  projects: ReadonlyMap<string, string>,
): RawRecord[] {
  const items = library.items && typeof library.items === "object" ? library.items : {};
  return files.map((f) => {
    const entry = typeof f.id === "string" ? items[f.id] : undefined;
    const project =
      (typeof f.projectId === "string" && f.projectId) || typeof f.projectId === "number"
        ? projects.get(String(f.projectId)) || "Проект"
        : null;
    return {
      id: f.id,
      title: f.title,
      name: f.name,
      status: f.status,
      deletedAt: f.deletedAt,
      updatedAt: f.updatedAt,
      createdAt: f.createdAt,
      archived: entry?.archived === true,
      trashed: f.trashed === true || entry?.trashed === true,
      deleted: f.deleted,
      collection: collectionName(library, entry?.collectionId) ?? project ?? undefined,
    };
  });
}

export type Material = "note" | "board";

export type RecordChange =
  | { op: "write"; record: Record<string, unknown> }
  | { op: "remove" }
  | { op: "none" };

export type Action = "delete" | "restore";

// A record that was never synchronised has nothing remote to delete, so it can go at once. Its
// revision counts local changes too, so only the marks of a sync (or a remote id) tell.
const everSynced = (r: Record<string, unknown>) => r.syncedAt != null || r.syncedRevision != null || r.remoteId != null;

const without = (r: Record<string, unknown>, ...keys: string[]) => {
  const out = { ...r };
  for (const k of keys) delete out[k];
  return out;
};

/** A note into the deleted state (with its time) or back out of it. */
export function noteDeletion(record: Record<string, unknown>, deleted: boolean, now: number): RecordChange {
  return deleted
    ? { op: "write", record: { ...record, isDeleted: true, deletedAt: now } }
    : { op: "write", record: without(record, "isDeleted", "deletedAt") };
}

/** Purging a note: a synchronised one waits, flagged, for the sync to delete it remotely. */
export function notePurge(record: Record<string, unknown>): RecordChange {
  if (!everSynced(record)) return { op: "remove" };
  const revision = typeof record.revision === "number" ? record.revision : 0;
  return { op: "write", record: { ...record, purge: true, revision: revision + 1 } };
}

/** A board into the trash or out of it; coming out counts as a change of the board. */
export function boardTrashing(record: Record<string, unknown>, trashed: boolean, now: number): RecordChange {
  if (trashed) return { op: "write", record: { ...record, trashed: true, trashedAt: now } };
  if (record.deleted === true) throw new Error("Доска удалена");
  return { op: "write", record: { ...without(record, "trashed", "trashedAt"), updatedAt: now } };
}

/** Deleting a board: a synchronised one stays, marked, until the sync deletes it remotely. */
export function boardDeletion(record: Record<string, unknown>): RecordChange {
  return everSynced(record) ? { op: "write", record: { ...record, deleted: true } } : { op: "remove" };
}

/** The store change an action makes to a full note or board record; unarchiving changes only the library. */
export function recordChange(
  material: Material,
  kind: "archive" | "trash",
  action: Action,
  record: Record<string, unknown>,
  now: number,
): RecordChange {
  if (kind === "archive" && action === "restore") return { op: "none" };
  if (kind === "archive") return material === "note" ? noteDeletion(record, true, now) : boardTrashing(record, true, now);
  if (action === "restore") return material === "note" ? noteDeletion(record, false, now) : boardTrashing(record, false, now);
  return material === "note" ? notePurge(record) : boardDeletion(record);
}

/** The library entry after an action: unarchive clears the archive flag, restore the trash flag. */
export function libraryChange(kind: "archive" | "trash", action: Action, entry: LibraryEntry | undefined): LibraryEntry | null {
  if (action !== "restore" || !entry) return null;
  if (kind === "archive") return entry.archived === true ? { ...entry, archived: false } : null;
  return entry.trashed === true ? { ...entry, trashed: false } : null;
}

export function archiveItems(records: RawRecord[], kind: "archive" | "trash", noGroup: string): ArchiveItem[] {
  const wanted = records.filter((r) => (kind === "trash" ? isTrashed(r) : r.archived === true && !isTrashed(r)));
  const items = wanted
    .filter((r) => typeof r.id === "string")
    .map((r) => {
      const date =
        kind === "trash"
          ? num(r.deletedAt) ?? num(r.updatedAt) ?? num(r.createdAt) ?? 0
          : num(r.updatedAt) ?? num(r.createdAt) ?? 0;
      const group = typeof r.projectName === "string" && r.projectName ? r.projectName : typeof r.collection === "string" && r.collection ? r.collection : noGroup;
      const title = typeof r.title === "string" && r.title ? r.title : typeof r.name === "string" ? r.name : "";
      return { id: r.id as string, title, group, pinned: r.pinned === true, favorite: r.favorite === true, date };
    });
  return items.sort((a, b) => b.date - a.date);
}

export function filterItems(items: ArchiveItem[], search: string, filter: string, group: string): ArchiveItem[] {
  const q = search.trim().toLowerCase();
  return items.filter(
    (i) =>
      (!q || i.title.toLowerCase().includes(q)) &&
      (filter !== "pinned" || i.pinned) &&
      (filter !== "favorite" || i.favorite) &&
      (!group || i.group === group),
  );
}

export function groupsOf(items: ArchiveItem[]): string[] {
  const out: string[] = [];
  for (const i of items) if (!out.includes(i.group)) out.push(i.group);
  return out;
}
