// The user's MCP server configurations, and what must be shown before one is started.
export interface ServerConfig {
  id: string;
  transport: "http" | "stdio";
  url?: string;
  bearer?: string | null;
  command?: string;
  args?: string[];
  env?: Record<string, string> | null;
  cwd?: string | null;
  framing?: "ndjson" | "content-length";
  enabled?: boolean;
  timeoutMs?: number;
  name?: string;
  description?: string;
  origin?: { plugin: string; server: string; path: string } | null;
  inputs?: ServerInput[];
}

// What the user fills in for a server; secret values live in the secure store, never in the list.
export interface ServerInput {
  key: string;
  label?: string;
  target?: "env" | "arg";
  env?: string;
  secret?: boolean;
}

export const RESERVED_SERVER_IDS = new Set([
  "velquin-clock", "velquin-history", "velquin-mail", "velquin-browser", "velquin-documents", "velquin-sources",
  "velquin-project", "velquin-filesystem", "velquin-web", "velquin-skills", "velquin-plugins", "velquin-memory",
  "velquin-lex", "velquin-notes", "velquin-draw", "velquin-design-files", "velquin-agent",
]);

export const INVALID_SERVER_ID = "Недопустимый или зарезервированный идентификатор MCP-сервера";
export const INVALID_TIMEOUT = "MCP timeoutMs должен быть целым числом от 100 до 300000";

export function checkServerConfig(config: ServerConfig): void {
  const id = config.id;
  if (typeof id !== "string" || id === "" || id.length > 256 || /[\u0000-\u001f\u007f]/.test(id) || RESERVED_SERVER_IDS.has(id)) {
    throw new Error(INVALID_SERVER_ID);
  }
  if (config.timeoutMs !== undefined && !(Number.isInteger(config.timeoutMs) && config.timeoutMs >= 100 && config.timeoutMs <= 300000)) {
    throw new Error(INVALID_TIMEOUT);
  }
}

// Runners that fetch a package or an image and execute it.
const FETCHING_RUNNERS = new Set(["npx", "npm", "pnpm", "pnpx", "yarn", "bunx", "bun", "uvx", "uv", "pipx", "node", "deno", "docker", "podman"]);

function baseName(command: string): string {
  return (command.split(/[\\/]/).pop() ?? command).replace(/\.(cmd|exe|bat)$/i, "").toLowerCase();
}

// The person is asked before such a runner starts: it can run code from anywhere.
export function runsDownloadedCode(config: ServerConfig): boolean {
  return config.transport === "stdio" && typeof config.command === "string" && FETCHING_RUNNERS.has(baseName(config.command));
}

// The runners, and their subcommands, that fetch the program they run before starting it.
const FETCHING_SUBCOMMANDS: Record<string, string[] | null> = {
  npx: null,
  pnpx: null,
  bunx: null,
  uvx: null,
  npm: ["exec", "x"],
  pnpm: ["dlx", "exec"],
  yarn: ["dlx"],
  bun: ["x"],
  pipx: ["run"],
  uv: ["tool", "run"],
  docker: ["run", "pull"],
  podman: ["run", "pull"],
};

// Whether the command downloads what it runs (a package or an image), as the launch question says.
export function downloadsProgram(config: ServerConfig): boolean {
  if (config.transport !== "stdio" || typeof config.command !== "string") return false;
  const runner = baseName(config.command);
  if (!(runner in FETCHING_SUBCOMMANDS)) {
    // deno runs a script given by address or by package name
    return runner === "deno" && (config.args ?? []).some((a) => /^(https?:|npm:|jsr:)/.test(a));
  }
  const subcommands = FETCHING_SUBCOMMANDS[runner];
  const first = (config.args ?? []).find((a) => !a.startsWith("-"));
  return subcommands === null || (first !== undefined && subcommands.includes(first));
}

function quoted(word: string): string {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(word) ? word : "'" + word.replace(/'/g, "'\\''") + "'";
}

// Exactly what will run, as the user would type it; secret values are never part of it.
export function launchCommandText(config: ServerConfig): string {
  if (config.transport === "http") return config.url ?? "";
  const env = Object.keys(config.env ?? {}).map((key) => key + "=…");
  return [...env, quoted(config.command ?? ""), ...(config.args ?? []).map(quoted)].join(" ");
}

export interface LaunchConsent {
  serverId: string;
  name: string;
  command: string;
  workingFolder: string | null;
  // what the answer is kept for: the program, its arguments, folder and environment, or the address
  launch: string;
  // the command fetches what it runs from the internet
  downloads?: boolean;
  // an address the app connects to rather than a program it runs
  remote?: boolean;
  // the model asked for this start: the person answers it, whatever was answered before
  byModel?: boolean;
  // the page kept a yes for this command before the core kept them: asked once more, saying why
  askedAgain?: boolean;
  // a server the application did not start answers where its own should: `command` names who runs it
  stranger?: { port: number | null };
}

// Asked before anything that downloads and runs code starts; a refusal starts nothing.
export type ConfirmLaunch = (consent: LaunchConsent) => Promise<boolean>;
