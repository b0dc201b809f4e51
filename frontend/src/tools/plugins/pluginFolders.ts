// The MCP servers that plugin folders declare, turned into server configurations of the user's list.
import type { ServerConfig, ServerInput } from "./serverConfig";

export interface FolderServer {
  name: string;
  transport?: "http" | "stdio";
  url?: string;
  headers?: Record<string, string>;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  cwd?: string;
  unsupported?: string;
}

export interface FolderPlugin {
  folder: string;
  name: string;
  path: string;
  mcpServers?: FolderServer[];
}

export type FolderServerResult =
  | { ok: true; config: ServerConfig; needs: string[] }
  | { ok: false; id: string; name: string; message: string; needs: string[] };

export const NEEDS_VALUES = "Нужно заполнить значения";

export function safeIdPart(text: string): string {
  const safe = text.toLowerCase().replace(/[^a-z0-9_-]/g, "-").replace(/^-+|-+$/g, "");
  return safe || "plugin";
}

const PLACEHOLDER = /\$\{([A-Za-z_][A-Za-z0-9_]*)\}/g;

function placeholders(server: FolderServer): string[] {
  const texts = [server.url, server.command, server.cwd, ...(server.args ?? []), ...Object.values(server.headers ?? {}), ...Object.values(server.env ?? {})];
  const names = new Set<string>();
  for (const t of texts) for (const m of (t ?? "").matchAll(PLACEHOLDER)) names.add(m[1]);
  return [...names];
}

// Secret by the name's look: what a person would not want shown or kept in the clear.
export const looksSecret = (name: string) => /TOKEN|KEY|SECRET|PASSWORD|PASS|AUTH|BEARER|CREDENTIAL/i.test(name);

function fill(text: string, values: Record<string, string>): string {
  return text.replace(PLACEHOLDER, (_, name: string) => values[name] ?? "");
}

function bearerOf(headers: Record<string, string> | undefined, values: Record<string, string>): { bearer: string | null } | { message: string } {
  let bearer: string | null = null;
  for (const [header, value] of Object.entries(headers ?? {})) {
    const filled = fill(value, values);
    const match = /^Bearer\s+(\S+)$/.exec(filled);
    if (header.toLowerCase() !== "authorization" || !match) return { message: "Сервер просит заголовок " + header + " — Velquin передаёт только Bearer-токен" };
    bearer = match[1];
  }
  return { bearer };
}

export function folderServerConfigs(plugins: FolderPlugin[], values: (id: string) => Record<string, string>, taken: Set<string> = new Set()): FolderServerResult[] {
  const out: FolderServerResult[] = [];
  const used = new Set(taken);
  for (const plugin of plugins) {
    const servers = plugin.mcpServers ?? [];
    const base = safeIdPart(plugin.folder);
    for (const server of servers) {
      const own = safeIdPart(server.name);
      let id = own === base ? base : base + "-" + own;
      while (used.has(id)) id += "-plugin";
      used.add(id);
      const name = plugin.name + " · " + server.name;
      const needs = placeholders(server);
      if (server.unsupported) {
        out.push({ ok: false, id, name, message: server.unsupported, needs });
        continue;
      }
      const given = values(id);
      const inputs: ServerInput[] = needs.map((key) => ({ key, label: key, target: "env", env: key, ...(looksSecret(key) ? { secret: true } : {}) }));
      const missing = needs.filter((n) => !given[n]);
      const origin = { plugin: plugin.folder, server: server.name, path: plugin.path };
      if (missing.length > 0) {
        out.push({ ok: false, id, name, message: NEEDS_VALUES, needs });
        continue;
      }
      if (server.transport === "http" || (server.url && !server.command)) {
        const auth = bearerOf(server.headers, given);
        if ("message" in auth) {
          out.push({ ok: false, id, name, message: auth.message, needs });
          continue;
        }
        out.push({ ok: true, needs, config: { id, name, transport: "http", url: fill(server.url ?? "", given), bearer: auth.bearer, enabled: true, origin, inputs } });
        continue;
      }
      const env = server.env ? Object.fromEntries(Object.entries(server.env).map(([k, v]) => [k, fill(v, given)])) : null;
      out.push({
        ok: true,
        needs,
        config: {
          id,
          name,
          transport: "stdio",
          command: fill(server.command ?? "", given),
          args: (server.args ?? []).map((a) => fill(a, given)),
          env,
          cwd: server.cwd ? fill(server.cwd, given) : null,
          framing: "ndjson",
          enabled: true,
          origin,
          inputs,
        },
      });
    }
  }
  return out;
}

// A plugin connects its servers by itself only when it has one to three that work and need nothing.
export function connectsAutomatically(plugin: FolderPlugin): boolean {
  const servers = (plugin.mcpServers ?? []).filter((s) => !s.unsupported);
  return servers.length >= 1 && servers.length <= 3 && servers.every((s) => placeholders(s).length === 0);
}
