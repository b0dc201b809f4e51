import { abortError } from "../../agent/agentError";
import type { ToolDefinition, ToolEntry, ToolRegistry } from "../../agent/toolRegistry";
import { DESIGN_MCP_URL } from "./catalogue";
import { launchIdentity } from "./launchAnswers";
import { secretEnvNames } from "./serverList";
import { checkServerConfig, downloadsProgram, launchCommandText, runsDownloadedCode, type LaunchConsent, type ServerConfig } from "./serverConfig";

// The signal is the asking turn's: once it is cancelled, the question closes unanswered.
export type ConfirmStart = (consent: LaunchConsent, signal?: AbortSignal) => Promise<boolean>;

export interface McpBridge {
  mcpStartServer?: (config: unknown) => Promise<unknown>;
  // the person's yes to a command, kept by the core, which runs no command without one
  mcpLaunchConsent?: (launch: unknown) => Promise<unknown>;
  mcpLaunchConsented?: (launch: unknown) => Promise<unknown>;
  mcpStartHttpServer?: (config: unknown) => Promise<unknown>;
  mcpListTools?: (id: string, binding: unknown) => Promise<unknown>;
  mcpStopServer?: (id: string, binding: unknown) => Promise<unknown>;
}

export type ConnectionStatus =
  | { status: "starting"; note?: string }
  // oauth: the connection carries the user's stored sign-in to the server
  | { status: "running"; diagnostics: unknown[]; oauth: boolean }
  | { status: "error"; message: string }
  | { status: "stopped" };

interface Binding {
  generation: unknown;
  configDigest: unknown;
}

interface Running {
  config: ServerConfig;
  tools: ToolEntry[];
  binding: Binding;
  oauth: boolean;
}

export interface ConnectionHooks {
  // the private Node.js that npx-started servers run on
  nodeRuntime?: { installed: () => Promise<boolean>; install: () => Promise<void> };
  // puts the secrets back into a configuration right before it starts
  resolve?: (config: ServerConfig) => Promise<ServerConfig>;
  // readies the design editor and its MCP module; absent where the editor cannot run
  prepareDesign?: (note: (text: string) => void) => Promise<void>;
}

export const DESIGN_UNAVAILABLE =
  "Плагин Design управляет редактором Design, а он пока работает только в сборках для разработчиков. Макеты с сайта Velquin по-прежнему видны в разделе Design.";

export const LAUNCH_REFUSED = "Пользователь не разрешил запуск этого сервера. Ничего не установлено и не запущено.";

function bindingOf(answer: unknown): Binding | null {
  const a = (answer ?? {}) as Record<string, unknown>;
  // the core answers the handshake with the binding under `_velquinBinding`
  const b = (a._velquinBinding ?? a.binding ?? a.connectionBinding ?? a) as Record<string, unknown>;
  return b && b.generation !== undefined && b.configDigest !== undefined ? { generation: b.generation, configDigest: b.configDigest } : null;
}

// Whether the person is asked before the server starts: it runs downloaded code, comes from a
// plugin folder (downloaded code whatever program it names), or the model asked for it.
export function asksBeforeStart(config: ServerConfig, askFirst = false): boolean {
  return askFirst || runsDownloadedCode(config) || !!config.origin;
}

export function launchConsent(config: ServerConfig, byModel = false): LaunchConsent {
  return {
    serverId: config.id,
    name: config.name ?? config.id,
    command: launchCommandText(config),
    workingFolder: config.cwd ?? null,
    launch: launchIdentity(config),
    ...(downloadsProgram(config) ? { downloads: true } : {}),
    ...(config.transport === "http" ? { remote: true } : {}),
    ...(byModel ? { byModel: true } : {}),
  };
}

// What the core keeps a yes for: the command as stored, with the names of the variables whose
// values are secrets (the core leaves those values out, unless the variable changes what runs).
export function launchRecord(config: ServerConfig): Record<string, unknown> {
  return { command: config.command ?? "", args: config.args ?? [], env: config.env ?? null, cwd: config.cwd ?? null, secretEnv: secretEnvNames(config) };
}

const needsNode = (config: ServerConfig) =>
  config.transport === "stdio" && /^(npx|node|npm)(\.cmd|\.exe)?$/i.test((config.command ?? "").split(/[\\/]/).pop() ?? "");
const isDesignServer = (config: ServerConfig) => config.transport === "http" && config.url === DESIGN_MCP_URL;

export class PluginConnections {
  private running = new Map<string, Running>();
  private statuses = new Map<string, ConnectionStatus>();
  private queues = new Map<string, Promise<unknown>>();
  private listeners = new Set<(id: string, status: ConnectionStatus) => void>();

  constructor(
    private readonly bridge: McpBridge,
    private readonly registry: ToolRegistry,
    private readonly confirm: ConfirmStart,
    private readonly hooks: ConnectionHooks = {},
  ) {}

