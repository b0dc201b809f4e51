// The signed-in account's MCP servers as chats use them: the enabled ones are started when the
// account opens and for a turn (each after the person confirmed what runs, an answer kept while
// the launch stays the same), and their tools go to the turn bound to the connection. A server
// the person declined is switched off; a turn never waits for a question.
import { ToolRegistry, type ToolDefinition } from "../../agent/toolRegistry";
import { connectCataloguePlugin, type ConnectResult } from "./connectPlugin";
import type { CatalogueState } from "./catalogueStatus";
import { forgetLaunchAnswer, forgetLaunchRefusal, keepLaunchAnswer, keptLaunchAnswer, launchIdentity } from "./launchAnswers";
import { LaunchConsents } from "./launchConsents";
import { mountLaunchDialog } from "./LaunchDialog";
import { asksBeforeStart, DESIGN_UNAVAILABLE, LAUNCH_REFUSED, launchRecord, PluginConnections, type ConnectionHooks, type McpBridge } from "./pluginConnections";
import { MCP_SIGN_IN_NEEDED } from "./oauthSignIn";
import { connectsAutomatically, folderServerConfigs, type FolderPlugin } from "./pluginFolders";
import { readServerList, removeServer, saveServer, withSecrets, type SecretStore } from "./serverList";
import { editionServerList, editionServers, offeredCatalogue } from "./editionPlugins";
import { deploymentProfile, type DeploymentProfile } from "../../boot/profile";
import type { LaunchConsent, ServerConfig } from "./serverConfig";
import { strangerNotice, strangerProgram, untrustedStranger, type StrangerServer } from "./strangerServer";
import { findMarketEntry, type MarketEntry } from "./marketplace";
import { connectPluginServers, installMarketPlugin, installMarketSkill, pluginInstalledText, skillInstalledText, type MarketBridge } from "./marketInstall";

export interface PluginsBridge extends McpBridge, SecretStore, MarketBridge {
  pluginsFolderList?: (projectPath: string | null) => Promise<unknown>;
  nodeRuntimeStatus?: () => Promise<unknown>;
  nodeRuntimeInstall?: () => Promise<unknown>;
  designEditorAvailable?: () => Promise<unknown>;
  getDesignMcpStatus?: () => Promise<unknown>;
  startDesignMcp?: () => Promise<unknown>;
  approveDesignMcp?: (listener: string) => Promise<unknown>;
}

export interface ToolGroup {
  serverId: string;
  tools: ToolDefinition[];
}

export interface ConnectOptions {
  projectPath: string | null;
  lazy: boolean;
  budgetTokens: number;
  // the turn's in-app tools, which a budget always keeps first
  builtIn: ToolGroup[];
  // the asking turn's: its cancel closes the launch question
  signal?: AbortSignal;
}

const MEMBERS = ["mcpStartServer", "mcpStartHttpServer", "mcpListTools", "mcpStopServer", "mcpLaunchConsent", "mcpLaunchConsented"] as const;

export class UserPlugins {
  readonly consents = new LaunchConsents();
  private account: string | null = null;
  private connections: PluginConnections | null = null;
  private pending = new Map<string, Promise<unknown>>();
  // a refused or failed start is not tried again for the same configuration while the page lives
  private settled = new Map<string, string>();
  private foldersRead = false;

  constructor(
    private readonly bridge: () => PluginsBridge,
    private readonly profile: () => DeploymentProfile = deploymentProfile,
  ) {
    // a call a server refused for want of a sign-in makes that server's row offer one
    if (typeof window !== "undefined")
      window.addEventListener(MCP_SIGN_IN_NEEDED, (event) => {
        const detail = (event as CustomEvent<{ serverId?: unknown; message?: unknown }>).detail ?? {};
        if (typeof detail.serverId === "string" && typeof detail.message === "string") this.connections?.signInNeeded(detail.serverId, detail.message);
      });
  }

  // the stored list, with the servers the local-only edition ships merged in
  serverList(account: string | null): ServerConfig[] {
    return editionServerList(readServerList(account), this.profile());
  }

  // An address's kept yes connects it at once, unless the model asked; a command's yes is kept by
  // the core, which was asked before this. Otherwise the person answers: a no is kept here and
  // switches the server off, a command's yes goes to the core (and a yes the page kept for it
  // before is asked again once, saying why); a question closed unanswered changes nothing.
  private confirm = async (consent: LaunchConsent, signal?: AbortSignal): Promise<boolean> => {
    const account = this.account;
    const kept = keptLaunchAnswer(account, consent.serverId, consent.launch);
    if (!consent.byModel && consent.remote && kept === true) return true;
    mountLaunchDialog(this.consents);
    const asked = !consent.remote && kept === true ? { ...consent, askedAgain: true } : consent;
    const answer = await this.consents.ask(asked, signal);
    if (answer === null || this.account !== account) return false;
    if (answer && !consent.remote) forgetLaunchAnswer(account, consent.serverId);
    else keepLaunchAnswer(account, consent.serverId, consent.launch, answer);
    if (!answer) await this.switchOff(account, consent.serverId).catch(() => undefined);
    return answer;
  };

