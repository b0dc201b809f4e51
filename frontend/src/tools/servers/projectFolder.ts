// A chat's project folder as its file tools reach it: through the core's project commands, relative to the folder.
import type { ChatToolState } from "./toolState";
import type { JobRun } from "./jobTools";

export interface ProjectBridge {
  projectListDir?: (path: string, relative: string) => Promise<unknown>;
  projectReadFile?: (path: string, relative: string, range?: { start?: number; count?: number }) => Promise<unknown>;
  projectSearch?: (path: string, query: string, subfolder?: string | null) => Promise<unknown>;
  projectMakeDir?: (path: string, relative: string) => Promise<unknown>;
  projectWriteFile?: (path: string, relative: string, contents: string, mode?: string | null, expectedSha256?: string | null) => Promise<unknown>;
  projectEditFile?: (path: string, relative: string, oldText: string, newText: string, replaceAll?: boolean) => Promise<unknown>;
  agentKernelRequest?: unknown;
}

export interface ProjectContext {
  folder: string | null | undefined;
  state: ChatToolState;
  // whose reads count as verified versions: the kernel run's, or the chat's
  scope: string;
  // the kernel's own read of this call, when the call belongs to a kernel run
  readFile?: () => Promise<unknown>;
  // the kernel's own write or edit of this call: it keeps the original in the run's checkpoint
  writeFile?: () => Promise<unknown>;
  // the kernel run of this call, whose job service holds the run's jobs
  run?: JobRun;
}

export const fullPath = (folder: string, rel: string) => folder.replace(/\/+$/, "") + (rel ? "/" + rel : "");
