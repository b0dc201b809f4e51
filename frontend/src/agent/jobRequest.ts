// The job request an approval is issued for must equal, key for key and kind for kind, the one the
// kernel's job start builds from the same tool arguments; otherwise the approved job is refused as changed.
export interface JobRequest {
  path: string;
  command: unknown;
  timeoutSecs: number;
  mode: string;
  readyUrl: unknown;
}

export interface CommandRequest {
  path: string;
  command: string;
  timeoutSecs: number;
}

export const SHELL_ROUTE = "project_run_command";
const DEFAULT_TIMEOUT = 120;

export function jobTimeout(value: unknown, shellRoute: boolean): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return DEFAULT_TIMEOUT;
  return Math.min(shellRoute ? 900 : 28800, Math.max(5, Math.floor(value)));
}

export function buildJobRequest(routeName: string, root: string, args: Record<string, unknown>): JobRequest {
  const shell = routeName === SHELL_ROUTE;
  return {
    path: root,
    command: args.command,
    timeoutSecs: jobTimeout(args.timeout_seconds, shell),
    mode: shell ? "command" : typeof args.mode === "string" ? args.mode : "command",
    readyUrl: shell ? null : args.ready_url === undefined ? null : args.ready_url,
  };
}

// The first non-blank command under the names models use for it.
function commandText(args: Record<string, unknown>): string {
  const raw = [args.command, args.cmd, args.script, args.shell].find((v) => typeof v === "string" && v.trim());
  return typeof raw === "string" ? raw.trim() : "";
}

function commandTimeout(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n)) return DEFAULT_TIMEOUT;
  return Math.min(900, Math.max(5, Math.trunc(n)));
}

/** The shell-command permit's request: tied to the folder, the trimmed command and its time limit; null without either. */
export function buildCommandRequest(root: string | null, args: Record<string, unknown>): CommandRequest | null {
  const command = commandText(args);
  if (!root || !command) return null;
  return { path: root, command, timeoutSecs: commandTimeout(args.timeout_seconds ?? args.timeout) };
}
