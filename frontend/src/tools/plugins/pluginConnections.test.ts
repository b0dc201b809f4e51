import { describe, expect, it } from "vitest";
import { ToolRegistry } from "../../agent/toolRegistry";
import { LAUNCH_REFUSED, PluginConnections, type McpBridge } from "./pluginConnections";
import { checkServerConfig, downloadsProgram, launchCommandText, runsDownloadedCode, type LaunchConsent } from "./serverConfig";

const npxServer = { id: "github", transport: "stdio" as const, command: "npx", args: ["-y", "@modelcontextprotocol/server-github"], env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_secret" } };

function fakeBridge(calls: string[]): McpBridge {
  return {
    mcpStartServer: async (config) => {
      calls.push("start " + (config as { id: string }).id);
      return { binding: { generation: 1, configDigest: "d" } };
    },
    mcpListTools: async () => ({ tools: [{ name: "search_issues" }, { name: "create_issue" }] }),
    mcpStopServer: async (id) => {
      calls.push("stop " + id);
      return null;
    },
  };
}

describe("plugin server launch", () => {
  it("asks first and shows the exact command, without the secret", async () => {
    const calls: string[] = [];
    const asked: LaunchConsent[] = [];
    const registry = new ToolRegistry();
    const connections = new PluginConnections(fakeBridge(calls), registry, async (consent) => (asked.push(consent), true));
    const tools = await connections.start(npxServer);
    expect(asked).toEqual([
      {
        serverId: "github",
        name: "github",
        command: "GITHUB_PERSONAL_ACCESS_TOKEN=… npx -y @modelcontextprotocol/server-github",
        workingFolder: null,
        launch: expect.any(String),
        downloads: true,
      },
    ]);
    expect(JSON.stringify(asked)).not.toContain("ghp_secret");
    expect(calls).toEqual(["start github"]);
    expect(tools.map((t) => t.safeName)).toEqual([expect.stringMatching(/^mcp_github_search_issues_[0-9a-f]{16}$/), expect.stringMatching(/^mcp_github_create_issue_/)]);
    expect(connections.status("github")).toMatchObject({ status: "running" });
  });

  it.each([
    [{ id: "own", transport: "stdio" as const, command: "/opt/tools/my-server" }, false],
    [{ id: "own-remote", transport: "http" as const, url: "https://mcp.example/" }, false],
    [{ id: "kit", transport: "stdio" as const, command: "/home/u/.agents/plugins/kit/bin/srv", origin: { plugin: "kit", server: "kit", path: "/home/u/.agents/plugins/kit" } }, true],
    [{ id: "kit-web", transport: "http" as const, url: "https://kit.example/mcp", origin: { plugin: "kit", server: "web", path: "/p" } }, true],
  ])("asks before starting %j: %s", async (config, asks) => {
    const asked: string[] = [];
    const connections = new PluginConnections({ ...fakeBridge([]), mcpStartHttpServer: async () => ({ binding: { generation: 1, configDigest: "d" } }) }, new ToolRegistry(), async (c) => (asked.push(c.command), true));
    await connections.start(config);
    expect(asked.length > 0).toBe(asks);
  });

  it("starts nothing when the user refuses", async () => {
    const calls: string[] = [];
    const registry = new ToolRegistry();
    const connections = new PluginConnections(fakeBridge(calls), registry, async () => false);
    await expect(connections.start(npxServer)).rejects.toThrow(LAUNCH_REFUSED);
    expect(calls).toEqual([]);
    expect(registry.size()).toBe(0);
  });

  it("cleans up a start that fails after the connection opened", async () => {
    const calls: string[] = [];
    const bridge = { ...fakeBridge(calls), mcpListTools: async () => Promise.reject(new Error("list failed")) };
    const registry = new ToolRegistry();
    const connections = new PluginConnections(bridge, registry, async () => true);
    await expect(connections.start(npxServer)).rejects.toThrow("list failed");
    expect(calls).toEqual(["start github", "stop github"]);
    expect(connections.status("github")).toEqual({ status: "error", message: "list failed" });
    expect(connections.runningServers()).toEqual([]);
  });

  it.each([
    [{ id: "velquin-project", transport: "stdio" as const, command: "x" }, "Недопустимый или зарезервированный идентификатор MCP-сервера"],
    [{ id: "", transport: "stdio" as const, command: "x" }, "Недопустимый или зарезервированный идентификатор MCP-сервера"],
    [{ id: "a\u0001", transport: "stdio" as const, command: "x" }, "Недопустимый или зарезервированный идентификатор MCP-сервера"],
    [{ id: "a", transport: "stdio" as const, command: "x", timeoutMs: 50 }, "MCP timeoutMs должен быть целым числом от 100 до 300000"],
    [{ id: "x".repeat(257), transport: "stdio" as const, command: "x" }, "Недопустимый или зарезервированный идентификатор MCP-сервера"],
    [{ id: "a\u007f", transport: "stdio" as const, command: "x" }, "Недопустимый или зарезервированный идентификатор MCP-сервера"],
    [{ id: "velquin-agent", transport: "stdio" as const, command: "x" }, "Недопустимый или зарезервированный идентификатор MCP-сервера"],
    [{ id: "a", transport: "stdio" as const, command: "x", timeoutMs: 300001 }, "MCP timeoutMs должен быть целым числом от 100 до 300000"],
    [{ id: "a", transport: "stdio" as const, command: "x", timeoutMs: 150.5 }, "MCP timeoutMs должен быть целым числом от 100 до 300000"],
  ])("refuses the configuration %j", (config, message) => {
    expect(() => checkServerConfig(config)).toThrow(message);
  });

  it.each([
    { id: "x".repeat(256), transport: "stdio" as const, command: "x" },
    { id: "velquin-custom", transport: "stdio" as const, command: "x", timeoutMs: 100 },
    { id: "a", transport: "http" as const, url: "https://m.example/", timeoutMs: 300000 },
  ])("accepts the configuration %j", (config) => {
    expect(() => checkServerConfig(config)).not.toThrow();
  });

  it.each([
    ["an answer without a binding", { mcpStartServer: async () => ({ ok: true }) }, "MCP transport не предоставил привязку соединения. Обновите приложение.", []],
    ["a refused start", { mcpStartServer: async () => Promise.reject(new Error("spawn failed")) }, "spawn failed", []],
    ["an unlisted server", { mcpListTools: async () => Promise.reject(new Error("list failed")) }, "list failed", ["stop github"]],
  ])("leaves nothing registered after %s", async (_, override, message, stops) => {
    const calls: string[] = [];
    const registry = new ToolRegistry();
    registry.register("other", [{ name: "keep" }]);
    const base = fakeBridge(calls);
    let failing = false;
    const pick = <K extends keyof McpBridge>(key: K) => ((...a: never[]) => ((failing ? (override as McpBridge)[key] : undefined) ?? base[key])!(...(a as [never, never]))) as McpBridge[K];
    const connections = new PluginConnections({ ...base, mcpStartServer: pick("mcpStartServer"), mcpListTools: pick("mcpListTools") }, registry, async () => true);
    // a server that ran before: its old entries must not survive the failed restart
    await connections.start(npxServer);
    failing = true;
    await expect(connections.start(npxServer)).rejects.toThrow(message);
    expect(registry.list().map((e) => e.mcpName)).toEqual(["keep"]);
    expect(connections.status("github")).toEqual({ status: "error", message });
    expect(calls.filter((c) => c.startsWith("stop"))).toEqual(stops);
  });

  it("runs starts and stops of one server one after the other", async () => {
    const order: string[] = [];
    let release: () => void = () => {};
    const bridge: McpBridge = {
      mcpStartServer: async () => {
        order.push("start begins");
        await new Promise<void>((r) => (release = r));
        order.push("start ends");
        return { binding: { generation: 1, configDigest: "d" } };
      },
      mcpListTools: async () => [],
      mcpStopServer: async () => void order.push("stop"),
    };
    const connections = new PluginConnections(bridge, new ToolRegistry(), async () => true);
    const seen: string[] = [];
    connections.onStatus((id, s) => seen.push(s.status));
    const started = connections.start(npxServer);
    const stopped = connections.stop("github");
    await new Promise((r) => setTimeout(r, 0));
    expect(order).toEqual(["start begins"]);
    release();
    await Promise.all([started, stopped]);
    expect(order).toEqual(["start begins", "start ends", "stop"]);
    expect(seen).toEqual(["starting", "running", "stopped"]);
  });

  it.each([
    [{ id: "a", transport: "stdio" as const, command: "npx" }, true],
    [{ id: "a", transport: "stdio" as const, command: "C:/node/npx.cmd" }, true],
    [{ id: "a", transport: "stdio" as const, command: "/usr/bin/uvx" }, true],
    [{ id: "a", transport: "stdio" as const, command: "uv", args: ["tool", "run", "mcp-server-git"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "docker", args: ["run", "-i", "--rm", "mcp/fetch"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "/opt/tools/my-server" }, false],
    [{ id: "a", transport: "http" as const, url: "https://mcp.example/" }, false],
  ])("%j runs downloaded code: %s", (config, expected) => {
    expect(runsDownloadedCode(config)).toBe(expected);
  });

  it.each([
    [{ id: "a", transport: "stdio" as const, command: "npx", args: ["-y", "pkg"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "/usr/local/bin/uvx", args: ["mcp-server-git"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "npm", args: ["exec", "--yes", "pkg"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "pnpm", args: ["dlx", "pkg"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "docker", args: ["run", "-i", "--rm", "mcp/fetch"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "deno", args: ["run", "-A", "npm:pkg"] }, true],
    [{ id: "a", transport: "stdio" as const, command: "/usr/bin/node", args: ["/path/index.js"] }, false],
    [{ id: "a", transport: "stdio" as const, command: "npm", args: ["start"] }, false],
    [{ id: "a", transport: "stdio" as const, command: "docker", args: ["exec", "-i", "box", "srv"] }, false],
    [{ id: "a", transport: "stdio" as const, command: "deno", args: ["run", "/srv/main.ts"] }, false],
    [{ id: "a", transport: "stdio" as const, command: "/opt/tools/my-server" }, false],
    [{ id: "a", transport: "http" as const, url: "https://mcp.example/" }, false],
  ])("%j downloads what it runs: %s", (config, expected) => {
    expect(downloadsProgram(config)).toBe(expected);
  });

  it("quotes arguments with blanks in the shown command", () => {
    expect(launchCommandText({ id: "f", transport: "stdio", command: "npx", args: ["-y", "pkg", "/home/u/My Docs"] })).toBe("npx -y pkg '/home/u/My Docs'");
  });
});

describe("connecting a catalogue plugin", async () => {
  const { connectCataloguePlugin } = await import("./connectPlugin");
  const setup = (allow: boolean, inputs: Record<string, string> = {}) => {
    const calls: string[] = [];
    const asked: string[] = [];
    const saved: unknown[] = [];
    const connections = new PluginConnections(fakeBridge(calls), new ToolRegistry(), async (c) => (asked.push(c.command), allow));
    return { calls, asked, saved, deps: { connections, inputs: async () => inputs, saveConfig: async (c: unknown) => void saved.push(c) } };
  };

  it("asks the user for missing keys instead of starting", async () => {
    const { deps, calls } = setup(true);
    const result = await connectCataloguePlugin("github", {}, deps);
    expect(result).toMatchObject({ ok: false, needs_user: true });
    expect(result.message).toMatch(/^Плагину «GitHub» нужно: Токен доступа GitHub/);
    expect(calls).toEqual([]);
  });

  it("connects after the person approved the shown command, keeping the key out of the saved list", async () => {
    const { saveServer, SERVER_LIST_KEY } = await import("./serverList");
    const { deps, asked } = setup(true, { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_x" });
    const secrets = new Map<string, string>();
    const store = { setSecret: async (k: string, v: string) => void secrets.set(k, v) };
    const result = await connectCataloguePlugin("github", {}, { ...deps, saveConfig: (c) => saveServer("acc", c, store) });
    expect(result).toEqual({ ok: true, tools: 2, message: "Плагин «GitHub» подключён: 2 инструментов. Они будут доступны в новой задаче." });
    expect(asked).toEqual(["GITHUB_PERSONAL_ACCESS_TOKEN=… npx -y @modelcontextprotocol/server-github"]);
    expect(localStorage.getItem(SERVER_LIST_KEY + ":acc")).not.toContain("ghp_x");
    expect([...secrets]).toEqual([["mcpServers.github.env.GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_x"]]);
  });

  it("reports a refused start and fills the folder from the chat's project", async () => {
    const { deps, asked } = setup(false);
    const result = await connectCataloguePlugin("filesystem", { projectPath: "/work/p" }, deps);
    expect(asked).toEqual(["npx -y @modelcontextprotocol/server-filesystem /work/p"]);
    expect(result.ok).toBe(false);
    expect(result.message).toBe("Плагин «Файловая система» не запустился: " + LAUNCH_REFUSED);
    expect((await connectCataloguePlugin("nope", {}, deps)).message).toBe("Плагина «nope» нет в каталоге. Посмотри plugins_list.");
  });
});

describe("a launch question of a cancelled turn", () => {
  const until = async (test: () => boolean) => {
    for (let i = 0; i < 200 && !test(); i += 1) await new Promise((r) => setTimeout(r, 5));
    return test();
  };

  it("closes the dialog when the turn is cancelled while it waits, and starts nothing", async () => {
    const { UserPlugins } = await import("./userPlugins");
    const { pluginsServer } = await import("../servers/pluginsServer");
    localStorage.clear();
    const calls: string[] = [];
    const plugins = new UserPlugins(() => ({ ...fakeBridge(calls), setSecret: async () => undefined }));
    const server = pluginsServer({ connections: plugins, account: "acc", projectPath: "/work/p", builtIns: { web: false, browser: false, project: false }, budgetTokens: 0, builtIn: [] });
    const turn = new AbortController();
    const answer = server!.handle("plugin_install", { id: "filesystem" }, { signal: turn.signal });
    const dialog = () => document.querySelector('[role="dialog"]');
    expect(await until(() => dialog() !== null)).toBe(true);
    expect(dialog()?.textContent).toContain("npx -y @modelcontextprotocol/server-filesystem /work/p");
    turn.abort();
    expect(await until(() => dialog() === null)).toBe(true);
    expect(plugins.consents.current).toBeNull();
    const result = await answer;
    expect(result.isError).toBe(true);
    // a late click has nothing left to answer
    plugins.consents.answer(true);
    await new Promise((r) => setTimeout(r, 10));
    expect(calls).toEqual([]);
    expect(plugins.connectionsFor("acc").isRunning("filesystem")).toBe(false);
  });

  it.each([
    ["cancelled before it was asked", true, 0],
    ["cancelled while the yes was on its way", false, 1],
  ])("%s: nothing starts", async (_name, early, asks) => {
    const calls: string[] = [];
    const registry = new ToolRegistry();
    const turn = new AbortController();
    let asked = 0;
    const connections = new PluginConnections(fakeBridge(calls), registry, async () => {
      asked += 1;
      turn.abort();
      return true;
    });
    if (early) turn.abort();
    await expect(connections.start(npxServer, { signal: turn.signal })).rejects.toMatchObject({ name: "AbortError" });
    expect(asked).toBe(asks);
    expect(calls).toEqual([]);
    expect(registry.size()).toBe(0);
    expect(connections.status("github")?.status).not.toBe("running");
  });
});