  private async switchOff(account: string | null, id: string): Promise<void> {
    const config = readServerList(account).find((s) => s.id === id) ?? this.serverList(account).find((s) => s.id === id);
    if (account && config && config.enabled !== false) await saveServer(account, { ...config, enabled: false }, this.bridge());
  }

  // Whether a start of this server now would wait for the person: its question is open, or its
  // yes is kept nowhere yet (a command's by the core, an address's by the page).
  private async waitsForAnswer(account: string | null, config: ServerConfig): Promise<boolean> {
    if (!asksBeforeStart(config)) return false;
    if (this.consents.pending.some((q) => q.serverId === config.id)) return true;
    if (config.transport === "http") return keptLaunchAnswer(account, config.id, launchIdentity(config)) !== true;
    const consented = this.bridge().mcpLaunchConsented;
    return typeof consented !== "function" || (await Promise.resolve(consented(launchRecord(config))).catch(() => false)) !== true;
  }

  // Enabled, not running, not failed already with this configuration, not declined as it is.
  private startsOnItsOwn(c: PluginConnections, account: string | null, config: ServerConfig): boolean {
    if (config.enabled === false || c.isRunning(config.id) || this.settled.get(config.id) === JSON.stringify(config)) return false;
    return keptLaunchAnswer(account, config.id, launchIdentity(config)) !== false;
  }

  // A start nobody waits for: a failure is logged and not tried again for this configuration.
  private startInBackground(c: PluginConnections, config: ServerConfig): Promise<void> {
    return this.startOnce(c, config).then(
      () => undefined,
      (error) => {
        this.settled.set(config.id, JSON.stringify(config));
        console.warn("MCP «" + config.id + "» не запустился:", error instanceof Error ? error.message : error);
      },
    );
  }

  // One set of connections per account: a change of account stops the previous account's servers.
  connectionsFor(account: string | null): PluginConnections {
    if (this.connections && this.account === account) return this.connections;
    const previous = this.connections;
    if (previous) for (const r of previous.runningServers()) void previous.stop(r.id).catch(() => undefined);
    this.consents.cancelAll();
    this.pending.clear();
    this.settled.clear();
    this.foldersRead = false;
    this.account = account;
    const live: McpBridge = {};
    for (const name of MEMBERS) {
      if (typeof this.bridge()[name] === "function") live[name] = ((...args: unknown[]) => (this.bridge()[name] as (...a: unknown[]) => Promise<unknown>)(...args)) as never;
    }
    this.connections = new PluginConnections(live, new ToolRegistry(), this.confirm, {
      resolve: (config) => withSecrets(config, this.bridge()),
      nodeRuntime: this.nodeRuntime(),
      prepareDesign: (note) => this.prepareDesign(note),
    });
    return this.connections;
  }

  // npx-started servers run on the private Node.js; a status that cannot be read leaves the start to the core
  private nodeRuntime(): ConnectionHooks["nodeRuntime"] {
    return {
      installed: async () => {
        const status = this.bridge().nodeRuntimeStatus;
        if (typeof status !== "function") return true;
        try {
          return ((await status()) as { installed?: unknown } | null)?.installed !== false;
        } catch {
          return true;
        }
      },
      install: async () => {
        const install = this.bridge().nodeRuntimeInstall;
        if (typeof install !== "function") throw new Error("Установка Node.js недоступна в этой сборке.");
        await install();
      },
    };
  }

  // The design plugin drives the design editor: without one it cannot start; its MCP module comes first.
  private async prepareDesign(note: (text: string) => void): Promise<void> {
    const b = this.bridge();
    const available = await Promise.resolve(b.designEditorAvailable?.()).catch(() => null);
    if ((available as { available?: unknown } | null)?.available !== true) throw new Error(DESIGN_UNAVAILABLE);
    const status = (await Promise.resolve(b.getDesignMcpStatus?.()).catch(() => null)) as { commandInstalled?: unknown } | null;
    if (status?.commandInstalled !== true) note("Скачивается модуль Design MCP…");
    if (typeof b.startDesignMcp !== "function") throw new Error(DESIGN_UNAVAILABLE);
    const started = await b.startDesignMcp();
    const stranger = untrustedStranger(started);
    if (stranger) await this.trustStranger(stranger);
  }