  onStatus(listener: (id: string, status: ConnectionStatus) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  status(id: string): ConnectionStatus | undefined {
    return this.statuses.get(id);
  }

  private set(id: string, status: ConnectionStatus): void {
    this.statuses.set(id, status);
    for (const l of [...this.listeners]) l(id, status);
  }

  // Starts and stops of one server run one after the other.
  private serial<T>(id: string, job: () => Promise<T>): Promise<T> {
    const previous = this.queues.get(id) ?? Promise.resolve();
    const next = previous.catch(() => undefined).then(job);
    this.queues.set(id, next.catch(() => undefined));
    return next;
  }

  runningServers(): Array<{ id: string; command: string; toolCount: number }> {
    return [...this.running.values()].map((r) => ({ id: r.config.id, command: launchCommandText(r.config), toolCount: r.tools.length }));
  }

  // The running servers' tools as a chat turn registers them: each carries its connection's binding.
  toolGroups(): Array<{ serverId: string; tools: ToolDefinition[] }> {
    return [...this.running.values()].map((r) => ({
      serverId: r.config.id,
      tools: r.tools.map((e) => ({
        name: e.mcpName,
        description: e.description,
        inputSchema: e.inputSchema,
        annotations: e.annotations,
        connectionBinding: e.connectionBinding,
      })),
    }));
  }

  // A running server's tools as its server names them.
  serverTools(id: string): Array<{ name: string; description: string }> {
    return (this.running.get(id)?.tools ?? []).map((e) => ({ name: e.mcpName, description: e.description ?? "" }));
  }

  isRunning(id: string): boolean {
    return this.running.has(id);
  }

  toolCount(id: string): number | undefined {
    return this.running.get(id)?.tools.length;
  }

  // askFirst: the person confirms even a server that runs nothing downloaded (a plugin the model asked for).
  // signal: the turn that asked; cancelled before the start, nothing is started.
  start(config: ServerConfig, options: { askFirst?: boolean; signal?: AbortSignal } = {}): Promise<ToolEntry[]> {
    checkServerConfig(config);
    return this.serial(config.id, () => this.startNow(config, options.askFirst === true, options.signal));
  }

  private async startNow(config: ServerConfig, askFirst: boolean, signal?: AbortSignal): Promise<ToolEntry[]> {
    const start = config.transport === "http" ? this.bridge.mcpStartHttpServer : this.bridge.mcpStartServer;
    if (!this.bridge.mcpStartServer) throw new Error("MCP доступен только в приложении Velquin Desktop");
    if (config.transport === "http" && !start) throw new Error("Эта сборка не поддерживает HTTP-серверы MCP");
    if (signal?.aborted) throw abortError();
    await this.admit(config, askFirst, signal);
    this.set(config.id, { status: "starting" });
    let binding: Binding | null = null;
    try {
      const node = this.hooks.nodeRuntime;
      if (node && needsNode(config) && !(await node.installed())) {
        this.set(config.id, { status: "starting", note: "Устанавливается Node.js…" });
        await node.install();
      }
      if (isDesignServer(config)) {
        if (!this.hooks.prepareDesign) throw new Error(DESIGN_UNAVAILABLE);
        await this.hooks.prepareDesign((note) => this.set(config.id, { status: "starting", note }));
      }
      const resolved = this.hooks.resolve ? await this.hooks.resolve(config) : config;
      const launch = config.transport === "http" ? resolved : { ...resolved, secretEnv: secretEnvNames(config) };
      const answer = await (start as (c: unknown) => Promise<unknown>)(launch);
      binding = bindingOf(answer);
      const oauth = (answer as { _velquinOAuth?: unknown } | null)?._velquinOAuth === true;
      if (!binding) throw new Error("MCP transport не предоставил привязку соединения. Обновите приложение.");
      const listed = (await this.bridge.mcpListTools?.(config.id, binding)) as { tools?: unknown[] } | unknown[] | undefined;
      const tools = (Array.isArray(listed) ? listed : listed?.tools ?? []) as Array<{ name: string }>;
      this.registry.register(config.id, tools.filter((t) => t && typeof t.name === "string"), { external: true, binding });
      const entries = this.registry.list().filter((e) => e.serverId === config.id);
      this.running.set(config.id, { config, tools: entries, binding, oauth });
      this.set(config.id, { status: "running", diagnostics: this.registry.diagnostics().filter((d) => d.serverId === config.id), oauth });
      return entries;
    } catch (error) {
      this.registry.unregisterServer(config.id);
      this.running.delete(config.id);
      if (binding) await this.bridge.mcpStopServer?.(config.id, binding).catch(() => undefined);
      const message = error instanceof Error ? error.message : String(error);
      this.set(config.id, { status: "error", message });
      throw error;
    }
  }

  // The person's yes before a start: a command runs only with one the core keeps (asked for where
  // it runs downloaded code, comes from a plugin folder or the model asked; a command the person
  // set up themselves is theirs already); an address is asked about as before.
  private async admit(config: ServerConfig, askFirst: boolean, signal?: AbortSignal): Promise<void> {
    const record = config.transport === "http" ? null : launchRecord(config);
    if (record && !askFirst && (await this.bridge.mcpLaunchConsented?.(record)?.catch(() => false)) === true) return;
    if (asksBeforeStart(config, askFirst)) {
      const allowed = await this.confirm(launchConsent(config, askFirst), signal);
      // a yes that raced the cancel still starts nothing
      if (signal?.aborted) throw abortError();
      if (!allowed) {
        this.set(config.id, { status: "stopped" });
        throw new Error(LAUNCH_REFUSED);
      }
    }
    if (!record) return;
    try {
      await this.bridge.mcpLaunchConsent?.(record);
    } catch (error) {
      this.set(config.id, { status: "error", message: error instanceof Error ? error.message : String(error) });
      throw error;
    }
  }

  // A running server refused a call until the person signs in to it again (more scope, say): its
  // row offers the sign-in; its tools stay until it is connected again.
  signInNeeded(id: string, message: string): void {
    if (this.running.has(id)) this.set(id, { status: "error", message });
  }

  stop(id: string): Promise<void> {
    return this.serial(id, async () => {
      const running = this.running.get(id);
      this.registry.unregisterServer(id);
      this.running.delete(id);
      this.set(id, { status: "stopped" });
      await this.bridge.mcpStopServer?.(id, running?.binding ?? null);
    });
  }
}
