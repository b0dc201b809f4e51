// What a turn's prompts take from the chat's folder: the project's AGENTS.md and a listing of its root.
// The instructions are read once per folder and kept; the listing is taken fresh at each send.
import { workspaceSnapshot, type LexPlanSummary, type SnapshotEntry } from "./prompts";

// The folder's saved LEX plan for the snapshot: null when the map has none, undefined when there is no map here.
export type LexPlanReader = (folder: string) => Promise<LexPlanSummary | null | undefined>;

export interface ProjectReader {
  readProjectInstructions?: (path: string) => Promise<unknown>;
  projectListDir?: (path: string, relative: string) => Promise<unknown>;
}

export interface ProjectContext {
  /** The folder's AGENTS.md text, or undefined when it has none or it could not be read. */
  instructions(folder: string): Promise<string | undefined>;
  /** Reads the folder's instructions again (the chat's folder changed). */
  refresh(folder: string): Promise<string | undefined>;
  /** The project state text of a new kernel run, or undefined when the root cannot be listed. */
  snapshot(folder: string): Promise<string | undefined>;
}

const KEPT_FOLDERS = 8;

function entriesOf(listing: unknown): SnapshotEntry[] | null {
  if (!Array.isArray(listing)) return null;
  const out: SnapshotEntry[] = [];
  for (const item of listing) {
    if (typeof item !== "object" || item === null) continue;
    const { name, path, dir } = item as { name?: unknown; path?: unknown; dir?: unknown };
    const shown = typeof name === "string" && name !== "" ? name : typeof path === "string" ? path.split("/").pop() ?? "" : "";
    if (shown !== "") out.push({ name: shown, directory: dir === true });
  }
  return out;
}

export function projectContext(reader: () => ProjectReader | undefined, onError?: (folder: string, error: unknown) => void, lexPlan?: LexPlanReader): ProjectContext {
  const kept = new Map<string, Promise<string | undefined>>();
  const read = async (folder: string): Promise<string | undefined> => {
    const fn = reader()?.readProjectInstructions;
    if (!fn) return undefined;
    try {
      const text = await fn(folder);
      return typeof text === "string" && text.trim() !== "" ? text : undefined;
    } catch (error) {
      // the turn goes on without them; the chat says why once
      onError?.(folder, error);
      return undefined;
    }
  };
  const load = (folder: string) => {
    const pending = read(folder);
    kept.delete(folder);
    kept.set(folder, pending);
    while (kept.size > KEPT_FOLDERS) kept.delete(kept.keys().next().value as string);
    return pending;
  };
  return {
    instructions: (folder) => kept.get(folder) ?? load(folder),
    refresh: load,
    async snapshot(folder) {
      const fn = reader()?.projectListDir;
      if (!fn) return undefined;
      // the root and the map are read side by side; an unreadable map leaves the plan line out
      // rather than the snapshot
      const plan = lexPlan ? lexPlan(folder).catch(() => undefined) : undefined;
      try {
        const entries = entriesOf(await fn(folder, ""));
        if (!entries) return undefined;
        return workspaceSnapshot(folder, entries, await plan);
      } catch {
        // an unlistable folder only leaves the model to list it itself
        return undefined;
      }
    },
  };
}

/** The file paths among a message's attachments. */
export function attachmentPaths(attachments: unknown): string[] {
  if (!Array.isArray(attachments)) return [];
  return attachments
    .map((a) => (typeof a === "object" && a !== null ? (a as { path?: unknown }).path : undefined))
    .filter((p): p is string => typeof p === "string" && p !== "");
}
