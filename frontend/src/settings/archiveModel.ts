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

export const isTrashed = (r: RawRecord) => r.trashed === true || r.deleted === true || r.status === "Trash";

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
