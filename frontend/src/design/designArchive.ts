// Designs in the settings' archive and trash: the stored list, refreshed from the design
// service when sync is on, and the actions that go through the service.
import { KEYS, readScoped, writeScoped } from "../storage/keys";
import { errorText } from "../bridge/bridge";
import { libraryChange, withDesignLibrary, type Action, type RawRecord } from "../settings/archiveModel";
import { readLibrary, writeLibraryEntry } from "../settings/materialLibrary";
import {
  fromService,
  markRestored,
  markTrashed,
  mergeDesignLists,
  projectNames,
  replaceDesign,
  storedDesigns,
  type DesignFile,
} from "./designFiles";
import {
  listDesignProjects,
  listDesignScope,
  purgeDesign,
  restoreDesign,
  trashDesign,
  type DesignAuth,
  type DesignRequest,
} from "./designService";

export interface DesignArchiveDeps {
  account: string | null;
  /** The core's design request; absent outside the application. */
  request?: DesignRequest;
  /** The signed-in session's token, or null when nobody is signed in. */
  auth(): Promise<DesignAuth | null>;
  syncEnabled: boolean;
  now(): number;
}

export interface DesignArchiveLoad {
  records: RawRecord[];
  /** Why the service's lists could not be read; the stored list is shown all the same. */
  error: string | null;
}

const readStored = (account: string | null): unknown => readScoped<unknown>(KEYS.designFiles, [], account);

export async function loadDesignArchive(deps: DesignArchiveDeps): Promise<DesignArchiveLoad> {
  let error: string | null = null;
  let names = new Map<string, string>();
  const auth = deps.syncEnabled && deps.request ? await deps.auth() : null;
  if (auth && deps.request) {
    const request = deps.request;
    const projects = listDesignProjects(request, auth).catch(() => []);
    try {
      const [all, trash] = await Promise.all([
        listDesignScope(request, auth, "all"),
        listDesignScope(request, auth, "trash"),
      ]);
      const merged = mergeDesignLists(readStored(deps.account), [
        { scope: "all", files: all },
        { scope: "trash", files: trash },
      ]);
      writeScoped(KEYS.designFiles, merged, deps.account);
    } catch (e) {
      error = errorText(e);
    }
    names = projectNames(await projects);
  }
  const files = storedDesigns(readStored(deps.account));
  return { records: withDesignLibrary(files, readLibrary(deps.account, "design"), names), error };
}

function storeFile(account: string | null, id: string, next: DesignFile | null): void {
  writeScoped(KEYS.designFiles, replaceDesign(readStored(account), id, next), account);
}

export async function actOnDesign(deps: DesignArchiveDeps, kind: "archive" | "trash", action: Action, id: string): Promise<void> {
  const library = readLibrary(deps.account, "design");
  const entry = libraryChange(kind, action, library.items?.[id]);
  if (!(kind === "archive" && action === "restore")) {
    const file = storedDesigns(readStored(deps.account)).find((f) => f.id === id);
    if (!file) return;
    if (!deps.request) throw new Error("Доступно в приложении Velquin Desktop");
    const auth = await deps.auth();
    if (!auth) throw new Error("Нужно войти в Velquin ID");
    if (kind === "archive") {
      await trashDesign(deps.request, auth, file.id);
      storeFile(deps.account, id, markTrashed(currentFile(deps.account, id) ?? file, deps.now()));
    } else if (action === "restore") {
      const answer = await restoreDesign(deps.request, auth, file.id);
      storeFile(deps.account, id, markRestored(currentFile(deps.account, id) ?? file, answer));
    } else {
      await purgeDesign(deps.request, auth, file.id);
      storeFile(deps.account, id, null);
    }
  }
  if (entry) writeLibraryEntry(deps.account, "design", id, entry);
}

function currentFile(account: string | null, id: string): DesignFile | null {
  return storedDesigns(readStored(account)).find((f) => f.id === id) ?? null;
}

/** The stored design list of the account. */
export const designFilesOf = (account: string | null): DesignFile[] => storedDesigns(readStored(account));

/** Takes a file the service answered (an import, a copy) into the stored list; answers its entry. */
export function storeNewDesign(account: string | null, answer: unknown): DesignFile | null {
  const file = fromService(answer, "all");
  if (!file) return null;
  writeScoped(KEYS.designFiles, mergeDesignLists(readStored(account), [{ scope: "all", files: [file] }]), account);
  return file;
}
