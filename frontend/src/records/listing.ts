// What the notes and boards views list of a store: records the user still has, outside the
// archive and the trash, newest first.
import { isTrashed, type MaterialLibrary } from "../settings/archiveModel";
import type { StoredRecord } from "./recordStore";

export interface ListedRecord {
  id: string;
  title: string;
  /** No title of its own: `title` is the interface's placeholder, shown in the interface's language. */
  untitled: boolean;
  updatedAt: number;
  /** The record whose other version this copy keeps. */
  copyOf: string | null;
}

export const UNTITLED = "Без названия";

const timeOf = (v: unknown): number => {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  const t = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isNaN(t) ? 0 : t;
};

const ownTitle = (r: StoredRecord): string => {
  const t = typeof r.title === "string" && r.title.trim() ? r.title : typeof r.name === "string" ? r.name : "";
  return t.trim();
};

/** A record's title; boards of older builds carry theirs as `name`. */
export const recordTitle = (r: StoredRecord): string => ownTitle(r) || UNTITLED;

const shelved = (library: MaterialLibrary, id: string) => {
  const entry = library.items?.[id];
  return entry?.archived === true || entry?.trashed === true;
};

export function listedRecords(records: StoredRecord[], library: MaterialLibrary, query = ""): ListedRecord[] {
  const q = query.trim().toLocaleLowerCase();
  return records
    .filter((r) => typeof r.id === "string" && r.purge !== true && !isTrashed(r) && !shelved(library, r.id as string))
    .map((r) => ({
      id: r.id as string,
      title: recordTitle(r),
      untitled: !ownTitle(r),
      updatedAt: timeOf(r.updatedAt) || timeOf(r.createdAt),
      copyOf: typeof r.conflictOf === "string" ? r.conflictOf : null,
    }))
    .filter((n) => !q || n.title.toLocaleLowerCase().includes(q))
    .sort((a, b) => b.updatedAt - a.updatedAt || a.title.localeCompare(b.title));
}
