// The person's answers to launch questions, per account and server, each kept while what the
// server runs stays what was asked about: a changed command, folder, environment or address is
// asked about again. Secret values are never part of what is kept.
import { fnv1a64 } from "../../agent/toolEntry";
import { readScoped, writeScoped } from "../../storage/keys";
import type { ServerConfig } from "./serverConfig";
import { withoutSecrets } from "./serverList";

export const LAUNCH_ANSWERS_KEY = "velquin_desktop_mcp_launch_answers_v1";

interface Kept {
  launch: string;
  allowed: boolean;
}

// What an answer is given to: the program with its arguments, folder and environment as stored,
// or the address; as a digest, so that no value of it is kept beside the answer.
export function launchIdentity(config: ServerConfig): string {
  const c = withoutSecrets(config);
  if (c.transport === "http") return fnv1a64(JSON.stringify(["http", c.url ?? ""]));
  const env = Object.entries(c.env ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return fnv1a64(JSON.stringify(["stdio", c.command ?? "", c.args ?? [], c.cwd ?? null, env]));
}

function readAll(account: string | null): Record<string, Kept> {
  const raw = readScoped<unknown>(LAUNCH_ANSWERS_KEY, {}, account);
  return raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, Kept>) : {};
}

/** The kept answer for this server and launch; none when it was never given or the launch changed. */
export function keptLaunchAnswer(account: string | null, serverId: string, launch: string): boolean | null {
  const all = readAll(account);
  const kept = Object.hasOwn(all, serverId) ? all[serverId] : undefined;
  return kept && kept.launch === launch && typeof kept.allowed === "boolean" ? kept.allowed : null;
}

export function keepLaunchAnswer(account: string | null, serverId: string, launch: string, allowed: boolean): void {
  if (!account) return;
  writeScoped(LAUNCH_ANSWERS_KEY, { ...readAll(account), [serverId]: { launch, allowed } }, account);
}

function forget(account: string | null, serverId: string, which: (kept: Kept) => boolean): void {
  const all = readAll(account);
  const kept = Object.hasOwn(all, serverId) ? all[serverId] : undefined;
  if (!account || !kept || !which(kept)) return;
  delete all[serverId];
  writeScoped(LAUNCH_ANSWERS_KEY, all, account);
}

// A removed server's answer goes with it.
export function forgetLaunchAnswer(account: string | null, serverId: string): void {
  forget(account, serverId, () => true);
}

// Turning a declined server on undoes the no: the next start asks again.
export function forgetLaunchRefusal(account: string | null, serverId: string): void {
  forget(account, serverId, (kept) => kept.allowed === false);
}
