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

function commandText(args: Record<string, unknown>): string {
  for (const key of ["command", "cmd", "script", "shell"]) if (typeof args[key] === "string") return (args[key] as string).trim();
  return "";
}

// The shell-command permit is tied to the trimmed command and its time limit.
export function buildCommandRequest(root: string, args: Record<string, unknown>): CommandRequest {
  const timeout = args.timeout_seconds !== undefined ? args.timeout_seconds : args.timeout;
  return { path: root, command: commandText(args), timeoutSecs: jobTimeout(timeout, true) };
}
