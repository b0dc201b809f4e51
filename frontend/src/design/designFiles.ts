// The stored design file list and how the design service's lists fold into it. Entries this
// module cannot read are kept as they are: the list belongs to the design area too.

export interface DesignFile {
  id: string;
  publicId: string;
  title?: unknown;
  status?: unknown;
  projectId?: unknown;
  deletedAt?: unknown;
  [field: string]: unknown;
}

export type DesignScope = "all" | "trash" | "drafts";

export const TRASH_STATUS = "Trash";

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export function isDesignFile(v: unknown): v is DesignFile {
  return isObject(v) && typeof v.id === "string" && typeof v.publicId === "string";
}

/** The readable entries of a stored list. */
export function storedDesigns(stored: unknown): DesignFile[] {
  return Array.isArray(stored) ? stored.filter(isDesignFile) : [];
}

const firstText = (...values: unknown[]): string | null => {
  for (const v of values) {
    if (typeof v === "string" && v) return v;
    if (typeof v === "number" && Number.isFinite(v)) return String(v);
  }
  return null;
};

const firstPresent = (...values: unknown[]): unknown => values.find((v) => v !== undefined);

/** One entry of the design service in the stored form; null when it carries no id. */
export function fromService(raw: unknown, scope: DesignScope): DesignFile | null {
  if (!isObject(raw)) return null;
  const id = firstText(raw.id, raw.publicId, raw.public_id);
  if (!id) return null;
  const project = isObject(raw.project) ? raw.project : null;
  const file: DesignFile = {
    ...raw,
    id,
    publicId: firstText(raw.publicId, raw.public_id) ?? id,
  };
  const title = firstPresent(raw.title, raw.name);
  if (title !== undefined) file.title = title;
  const projectId = firstPresent(raw.projectId, raw.project_id, project?.id, project?.publicId);
  if (projectId !== undefined) file.projectId = projectId;
  const deletedAt = firstPresent(raw.deletedAt, raw.deleted_at);
  if (deletedAt !== undefined) file.deletedAt = deletedAt;
  const updatedAt = firstPresent(raw.updatedAt, raw.updated_at);
  if (updatedAt !== undefined) file.updatedAt = updatedAt;
  const createdAt = firstPresent(raw.createdAt, raw.created_at);
  if (createdAt !== undefined) file.createdAt = createdAt;
  if (scope === "trash") file.status = TRASH_STATUS;
  return file;
}

/** A stored entry after the service has spoken about it. A file the service lists outside its
 * trash is out of the trash, even when this device last saw it there. */
function mergeOne(stored: DesignFile | undefined, remote: DesignFile, scope: DesignScope): DesignFile {
  const merged: DesignFile = { ...(stored ?? {}), ...remote };
  if (scope !== "trash" && remote.status === undefined && stored?.status === TRASH_STATUS) {
    delete merged.status;
    if (remote.deletedAt === undefined) delete merged.deletedAt;
  }
  return merged;
}

/** The stored list with the service's lists folded in, in the order given (the trash last, so
 * that it wins over a list that also names a trashed file). Unreadable stored entries stay. */
export function mergeDesignLists(stored: unknown, lists: Array<{ scope: DesignScope; files: DesignFile[] }>): unknown[] {
  const out: unknown[] = Array.isArray(stored) ? [...stored] : [];
  const index = new Map<string, number>();
  out.forEach((entry, i) => {
    if (isDesignFile(entry) && !index.has(entry.id)) index.set(entry.id, i);
  });
  for (const { scope, files } of lists) {
    for (const file of files) {
      const at = index.get(file.id);
      if (at === undefined) {
        index.set(file.id, out.length);
        out.push(mergeOne(undefined, file, scope));
      } else {
        out[at] = mergeOne(out[at] as DesignFile, file, scope);
      }
    }
  }
  return out;
}

/** Replaces the entry with the given id (or drops it when `next` is null). */
export function replaceDesign(stored: unknown, id: string, next: DesignFile | null): unknown[] {
  const list: unknown[] = Array.isArray(stored) ? stored : [];
  const out: unknown[] = [];
  for (const entry of list) {
    if (isDesignFile(entry) && entry.id === id) {
      if (next) out.push(next);
    } else out.push(entry);
  }
  return out;
}

export function markTrashed(file: DesignFile, now: number): DesignFile {
  return { ...file, status: TRASH_STATUS, deletedAt: new Date(now).toISOString() };
}

/** The stored entry after a restore: the service's answer over it, and out of the trash. */
export function markRestored(file: DesignFile, answer: unknown): DesignFile {
  const fromAnswer = fromService(answer, "all");
  const merged: DesignFile = { ...file, ...(fromAnswer && fromAnswer.id === file.id ? fromAnswer : {}) };
  if (merged.status === TRASH_STATUS) delete merged.status;
  delete merged.deletedAt;
  return merged;
}

export interface DesignProject {
  id: string | null;
  publicId: string | null;
  name: string;
}

/** Project id or public id to its name. */
export function projectNames(projects: DesignProject[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const p of projects) {
    if (p.id) names.set(p.id, p.name);
    if (p.publicId) names.set(p.publicId, p.name);
  }
  return names;
}