  // A server the app did not start answers on the design port: it is used only after a yes to it,
  // which the core keeps for that listener alone (nothing of it is kept in the page).
  private async trustStranger(stranger: StrangerServer): Promise<void> {
    mountLaunchDialog(this.consents);
    const consent: LaunchConsent = {
      serverId: "design",
      name: "Design",
      command: strangerProgram(stranger),
      workingFolder: null,
      launch: stranger.listener,
      remote: true,
      stranger: { port: stranger.port },
    };
    const approve = this.bridge().approveDesignMcp;
    if ((await this.consents.ask(consent)) !== true || typeof approve !== "function") throw new Error(strangerNotice(stranger));
    await approve(stranger.listener);
  }

  // A change of account stops the previous account's servers; a signed-in account then gets its
  // plugin folders' servers reconciled and every enabled server started, one after another. The
  // servers that wait for the person's answer are asked about all at once and start when allowed.
  async accountChanged(account: string | null): Promise<void> {
    const c = this.connectionsFor(account);
    if (!account || !this.available()) return;
    await this.addFolderServers(account, null);
    for (const config of this.serverList(account)) {
      if (this.connections !== c) return;
      if (!this.startsOnItsOwn(c, account, config)) continue;
      const start = this.startInBackground(c, config);
      if (!(await this.waitsForAnswer(account, config))) await start;
    }
  }

  available(): boolean {
    return typeof this.bridge().mcpStartServer === "function";
  }

  state(account: string | null): CatalogueState {
    const c = this.connectionsFor(account);
    return {
      status: (id) => c.status(id),
      toolCount: (id) => c.toolCount(id),
      configured: (id) => this.serverList(account).find((s) => s.id === id),
    };
  }

  runningTools(account: string | null): ToolGroup[] {
    return this.connectionsFor(account).toolGroups();
  }

  // Starts the account's enabled servers that are not running yet; a failure leaves that server out.
  // A server whose launch waits for the person's answer is asked about, but the turn goes on
  // without it: it joins a later turn once allowed.
  async prepareTurn(account: string | null, projectPath: string | null): Promise<ToolGroup[]> {
    const c = this.connectionsFor(account);
    if (!account || !this.available()) return c.toolGroups();
    await this.addFolderServers(account, projectPath);
    const starts = this.serverList(account)
      .filter((config) => this.startsOnItsOwn(c, account, config))
      .map(async (config) => {
        const start = this.startOnce(c, config).catch(() => this.settled.set(config.id, JSON.stringify(config)));
        return (await this.waitsForAnswer(account, config)) ? undefined : start;
      });
    await Promise.all(starts);
    return c.toolGroups();
  }

  // Starts one server again now, as after its sign-in: an earlier failure no longer holds it back.
  async reconnect(account: string | null, id: string): Promise<void> {
    const c = this.connectionsFor(account);
    const config = this.serverList(account).find((s) => s.id === id);
    if (!account || !config || !this.available()) return;
    this.settled.delete(id);
    if (c.isRunning(id)) await c.stop(id);
    try {
      await this.startOnce(c, config);
    } catch (error) {
      this.settled.set(id, JSON.stringify(config));
      throw error;
    }
  }

  private startOnce(c: PluginConnections, config: ServerConfig): Promise<unknown> {
    const running = this.pending.get(config.id);
    if (running) return running;
    const started = c.start(config).finally(() => this.pending.delete(config.id));
    this.pending.set(config.id, started);
    return started;
  }

  // Servers of plugin folders that need no values join the list once; the others wait for the user.
  private async addFolderServers(account: string, projectPath: string | null): Promise<void> {
    const list = this.bridge().pluginsFolderList;
    if (this.foldersRead || typeof list !== "function") return;
    this.foldersRead = true;
    let plugins: FolderPlugin[];
    try {
      const answer = await list(projectPath);
      plugins = Array.isArray(answer) ? (answer as FolderPlugin[]) : [];
    } catch {
      return;
    }
    const known = this.serverList(account);
    const byOrigin = (config: ServerConfig) => known.some((k) => k.origin && config.origin && k.origin.plugin === config.origin.plugin && k.origin.server === config.origin.server);
    const automatic = plugins.filter(connectsAutomatically);
    const taken = new Set(known.filter((k) => !k.origin).map((k) => k.id));
    for (const result of folderServerConfigs(automatic, () => ({}), taken)) {
      if (result.ok && !byOrigin(result.config)) await saveServer(account, result.config, this.bridge()).catch(() => undefined);
    }
  }

