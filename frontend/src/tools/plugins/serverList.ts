// The user's MCP servers of one account. The list in local storage never holds a secret: bearer
// tokens and secret inputs go to the account's secure store and are put back only to start a server.
import { readScoped, writeScoped } from "../../storage/keys";
import type { ServerConfig } from "./serverConfig";

export const SERVER_LIST_KEY = "velquin_desktop_mcp_servers_v1";

export interface SecretStore {
  getSecret?: (key: string) => Promise<unknown>;
  setSecret?: (key: string, value: string) => Promise<unknown>;
  deleteSecret?: (key: string) => Promise<unknown>;
}

const bearerKey = (id: string) => "mcpServers." + id + ".bearer";
const envKey = (id: string, name: string) => "mcpServers." + id + ".env." + name;

const text = (v: unknown) => (typeof v === "string" ? v : undefined);
const textList = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined);
const textMap = (v: unknown): Record<string, string> | null => {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v)) if (typeof x === "string") out[k] = x;
  return out;
};

// A stored entry without an id, or with neither address nor command, cannot be started and is dropped.
export function normaliseServer(raw: unknown): ServerConfig | null {
  if (!raw || typeof raw !== "object") return null;
  const o = raw as Record<string, unknown>;
  const id = text(o.id);
  const url = text(o.url);
  const command = text(o.command);
  if (!id || (!url && !command)) return null;
  const common = {
    id,
    enabled: o.enabled !== false,
    ...(typeof o.timeoutMs === "number" ? { timeoutMs: o.timeoutMs } : {}),
    ...(text(o.name) ? { name: text(o.name) } : {}),
    ...(text(o.description) ? { description: text(o.description) } : {}),
    ...(o.origin && typeof o.origin === "object" ? { origin: o.origin as ServerConfig["origin"] } : {}),
    ...(Array.isArray(o.inputs) ? { inputs: o.inputs as ServerConfig["inputs"] } : {}),
  };
  const http = o.transport === "http" || (!command && !!url);
  if (http) return { ...common, transport: "http", url, bearer: text(o.bearer) ?? null };
  return {
    ...common,
    transport: "stdio",
    command,
    args: textList(o.args) ?? [],
    env: textMap(o.env),
    cwd: text(o.cwd) ?? null,
    framing: o.framing === "content-length" ? "content-length" : "ndjson",
  };
}

export function readServerList(account: string | null): ServerConfig[] {
  const raw = readScoped<unknown>(SERVER_LIST_KEY, [], account);
  const list = Array.isArray(raw) ? raw.map(normaliseServer).filter((c): c is ServerConfig => c !== null) : [];
  const seen = new Set<string>();
  return list.filter((c) => !seen.has(c.id) && (seen.add(c.id), true));
}

export function secretEnvNames(config: ServerConfig): string[] {
  return (config.inputs ?? []).filter((i) => i.secret && i.target !== "arg").map((i) => i.env ?? i.key);
}

// The secrets of a configuration, keyed as the secure store holds them.
function secretsOf(config: ServerConfig): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  if (config.transport === "http" && config.bearer) out.push([bearerKey(config.id), config.bearer]);
  for (const name of secretEnvNames(config)) {
    const value = config.env?.[name];
    if (value) out.push([envKey(config.id, name), value]);
  }
  return out;
}

export function withoutSecrets(config: ServerConfig): ServerConfig {
  const names = new Set(secretEnvNames(config));
  const env = config.env ? Object.fromEntries(Object.entries(config.env).map(([k, v]) => [k, names.has(k) ? "" : v])) : config.env;
  return config.transport === "http" ? { ...config, bearer: null } : { ...config, env };
}

// Adds or replaces one server; its secrets are written to the secure store first, so that a failed
// store loses nothing and a stored list never carries them.
export async function saveServer(account: string | null, config: ServerConfig, store: SecretStore): Promise<void> {
  const secrets = secretsOf(config);
  if (secrets.length > 0) {
    if (!store.setSecret) throw new Error("Безопасное хранилище недоступно — ключ плагина не сохранён.");
    for (const [key, value] of secrets) await store.setSecret(key, value);
  }
  const list = readServerList(account).filter((c) => c.id !== config.id);
  writeScoped(SERVER_LIST_KEY, [...list, withoutSecrets(config)], account);
}

// The configuration as it is started: secrets from the store; a value an older list still holds is kept.
export async function withSecrets(config: ServerConfig, store: SecretStore): Promise<ServerConfig> {
  const read = async (key: string) => {
    try {
      const v = await store.getSecret?.(key);
      return typeof v === "string" && v ? v : null;
    } catch {
      return null;
    }
  };
  if (config.transport === "http") return { ...config, bearer: (await read(bearerKey(config.id))) ?? config.bearer ?? null };
  const names = secretEnvNames(config);
  if (names.length === 0) return config;
  const env = { ...(config.env ?? {}) };
  for (const name of names) env[name] = (await read(envKey(config.id, name))) ?? env[name] ?? "";
  return { ...config, env };
}

// Takes a server out of the list; its secrets stay where they are, for the next time it is added.
export function removeServer(account: string | null, id: string): void {
  writeScoped(SERVER_LIST_KEY, readServerList(account).filter((c) => c.id !== id).map(withoutSecrets), account);
}
