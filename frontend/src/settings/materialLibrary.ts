// The per-account material library of the notes, draw and design areas: archive flags,
// trash flags and collections of their items.
import { KEYS, colonIdKey } from "../storage/keys";
import { readJson, writeJson } from "../storage/local";
import type { LibraryEntry, MaterialLibrary } from "./archiveModel";

export type LibraryName = "notes" | "draw" | "design";

const libraryKey = (account: string | null, library: LibraryName) => colonIdKey(KEYS.materialLibrary, account, library);

export function readLibrary(account: string | null, library: LibraryName): MaterialLibrary {
  const value = readJson<unknown>(libraryKey(account, library), null);
  return value && typeof value === "object" && !Array.isArray(value) ? (value as MaterialLibrary) : {};
}

/** Writes one item's entry over a fresh read, so entries changed meanwhile by others stay. */
export function writeLibraryEntry(account: string | null, library: LibraryName, id: string, entry: LibraryEntry): void {
  const fresh = readLibrary(account, library);
  writeJson(libraryKey(account, library), { ...fresh, items: { ...(fresh.items ?? {}), [id]: entry } });
}

/** Marks the item archived in the library, keeping the rest of its entry. */
export function archiveInLibrary(account: string | null, library: LibraryName, id: string): void {
  writeLibraryEntry(account, library, id, { ...(readLibrary(account, library).items?.[id] ?? {}), archived: true });
}
