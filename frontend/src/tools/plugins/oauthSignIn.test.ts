import { beforeEach, describe, expect, it } from "vitest";
import { ToolRegistry } from "../../agent/toolRegistry";
import { ADDRESS_NEEDED, NOT_SIGNED_IN, SIGN_IN_NEEDED, connectorRow, readSignInStatus, remoteServerConfig, type SignInStatus } from "./oauthSignIn";
import { PluginConnections, type ConnectionStatus, type McpBridge } from "./pluginConnections";
import { saveServer } from "./serverList";
import { UserPlugins } from "./userPlugins";

const NOW = 1_800_000_000;
const signedIn = (over: Partial<SignInStatus> = {}): SignInStatus => ({ signedIn: true, expiresAt: NOW + 3600, refreshable: true, issuer: "https://as.example", ...over });
const running = (oauth: boolean): ConnectionStatus => ({ status: "running", diagnostics: [], oauth });
const failed = (message: string): ConnectionStatus => ({ status: "error", message });

describe("connector row", () => {
  it.each<[string, ConnectionStatus | undefined, SignInStatus, boolean, string, string[]]>([
    ["never started", undefined, NOT_SIGNED_IN, false, "Не подключён", ["connect"]],
    ["the server asks for a sign-in", failed("MCP: " + SIGN_IN_NEEDED), NOT_SIGNED_IN, false, "Нужно войти в сервис", ["signIn"]],
    ["a sign-in the server refused again", failed(SIGN_IN_NEEDED), signedIn(), false, "Нужно войти в сервис", ["signIn", "signOut"]],
    ["the browser is open", failed(SIGN_IN_NEEDED), NOT_SIGNED_IN, true, "Ждём вход в браузере…", ["cancel"]],
    ["running on the stored sign-in", running(true), signedIn(), false, "Подключён, вход выполнен: инструментов 3", ["signOut"]],
    ["running without one", running(false), NOT_SIGNED_IN, false, "Подключён: инструментов 3", []],
    ["an expired sign-in that renews itself", undefined, signedIn({ expiresAt: NOW - 10 }), false, "Вход выполнен, не подключён", ["connect", "signOut"]],
    ["an expired sign-in without renewal", undefined, signedIn({ expiresAt: NOW - 10, refreshable: false }), false, "Срок входа истёк — войдите снова", ["signIn", "signOut"]],
    ["a sign-in without lifetime", undefined, signedIn({ expiresAt: null, refreshable: false }), false, "Вход выполнен, не подключён", ["connect", "signOut"]],
    ["another failure", failed("MCP: сервер недоступен"), NOT_SIGNED_IN, false, "Ошибка: MCP: сервер недоступен", ["connect"]],
  ])("%s", (_name, connection, signIn, signingIn, text, actions) => {
    expect(connectorRow({ connection, signIn, signingIn, toolCount: 3, nowSeconds: NOW })).toEqual({ text, actions });
  });

  it("reads the core's status, taking anything else for no sign-in", () => {
    expect(readSignInStatus({ signedIn: true, expiresAt: 5, refreshable: true, issuer: "https://as", scope: null })).toEqual({ signedIn: true, expiresAt: 5, refreshable: true, issuer: "https://as" });
    expect(readSignInStatus({ signedIn: true, expiresAt: null })).toEqual({ signedIn: true, expiresAt: null, refreshable: false, issuer: null });
    for (const answer of [null, undefined, "yes", { signedIn: "true" }, { signedIn: false, expiresAt: 5 }]) expect(readSignInStatus(answer)).toEqual(NOT_SIGNED_IN);
  });
});

describe("a remote server added by its address", () => {
  it.each([
    ["https://mcp.example.com/mcp", "", [], { id: "mcp-example-com", url: "https://mcp.example.com/mcp" }],
    ["  https://MCP.Example.com ", "Мой сервис", [], { id: "mcp-example-com", url: "https://mcp.example.com/", name: "Мой сервис" }],
    ["https://mcp.example.com/v2", "", ["mcp-example-com", "mcp-example-com-2"], { id: "mcp-example-com-3" }],
    ["http://127.0.0.1:3000/mcp", "", [], { id: "127-0-0-1", url: "http://127.0.0.1:3000/mcp" }],
    ["http://localhost:8080/mcp", "", [], { id: "localhost" }],
  ])("%s", (address, name, taken, expected) => {
    expect(remoteServerConfig(address, name, new Set(taken))).toMatchObject({ transport: "http", bearer: null, enabled: true, ...expected });
  });

  it.each(["http://mcp.example.com/mcp", "ftp://mcp.example.com", "mcp.example.com", "https://user:pass@mcp.example.com/", "javascript:alert(1)", ""])("refuses %s", (address) => {
    expect(() => remoteServerConfig(address, "", new Set())).toThrow(ADDRESS_NEEDED);
  });
});

describe("connections of servers that sign in", () => {
  beforeEach(() => localStorage.clear());

  const httpBridge = (answers: unknown[], calls: string[]): McpBridge => ({
    mcpStartServer: async () => null,
    mcpStartHttpServer: async (config) => {
      calls.push("start " + (config as { id: string }).id);
      const answer = answers.shift();
      if (answer instanceof Error) throw answer;
      return answer;
    },
    mcpListTools: async () => ({ tools: [{ name: "list_issues" }] }),
    mcpStopServer: async (id) => (calls.push("stop " + id), null),
  });

  it("tells whether the connection carries the stored sign-in", async () => {
    const binding = { generation: 1, configDigest: "d" };
    const connections = new PluginConnections(httpBridge([{ _velquinBinding: binding, _velquinOAuth: true }, { _velquinBinding: binding }], []), new ToolRegistry(), async () => true);
    await connections.start({ id: "linear", transport: "http", url: "https://mcp.linear.example/mcp" });
    expect(connections.status("linear")).toMatchObject({ status: "running", oauth: true });
    await connections.start({ id: "docs", transport: "http", url: "https://docs.example/mcp" });
    expect(connections.status("docs")).toMatchObject({ status: "running", oauth: false });
  });

  it("starts a server again after its sign-in, though its failure held it back before", async () => {
    const calls: string[] = [];
    const answers: unknown[] = [new Error(SIGN_IN_NEEDED), { _velquinBinding: { generation: 2, configDigest: "d" }, _velquinOAuth: true }];
    const plugins = new UserPlugins(() => httpBridge(answers, calls));
    await saveServer("acc", { id: "linear", transport: "http", url: "https://mcp.linear.example/mcp", bearer: null }, {});
    await plugins.accountChanged("acc");
    expect(plugins.connectionsFor("acc").status("linear")).toMatchObject({ status: "error", message: SIGN_IN_NEEDED });
    // the next turn does not try a failed server again by itself
    await plugins.prepareTurn("acc", null);
    expect(calls).toEqual(["start linear"]);
    await plugins.reconnect("acc", "linear");
    expect(calls).toEqual(["start linear", "start linear"]);
    expect(plugins.connectionsFor("acc").status("linear")).toMatchObject({ status: "running", oauth: true });
  });
});
