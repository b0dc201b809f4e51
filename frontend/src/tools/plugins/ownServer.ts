// A server the user adds by hand: a program over standard streams or an HTTP address, read from
// the form's text fields into a configuration of the user's list.
import { RESERVED_SERVER_IDS, checkServerConfig, type ServerConfig } from "./serverConfig";
import { looksSecret, safeIdPart } from "./pluginFolders";
import { CATALOGUE } from "./catalogue";

export interface OwnServerForm {
  name: string;
  transport: "stdio" | "http";
  command: string;
  // one argument a line, so that spaces inside an argument need no quoting
  args: string;
  // NAME=value a line
  env: string;
  cwd: string;
  url: string;
  bearer: string;
}

export const EMPTY_FORM: OwnServerForm = { name: "", transport: "stdio", command: "", args: "", env: "", cwd: "", url: "", bearer: "" };

const lines = (text: string) => text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);

export function parseEnv(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const line of lines(text)) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(line);
    if (!m) throw new Error("Строка окружения «" + line + "» не вида ИМЯ=значение");
    env[m[1]] = m[2];
  }
  return env;
}

function httpAddress(text: string): string {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error("Адрес сервера не читается: нужен вид https://host/mcp");
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") throw new Error("Адрес сервера должен начинаться с https:// или http://");
  return url.href;
}

/** An id from the name that no other server of the list, nor one of the app's own, has. */
export function freeServerId(name: string, taken: Iterable<string>): string {
  const used = new Set([...taken, ...RESERVED_SERVER_IDS]);
  const base = safeIdPart(name);
  let id = base;
  for (let n = 2; used.has(id); n += 1) id = base + "-" + n;
  return id;
}

export function ownServerConfig(form: OwnServerForm, taken: Iterable<string>): ServerConfig {
  const name = form.name.trim();
  if (!name) throw new Error("Назовите сервер");
  // a catalogue id would make the server pass for that catalogue entry, which it is not
  const common = { id: freeServerId(name, [...taken, ...CATALOGUE.map((e) => e.id)]), name, enabled: true };
  let config: ServerConfig;
  if (form.transport === "http") {
    config = { ...common, transport: "http", url: httpAddress(form.url), bearer: form.bearer.trim() || null };
  } else {
    const command = form.command.trim();
    if (!command) throw new Error("Укажите программу сервера");
    const env = parseEnv(form.env);
    config = {
      ...common,
      transport: "stdio",
      command,
      args: lines(form.args),
      env: Object.keys(env).length ? env : null,
      cwd: form.cwd.trim() || null,
      framing: "ndjson",
      // values named like keys are kept in the secure store, not in the list
      inputs: Object.keys(env).filter(looksSecret).map((key) => ({ key, label: key, target: "env", env: key, secret: true })),
    };
  }
  checkServerConfig(config);
  return config;
}
