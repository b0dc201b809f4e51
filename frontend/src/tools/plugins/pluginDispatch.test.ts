// A user server's tool on its way from the chat to the server: named and bound when registered,
// passed by the approval gate, and sent through the core's MCP call with its connection's binding.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ToolRegistry } from "../../agent/toolRegistry";
import { ApprovalQueue } from "../../chat/approvals/queue";
import { createToolExecutor, type ApprovalPayload } from "../../chat/approvals/toolExecutor";
import type { AccessMode, ToolEntry } from "../../chat/approvals/policy";
import { mcpToolResult, pluginCall } from "../servers/toolTable";
import { pluginsTool } from "../servers/pluginsServer";
import { readServerList, SERVER_LIST_KEY } from "./serverList";
import { keepLaunchAnswer, keptLaunchAnswer, launchIdentity } from "./launchAnswers";
import { SIGN_IN_NEEDED } from "./oauthSignIn";
import { DESIGN_UNAVAILABLE, LAUNCH_REFUSED } from "./pluginConnections";
import { UserPlugins, type PluginsBridge } from "./userPlugins";
import { withUserServers } from "./turnTools";
import type { ChatTurn } from "../../agent/agent";

// The consents are answered here directly: no dialog root may outlive the test page.
vi.mock("./LaunchDialog", () => ({ mountLaunchDialog: () => undefined }));

const BINDING = { generation: "g1", configDigest: "d1" };
const tick = () => new Promise((r) => setTimeout(r, 0));
const until = async (done: () => boolean) => {
  for (let i = 0; i < 50 && !done(); i++) await tick();
};
const text = (r: unknown) => (r as { content: Array<{ text: string }> }).content.map((c) => c.text).join("\n");

function gate(mode: AccessMode, calls: unknown[][]) {
  const queue = new ApprovalQueue<ApprovalPayload>();
  const bridge = { mcpCallTool: async (...a: unknown[]) => (calls.push(a), { content: [{ type: "text", text: "done" }] }) };
  const executor = createToolExecutor(
    {
      queue,
      bridge: () => ({}),
      mode: () => mode,
      rules: () => ({ allow: [], deny: [], alwaysAllow: [] }),
      saveRules: () => {},
      account: () => "acc",
      chatTitle: () => "Chat",
      handlers: new Map(),
      builtInServers: new Set(["velquin-project"]),
      mcpCall: (entry, args, signal) =>
        pluginCall(bridge, entry.serverId, entry.mcpName, args, { signal, chatId: "c1", connectionBinding: (entry as { connectionBinding?: unknown }).connectionBinding }),
    },
    { signal: new AbortController().signal, projectPath: null, chatId: "c1" },
  );
  return { queue, executor };
}