  // Saves a server to the account's list and starts it (asking first where it runs downloaded
  // code, or always with askFirst); the number of tools it brought.
  async connectServer(account: string | null, config: ServerConfig, options: { signal?: AbortSignal; askFirst?: boolean } = {}): Promise<number> {
    if (!account) throw new Error("Плагины подключаются после входа в аккаунт Velquin.");
    const c = this.connectionsFor(account);
    this.settled.delete(config.id);
    forgetLaunchRefusal(account, config.id);
    await this.saveConfig(account, { ...config, enabled: true });
    return (await c.start({ ...config, enabled: true }, options)).length;
  }

  // Stops a server and keeps it in the list switched off, so that no turn starts it again.
  async disconnectServer(account: string | null, id: string): Promise<void> {
    const stored = readServerList(account).find((s) => s.id === id);
    if (account && stored) await saveServer(account, { ...stored, enabled: false }, this.bridge());
    await this.connectionsFor(account).stop(id);
  }

  async removeServer(account: string | null, id: string): Promise<void> {
    await this.connectionsFor(account).stop(id);
    removeServer(account, id);
    forgetLaunchAnswer(account, id);
  }

  // What a marketplace offers, installed for the model: a skill, or a plugin with its servers.
  private async installFromMarket(account: string, entry: MarketEntry, options: ConnectOptions): Promise<ConnectResult> {
    const b = this.bridge();
    try {
      if (entry.kind === "skill") {
        const { name } = await installMarketSkill(b, entry.skill);
        return { ok: true, message: skillInstalledText(name) };
      }
      const info = await installMarketPlugin(b, entry.plugin);
      const outcome = await connectPluginServers(info, {
        taken: () => new Set(this.serverList(account).map((s) => s.id)),
        // the model asked for it, so the person confirms each server's command
        connect: (config) => this.connectServer(account, config, { signal: options.signal, askFirst: true }),
      });
      return { ok: true, tools: outcome.tools, message: pluginInstalledText(info, outcome) };
    } catch (error) {
      return { ok: false, message: error instanceof Error ? error.message : String(error) };
    }
  }

  // plugin_install from the model: the person is always asked before anything is installed or reached.
  async connect(account: string | null, id: string, options: ConnectOptions): Promise<ConnectResult> {
    if (!this.available()) return { ok: false, message: "MCP доступен только в приложении Velquin Desktop" };
    if (!account) return { ok: false, message: "Плагины подключаются после входа в аккаунт Velquin." };
    const market = findMarketEntry(id);
    if (market) return this.installFromMarket(account, market, options);
    const c = this.connectionsFor(account);
    this.settled.delete(id);
    const before = readServerList(account).find((s) => s.id === id);
    const listed = this.serverList(account).find((s) => s.id === id);
    const result = await connectCataloguePlugin(id, { projectPath: options.projectPath, lazy: options.lazy }, {
      connections: { status: (x) => c.status(x), start: (config) => c.start(config, { askFirst: true, signal: options.signal }) },
      inputs: async () => ({}),
      existing: (x) => this.serverList(account).find((s) => s.id === x),
      catalogue: offeredCatalogue(this.profile()),
      configure: this.profile().edition === "onprem" ? (entry) => editionServers(this.profile()).find((c) => c.id === entry.id) : undefined,
      saveConfig: (config) => this.saveConfig(account, config),
      toolsFit: options.budgetTokens > 0 ? (serverId) => this.fits(c, serverId, options) : undefined,
    });
    // a launch the turn cancelled leaves the list as it was, and one the person refused leaves the
    // server off, so that no later turn asks again
    const refused = !result.ok && result.message.endsWith(LAUNCH_REFUSED) && !options.signal?.aborted;
    if (!result.ok && (refused || options.signal?.aborted)) {
      if (before) await saveServer(account, refused ? { ...before, enabled: false } : before, this.bridge()).catch(() => undefined);
      else removeServer(account, id);
      this.settled.set(id, listed ? JSON.stringify(listed) : "refused");
    }
    return result;
  }

  // An edition's server is configured by the profile: switching it back on records only that, so the
  // profile's values never land in the stored list.
  private async saveConfig(account: string, config: ServerConfig): Promise<void> {
    if (this.profile().edition !== "onprem" || !editionServers(this.profile()).some((c) => c.id === config.id)) return saveServer(account, config, this.bridge());
    const stored = readServerList(account).find((c) => c.id === config.id);
    if (stored) await saveServer(account, { ...stored, enabled: true }, this.bridge());
  }

  private fits(c: PluginConnections, serverId: string, options: ConnectOptions): boolean {
    const registry = new ToolRegistry();
    for (const g of [...options.builtIn, ...c.toolGroups()]) registry.register(g.serverId, g.tools);
    let dropped: string[] = [];
    registry.providerTools(options.budgetTokens, (report) => (dropped = report.dropped));
    return !dropped.includes(serverId);
  }
}
