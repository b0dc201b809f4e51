// Whether a tool call runs, is refused or waits for the user, by the chat's access mode and the
// user's tool rules. Unknown or unannotated tools are treated as able to destroy data.
import { buildCommandRequest, buildJobRequest } from "../../agent/agent";

export type AccessMode = "auto" | "manual" | "acceptEdits" | "plan" | "bypass";
export const ACCESS_MODES: AccessMode[] = ["auto", "manual", "acceptEdits", "plan", "bypass"];
export type Decision = "allow" | "ask" | "deny";

export interface ToolEntry {
  serverId: string;
  mcpName: string;
  description?: string;
  annotations?: { readOnlyHint?: boolean; destructiveHint?: boolean } | null;
  inputSchema?: Record<string, unknown>;
}

export interface ToolRules {
  allow: string[];
  deny: string[];
  alwaysAllow: string[];
}

export const PROJECT_SERVER = "velquin-project";
export const MAIL_SERVER = "velquin-mail";
export const MEMORY_SERVER = "velquin-memory";
export const APPLY_CHANGES_RULE = `${PROJECT_SERVER}:apply-changes`;
export const HOST_COMMAND_TOOLS = new Set(["project_run_command", "project_job_start"]);
export const FILE_TOOLS = new Set(["project_write_file", "project_edit_file", "project_make_dir"]);
export const WRITE_TOOLS = new Set(["project_write_file", "project_edit_file"]);

export function normaliseMode(mode: unknown): AccessMode {
  return ACCESS_MODES.includes(mode as AccessMode) ? (mode as AccessMode) : "manual";
}

export function normaliseRules(raw: unknown): ToolRules {
  const o = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  return { allow: list(o.allow), deny: list(o.deny), alwaysAllow: list(o.alwaysAllow) };
}

export function matchesRule(entry: ToolEntry, rules: string[]): boolean {
  return rules.includes(`${entry.serverId}:${entry.mcpName}`) || rules.includes(`${entry.serverId}:*`);
}

export const isHostCommand = (e: ToolEntry) => e.serverId === PROJECT_SERVER && HOST_COMMAND_TOOLS.has(e.mcpName);
const isReadOnly = (e: ToolEntry) => e.annotations?.readOnlyHint === true && e.annotations?.destructiveHint !== true;
// no annotation at all counts as destructive
const isDestructive = (e: ToolEntry) => !isReadOnly(e) && e.annotations?.destructiveHint !== false;

export interface DecisionContext {
  mode: unknown;
  rules: ToolRules;
  /** The user answered "always" for mail in this chat, with this account and model. */
  mailGrant?: boolean;
}

export function decide(entry: ToolEntry | null | undefined, ctx: DecisionContext): Decision {
  if (!entry) return "deny";
  const mode = normaliseMode(ctx.mode);
  const { rules } = ctx;
  // a deny rule wins over everything, the memory server included
  if (matchesRule(entry, rules.deny)) return "deny";
  if (rules.allow.length && !matchesRule(entry, rules.allow)) return "deny";
  if (isHostCommand(entry)) return mode === "manual" || mode === "acceptEdits" ? "ask" : "allow";
  if (entry.serverId === MAIL_SERVER) {
    if (mode === "bypass") return "allow";
    if (entry.mcpName === "mail_send" || entry.mcpName === "mail_update") return "ask";
    return ctx.mailGrant ? "allow" : "ask";
  }
  if (entry.serverId === MEMORY_SERVER) return "allow";
  const fileTool = entry.serverId === PROJECT_SERVER && FILE_TOOLS.has(entry.mcpName);
  let d: Decision;
  if (matchesRule(entry, rules.alwaysAllow) || isReadOnly(entry)) d = "allow";
  else if (mode === "bypass") d = "allow";
  else if (mode === "auto" || mode === "plan") d = fileTool || !isDestructive(entry) ? "allow" : "ask";
  else if (mode === "acceptEdits") d = fileTool ? "allow" : "ask";
  else d = "ask";
  if (
    d === "allow" &&
    mode === "manual" &&
    entry.serverId === PROJECT_SERVER &&
    WRITE_TOOLS.has(entry.mcpName) &&
    !rules.alwaysAllow.includes(APPLY_CHANGES_RULE)
  )
    d = "ask";
  return d;
}

export interface HostCommandRequest {
  path: string;
  command: string;
  timeoutSecs: number;
  mode?: string;
  readyUrl?: string | null;
  permit?: string;
}

/** The checked request of a host command; null when the folder or the command is missing. */
export function hostCommandRequest(entry: ToolEntry, args: Record<string, unknown>, path: string | null): HostCommandRequest | null {
  if (entry.mcpName === "project_job_start") return jobRequest(args, path);
  const request = buildCommandRequest(path, args);
  return request && Object.freeze(request);
}

// The job permit is checked against the request the kernel's job start builds from the same
// arguments, so it is made by the same function: a trimmed command would be refused as changed.
function jobRequest(args: Record<string, unknown>, path: string | null): HostCommandRequest | null {
  if (!path || typeof args.command !== "string" || !args.command.trim()) return null;
  return Object.freeze(buildJobRequest("project_job_start", path, args) as HostCommandRequest);
}

export type Severity = { level: "critical" | "warning" | "info"; label: string };

export function severity(entry: ToolEntry): Severity {
  if (isHostCommand(entry)) return { level: "critical", label: "Команда в изоляции: без сети, запись только в проект и временную папку" };
  if (entry.serverId === MAIL_SERVER) {
    if (entry.mcpName === "mail_update") return { level: "warning", label: "Изменит письмо в почтовом ящике" };
    if (entry.mcpName === "mail_send") return { level: "warning", label: "Отправит подготовленное письмо получателям" };
    if (entry.mcpName === "mail_prepare_send") return { level: "info", label: "Подготовит письмо без отправки" };
    return { level: "warning", label: "Передаст данные почты выбранной модели" };
  }
  if (isReadOnly(entry)) return { level: "info", label: "Только чтение" };
  if (isDestructive(entry)) return { level: "critical", label: "Может удалить или перезаписать данные" };
  return { level: "warning", label: "Может изменить данные" };
}