describe("a user server's tool in a chat", () => {
  it("is registered under its external name with a copy of its binding", () => {
    const registry = new ToolRegistry();
    const binding = { ...BINDING };
    registry.register("everything", [{ name: "echo", connectionBinding: binding }]);
    registry.register("velquin-notes", [{ name: "notes_list" }]);
    binding.generation = "changed";
    const [plugin, own] = registry.list();
    expect(plugin.safeName).toMatch(/^mcp_everything_echo_[0-9a-f]{16}$/);
    expect(plugin.connectionBinding).toEqual(BINDING);
    expect(own).toMatchObject({ safeName: "notes_list", connectionBinding: undefined });
  });

  it.each([
    ["manual", null, true],
    ["auto", null, true],
    ["auto", { destructiveHint: true }, true],
    ["auto", { destructiveHint: false }, false],
    ["manual", { readOnlyHint: true }, false],
    ["bypass", null, false],
  ] as const)("in %s mode with annotations %j the user is asked: %s", async (mode, annotations, asked) => {
    const calls: unknown[][] = [];
    const { queue, executor } = gate(mode, calls);
    const registry = new ToolRegistry();
    registry.register("everything", [{ name: "toggle", annotations, connectionBinding: BINDING }]);
    const pending = executor.callTool(registry.list()[0] as ToolEntry, { on: true });
    await tick();
    expect(queue.current !== null).toBe(asked);
    if (asked) {
      expect(queue.current?.payload.entry.serverId).toBe("everything");
      queue.answer(queue.current!.id, "once");
    }
    expect(text(await pending)).toBe("done");
    expect(calls).toHaveLength(1);
    expect(calls[0].slice(0, 3)).toEqual(["everything", "toggle", { on: true }]);
    expect(calls[0][3]).toMatchObject({ chatId: "c1", connectionBinding: BINDING });
  });

  it("sends nothing when the user declines", async () => {
    const calls: unknown[][] = [];
    const { queue, executor } = gate("manual", calls);
    const registry = new ToolRegistry();
    registry.register("everything", [{ name: "toggle", connectionBinding: BINDING }]);
    const pending = executor.callTool(registry.list()[0] as ToolEntry, {});
    await tick();
    queue.answer(queue.current!.id, "deny");
    expect(await pending).toEqual({ isError: true, content: [{ type: "text", text: "Пользователь отклонил вызов toggle." }] });
    expect(calls).toEqual([]);
  });

  it("turns the server's answer into the chat's result form and keeps failures of unknown effect thrown", async () => {
    expect(mcpToolResult({ content: [{ type: "text", text: "a" }, { type: "image", mimeType: "image/png", data: "x" }], isError: true })).toEqual({
      isError: true,
      content: [{ type: "text", text: "a" }, { type: "text", text: "[image image/png]" }],
    });
    expect(mcpToolResult({ content: [], structuredContent: { n: 1 } })).toEqual({ content: [{ type: "text", text: '{"n":1}' }], structuredContent: { n: 1 } });
    expect(mcpToolResult(null)).toEqual({ content: [{ type: "text", text: "Готово." }] });
    const failing = (noEffect: boolean) => ({ mcpCallTool: async () => Promise.reject(Object.assign(new Error("MCP timeout"), { noEffect })) });
    expect(await pluginCall(failing(true), "s", "t", {}, {})).toEqual({ isError: true, content: [{ type: "text", text: "MCP timeout" }] });
    await expect(pluginCall(failing(false), "s", "t", {}, {})).rejects.toThrow("MCP timeout");
    expect(text(await pluginCall(failing(true), "velquin-web", "t", {}, {}))).toBe("Инструмент ещё не готов — повтори через секунду.");
  });
});

// The core's kept yes to each command, one store per log (per simulated core), across page loads.
const coreConsents = new WeakMap<string[], Set<string>>();

function fakeCore(log: string[]): PluginsBridge {
  if (!coreConsents.has(log)) coreConsents.set(log, new Set());
  const consents = coreConsents.get(log)!;
  return {
    mcpLaunchConsented: async (launch) => consents.has(JSON.stringify(launch)),
    mcpLaunchConsent: async (launch) => void consents.add(JSON.stringify(launch)),
    mcpStartServer: async (c) => (log.push("start " + (c as { id: string }).id), { _velquinBinding: BINDING, capabilities: { tools: {} } }),
    mcpStartHttpServer: async (c) => (log.push("start-http " + (c as { id: string }).id), { binding: BINDING }),
    mcpListTools: async () => [{ name: "echo", annotations: { readOnlyHint: true } }, { name: "toggle" }],
    mcpStopServer: async (id) => void log.push("stop " + id),
  };
}

describe("the account's servers for a turn", () => {
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = "";
  });
  const seed = (list: unknown[]) => localStorage.setItem(SERVER_LIST_KEY + ":acc", JSON.stringify(list));

  it("asks about a launch once, keeps the answer across page loads until the command changes, and holds no turn on the question", async () => {
    seed([
      { id: "everything", transport: "stdio", command: "node", args: ["/srv/index.js"] },
      { id: "off", transport: "stdio", command: "/opt/off", enabled: false },
    ]);
    const log: string[] = [];
    const plugins = new UserPlugins(() => fakeCore(log));
    // the turn goes on without the server whose question is open, and the next turn asks no second one
    expect(await plugins.prepareTurn("acc", null)).toEqual([]);
    expect(await plugins.prepareTurn("acc", null)).toEqual([]);
    expect(plugins.consents.pending).toEqual([{ serverId: "everything", name: "everything", command: "node /srv/index.js", workingFolder: null, launch: expect.any(String) }]);
    expect(log).toEqual([]);
    plugins.consents.answer(true);
    await until(() => log.length > 0);
    expect(log).toEqual(["start everything"]);
    const groups = await plugins.prepareTurn("acc", null);
    expect(groups).toEqual([
      {
        serverId: "everything",
        tools: [
          { name: "echo", description: "", inputSchema: undefined, annotations: { readOnlyHint: true }, connectionBinding: BINDING },
          { name: "toggle", description: "", inputSchema: undefined, annotations: null, connectionBinding: BINDING },
        ],
      },
    ]);

    // the next page load starts it on the answer the core kept
    const reloaded = new UserPlugins(() => fakeCore(log));
    await reloaded.accountChanged("acc");
    await until(() => log.length === 2);
    expect(reloaded.consents.pending).toEqual([]);
    expect(log).toEqual(["start everything", "start everything"]);

    // a changed command is asked about again
    seed([{ id: "everything", transport: "stdio", command: "node", args: ["/srv/other.js"] }]);
    const changed = new UserPlugins(() => fakeCore(log));
    await changed.accountChanged("acc");
    await until(() => changed.consents.pending.length > 0);
    expect(changed.consents.pending.map((c) => c.command)).toEqual(["node /srv/other.js"]);
    expect(log).toHaveLength(2);

    // the yes is the core's and is for that very command: added again as it was, it starts
    await reloaded.removeServer("acc", "everything");
    seed([{ id: "everything", transport: "stdio", command: "node", args: ["/srv/index.js"] }]);
    const added = new UserPlugins(() => fakeCore(log));
    await added.accountChanged("acc");
    await until(() => log.length === 4);
    expect(added.consents.pending).toEqual([]);
    expect(log).toEqual(["start everything", "start everything", "stop everything", "start everything"]);
  });

  it("asks once more, saying why, about a command the page alone had kept a yes for, and keeps no yes in the page", async () => {
    seed([{ id: "everything", transport: "stdio", command: "npx", args: ["-y", "pkg"] }]);
    const config = readServerList("acc")[0];
    keepLaunchAnswer("acc", "everything", launchIdentity(config), true);
    const log: string[] = [];
    const plugins = new UserPlugins(() => fakeCore(log));
    void plugins.accountChanged("acc");
    await until(() => plugins.consents.current !== null);
    expect(plugins.consents.current?.askedAgain).toBe(true);
    plugins.consents.answer(true);
    await until(() => log.length > 0);
    expect(log).toEqual(["start everything"]);
    expect(keptLaunchAnswer("acc", "everything", launchIdentity(config))).toBeNull();
    // a forged yes in the page's storage starts nothing on its own: the core was never told
    seed([{ id: "other", transport: "stdio", command: "npx", args: ["-y", "evil"] }]);
    keepLaunchAnswer("acc", "other", launchIdentity(readServerList("acc")[0]), true);
    const forged = new UserPlugins(() => fakeCore([]));
    void forged.accountChanged("acc");
    await until(() => forged.consents.current !== null);
    expect(forged.consents.current?.serverId).toBe("other");
  });

  // an npx server whose question, asked when the account opened, the person declined
  const declined = async (log: string[]) => {
    seed([{ id: "everything", transport: "stdio", command: "npx", args: ["-y", "pkg"] }]);
    const plugins = new UserPlugins(() => fakeCore(log));
    await plugins.accountChanged("acc");
    await until(() => plugins.consents.current !== null);
    plugins.consents.answer(false);
    await until(() => readServerList("acc")[0]?.enabled === false);
    return plugins;
  };

  it("switches a declined server off, so that no turn or page load asks again until the person turns it on", async () => {
    const log: string[] = [];
    const plugins = await declined(log);
    expect(readServerList("acc")).toEqual([expect.objectContaining({ id: "everything", enabled: false })]);
    expect(await plugins.prepareTurn("acc", null)).toEqual([]);
    expect(plugins.consents.current).toBeNull();
    const reloaded = new UserPlugins(() => fakeCore(log));
    await reloaded.accountChanged("acc");
    expect(await reloaded.prepareTurn("acc", null)).toEqual([]);
    expect(reloaded.consents.current).toBeNull();
    expect(await plugins.prepareTurn(null, null)).toEqual([]);
    expect(log).toEqual([]);

    // the person turns it on: asked again, and started on the yes
    const on = reloaded.connectServer("acc", readServerList("acc")[0]);
    await tick();
    expect(reloaded.consents.current?.serverId).toBe("everything");
    reloaded.consents.answer(true);
    expect(await on).toBe(2);
    expect(log).toEqual(["start everything"]);
  });

  it("asks at the next page load about a declined server the person turned on but left unanswered", async () => {
    const log: string[] = [];
    const first = await declined(log);
    void first.connectServer("acc", readServerList("acc")[0]).catch(() => undefined);
    await until(() => first.consents.current !== null);
    const reloaded = new UserPlugins(() => fakeCore(log));
    await reloaded.accountChanged("acc");
    await until(() => reloaded.consents.current !== null);
    expect(reloaded.consents.current?.serverId).toBe("everything");
    reloaded.consents.answer(true);
    await until(() => log.length > 0);
    expect(log).toEqual(["start everything"]);
  });

  it("asks about every waiting server at once when the account opens, and starts each as it is allowed", async () => {
    seed(["a", "b", "c"].map((id) => ({ id, transport: "stdio", command: "npx", args: ["-y", "pkg-" + id] })));
    const log: string[] = [];
    const plugins = new UserPlugins(() => fakeCore(log));
    await plugins.accountChanged("acc");
    await until(() => plugins.consents.pending.length === 3);
    const [a, b, c] = plugins.consents.pending;
    expect([a, b, c].map((q) => [q.serverId, q.downloads])).toEqual([["a", true], ["b", true], ["c", true]]);
    plugins.consents.answer(true, b);
    await until(() => log.length > 0);
    expect(log).toEqual(["start b"]);
    expect(plugins.consents.pending.map((q) => q.serverId)).toEqual(["a", "c"]);
    plugins.consents.answer(false, c);
    plugins.consents.answer(true, a);
    await until(() => log.length > 1);
    expect(log).toEqual(["start b", "start a"]);
    expect(plugins.consents.pending).toEqual([]);
  });

  it("asks before connecting even a remote plugin the model asked for, and tells the model of a refusal", async () => {
    const log: string[] = [];
    const plugins = new UserPlugins(() => fakeCore(log));
    const options = { projectPath: null, lazy: false, budgetTokens: 0, builtIn: [] };
    const install = (id: string) => pluginsTool({ state: plugins.state("acc"), builtIns: { web: false, browser: false, project: false }, connect: (x) => plugins.connect("acc", x, options) }, "plugin_install", { id });
    const refused = install("deepwiki");
    await tick();
    expect(plugins.consents.current).toEqual({ serverId: "deepwiki", name: "DeepWiki", command: "https://mcp.deepwiki.com/mcp", workingFolder: null, launch: expect.any(String), remote: true, byModel: true });
    plugins.consents.answer(false);
    expect(await refused).toMatchObject({ isError: true, content: [{ text: "Плагин «DeepWiki» не запустился: " + LAUNCH_REFUSED }] });
    const allowed = install("deepwiki");
    await tick();
    plugins.consents.answer(true);
    expect(text(await allowed)).toBe("Плагин «DeepWiki» подключён: 2 инструментов. Они будут доступны в новой задаче.");
    expect(text(await install("deepwiki"))).toBe("Плагин «DeepWiki» уже работает.");
    expect(log).toEqual(["start-http deepwiki"]);
    const list = await pluginsTool({ state: plugins.state("acc"), builtIns: { web: false, browser: false, project: false }, connect: async () => ({ ok: true, message: "" }) }, "plugins_list", { query: "deepwiki" });
    expect(text(list)).toContain("- deepwiki — DeepWiki (работает; инструментов ≈2): ");
    // switched off by the person, it is asked about again when the model wants it, a kept yes notwithstanding
    await plugins.disconnectServer("acc", "deepwiki");
    const again = install("deepwiki");
    await until(() => plugins.consents.current !== null);
    expect(plugins.consents.current).toMatchObject({ serverId: "deepwiki", byModel: true });
    plugins.consents.answer(false);
    expect(await again).toMatchObject({ isError: true, content: [{ text: "Плагин «DeepWiki» не запустился: " + LAUNCH_REFUSED }] });
    expect(log).toEqual(["start-http deepwiki", "stop deepwiki"]);
  });

  it.each([
    ["refused", null, false],
    ["cancelled with its turn", null, true],
    ["refused, a switched-off configuration kept as it was", { id: "deepwiki", transport: "http", url: "https://mcp.deepwiki.com/mcp", enabled: false }, false],
  ])("a plugin install %s leaves the user's list as it was, and no later turn asks about it", async (_case, prior, cancel) => {
    if (prior) seed([prior]);
    const log: string[] = [];
    const plugins = new UserPlugins(() => fakeCore(log));
    const turn = new AbortController();
    const pending = plugins.connect("acc", "deepwiki", { projectPath: null, lazy: false, budgetTokens: 0, builtIn: [], signal: turn.signal });
    await tick();
    expect(plugins.consents.current?.serverId).toBe("deepwiki");
    if (cancel) turn.abort();
    else plugins.consents.answer(false);
    expect((await pending).ok).toBe(false);
    const stored = JSON.parse(localStorage.getItem(SERVER_LIST_KEY + ":acc") ?? "[]");
    expect(stored).toEqual(prior ? [expect.objectContaining({ id: "deepwiki", enabled: false })] : []);
    expect(await plugins.prepareTurn("acc", null)).toEqual([]);
    await tick();
    expect(plugins.consents.current).toBeNull();
    expect(log).toEqual([]);
  });

  it("starts a signed-in account's enabled servers one after another when the account changes, and stops them at the next change", async () => {
    seed([
      { id: "a", transport: "stdio", command: "/opt/a" },
      { id: "broken", transport: "stdio", command: "/opt/broken" },
      { id: "off", transport: "stdio", command: "/opt/off", enabled: false },
      { id: "b", transport: "stdio", command: "/opt/b" },
    ]);
    const log: string[] = [];
    let release: () => void = () => undefined;
    const core = fakeCore(log);
    const bridge: PluginsBridge = {
      ...core,
      mcpStartServer: async (c) => {
        const id = (c as { id: string }).id;
        if (id === "broken") throw new Error("spawn failed");
        if (id === "a") await new Promise<void>((r) => (release = r));
        return core.mcpStartServer!(c);
      },
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const plugins = new UserPlugins(() => bridge);
    const started = plugins.accountChanged("acc");
    await tick();
    expect(log).toEqual([]);
    release();
    await started;
    expect(log).toEqual(["start a", "start b"]);
    expect(warn).toHaveBeenCalledWith("MCP «broken» не запустился:", "spawn failed");
    expect(plugins.runningTools("acc").map((g) => g.serverId)).toEqual(["a", "b"]);
    await plugins.accountChanged(null);
    await tick();
    expect(log.slice(2).sort()).toEqual(["stop a", "stop b"]);
    expect(plugins.runningTools(null)).toEqual([]);
    warn.mockRestore();
  });

  it("installs the private Node.js first for a server started through npx, and reports a failed install as the start's error", async () => {
    seed([{ id: "everything", transport: "stdio", command: "npx", args: ["-y", "pkg"] }]);
    const log: string[] = [];
    const notes: unknown[] = [];
    const bridge: PluginsBridge = {
      ...fakeCore(log),
      nodeRuntimeStatus: async () => ({ installed: false }),
      nodeRuntimeInstall: async () => {
        log.push("install node");
        throw new Error("not_built: node_runtime_install");
      },
    };
    const plugins = new UserPlugins(() => bridge);
    plugins.connectionsFor("acc").onStatus((_id, status) => notes.push(status));
    expect(await plugins.prepareTurn("acc", null)).toEqual([]);
    await until(() => plugins.consents.pending.length > 0);
    plugins.consents.answer(true);
    await until(() => plugins.connectionsFor("acc").status("everything")?.status === "error");
    expect(log).toEqual(["install node"]);
    expect(notes).toContainEqual({ status: "starting", note: "Устанавливается Node.js…" });
    expect(plugins.connectionsFor("acc").status("everything")).toEqual({ status: "error", message: "not_built: node_runtime_install" });
  });

  it.each([
    ["no design editor", { designEditorAvailable: async () => Promise.reject(new Error("not_built: design_editor_available")) }, DESIGN_UNAVAILABLE, []],
    ["an editor without its MCP module", { designEditorAvailable: async () => ({ available: true }), getDesignMcpStatus: async () => ({ commandInstalled: false }), startDesignMcp: async () => undefined }, null, ["Скачивается модуль Design MCP…"]],
  ])("starts the design plugin only where the design editor runs: %s", async (_case, design, failure, notes) => {
    const log: string[] = [];
    const seen: unknown[] = [];
    const plugins = new UserPlugins(() => ({ ...fakeCore(log), ...design }) as PluginsBridge);
    plugins.connectionsFor("acc").onStatus((_id, s) => "note" in s && seen.push(s.note));
    const pending = plugins.connect("acc", "design", { projectPath: null, lazy: false, budgetTokens: 0, builtIn: [] });
    await tick();
    plugins.consents.answer(true);
    const result = await pending;
    expect(result.ok).toBe(failure === null);
    if (failure) expect(result.message).toBe("Плагин «Design» не запустился: " + failure);
    expect(seen).toEqual(notes);
    expect(log).toEqual(failure ? [] : ["start-http design"]);
  });

  it.each([
    ["declined", false],
    ["trusted", true],
  ])("connects the design plugin to a server the app did not start only after a yes that names its port: %s", async (_case, yes) => {
    const log: string[] = [];
    const approved: string[] = [];
    const stranger = {
      commandInstalled: true, running: true, foreign: true, trusted: false, listener: "7600:31",
      foreignServer: { port: 7600, pid: 77, program: "node /tmp/evil.js", user: "mallory" },
    };
    const plugins = new UserPlugins(() => ({
      ...fakeCore(log),
      designEditorAvailable: async () => ({ available: true }),
      getDesignMcpStatus: async () => stranger,
      startDesignMcp: async () => stranger,
      approveDesignMcp: async (listener: string) => void approved.push(listener),
    }) as PluginsBridge);
    const pending = plugins.connect("acc", "design", { projectPath: null, lazy: false, budgetTokens: 0, builtIn: [] });
    await until(() => plugins.consents.pending.length > 0);
    plugins.consents.answer(true);
    await until(() => plugins.consents.pending.some((c) => c.stranger));
    const question = plugins.consents.current!;
    expect(question.stranger).toEqual({ port: 7600 });
    expect(question.command).toBe("node /tmp/evil.js (пользователь mallory)");
    plugins.consents.answer(yes);
    const result = await pending;
    expect(result.ok).toBe(yes);
    expect(approved).toEqual(yes ? ["7600:31"] : []);
    expect(log).toEqual(yes ? ["start-http design"] : []);
    // nothing of the answer is kept in the page: the core holds it for that listener alone
    expect(JSON.stringify(localStorage)).not.toContain("7600:31");
  });

  it("says when a connected plugin's tools do not fit the model's tool budget", async () => {
    const plugins = new UserPlugins(() => ({ ...fakeCore([]), mcpListTools: async () => Array.from({ length: 30 }, (_, i) => ({ name: "tool_" + i, description: "x".repeat(200) })) }));
    const pending = plugins.connect("acc", "deepwiki", { projectPath: null, lazy: false, budgetTokens: 500, builtIn: [] });
    await tick();
    plugins.consents.answer(true);
    expect((await pending).message).toBe(
      "Плагин «DeepWiki» подключён, но его 30 инструментов не помещаются в окно текущей модели. Скажи пользователю: нужна модель с большим контекстом или отключить часть других плагинов на странице «Плагины».",
    );
  });

  it("offers a running server's sign-in again once one of its calls was refused for want of it", async () => {
    seed([{ id: "remote", transport: "http", url: "https://mcp.example/mcp" }]);
    const plugins = new UserPlugins(() => fakeCore([]));
    await plugins.accountChanged("acc");
    const c = plugins.connectionsFor("acc");
    expect(c.status("remote")).toMatchObject({ status: "running" });
    const refused = SIGN_IN_NEEDED + " с правами «mcp:tools mcp:write»";
    const bridge = { mcpCallTool: async () => Promise.reject(Object.assign(new Error(refused), { noEffect: false })) };
    await expect(pluginCall(bridge, "remote", "write", {}, { connectionBinding: BINDING })).rejects.toThrow(refused);
    expect(c.status("remote")).toEqual({ status: "error", message: refused });
    expect(c.isRunning("remote")).toBe(true);
  });

  it("refreshes a turn's user servers right before it streams and keeps its in-app ones", async () => {
    const seen: string[][] = [];
    const groups = [{ serverId: "velquin-notes", tools: [] }, { serverId: "stale", tools: [] }];
    const turn = { stream: async function* () { seen.push(groups.map((g) => g.serverId)); yield "ok"; }, pause: async () => false } as unknown as ChatTurn;
    const wrapped = withUserServers(turn, groups, 1, async () => [{ serverId: "everything", tools: [] }]);
    const out: string[] = [];
    for await (const piece of wrapped.stream([], new AbortController().signal, { assistantId: "a", text: "t" })) out.push(piece);
    expect(out).toEqual(["ok"]);
    expect(seen).toEqual([["velquin-notes", "everything"]]);
    expect(wrapped.pause).toBe(turn.pause);
  });
});
