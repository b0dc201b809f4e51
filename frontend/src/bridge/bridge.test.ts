import { beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge, type Member, type MemberName } from "./bridge";
import { PLAIN_MEMBERS } from "./table";
import { setCurrentSecretAccount } from "./secretAccount";
import { readLocalSites, recordLocalSite, resolveLocalSiteUrl } from "./localSites";

function fakeHost(answer: (cmd: string, args: unknown) => unknown = () => null) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, (e: { event: string; payload: unknown }) => void>();
  const unlisten = vi.fn(async () => undefined);
  return {
    calls,
    listeners,
    unlisten,
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args: args ?? {} });
      return answer(cmd, args);
    }),
    listen: vi.fn(async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      listeners.set(event, handler);
      return unlisten;
    }),
  };
}

beforeEach(() => {
  localStorage.clear();
  setCurrentSecretAccount(null);
});

describe("member table", () => {
  it("has 206 command members over distinct commands, the kernel request sent as the page goes away, the tool-call routine and 14 event members", () => {
    const bridge = createBridge(fakeHost());
    const names = Object.keys(bridge);
    expect(names).toHaveLength(222);
    expect(names.filter((n) => /^on[A-Z]/.test(n))).toHaveLength(14);
    expect(new Set(PLAIN_MEMBERS.map(([, c]) => c)).size).toBe(PLAIN_MEMBERS.length);
  });

  it("keeps a bridge that is already installed", () => {
    const first = fakeHost();
    installBridge(first);
    const installed = window.velquinDesktop;
    installBridge(fakeHost());
    expect(window.velquinDesktop).toBe(installed);
    delete window.velquinDesktop;
  });
});

describe("argument shaping", () => {
  const cases: Array<[MemberName, unknown[], string, Record<string, unknown>]> = [
    ["setMode", ["workspace"], "window_set_mode", { mode: "workspace" }],
    ["projectReadFile", ["/p", "a.ts"], "project_read_file", { path: "/p", relative: "a.ts", startLine: null, lineCount: null }],
    ["projectReadFile", ["/p", "a.ts", { start: 3, count: 9 }], "project_read_file", { path: "/p", relative: "a.ts", startLine: 3, lineCount: 9 }],
    ["projectGitLog", ["/p"], "project_git_log", { path: "/p", limit: null }],
    ["projectEditFile", ["/p", "f", "a", "b", 1], "project_edit_file", { path: "/p", relative: "f", oldText: "a", newText: "b", replaceAll: true }],
    ["projectRunCommand", ["/p", "ls"], "project_run_command", { path: "/p", command: "ls", timeoutSecs: null, permit: null, commandId: null }],
    ["skillCreate", [{ name: "n", description: "d", body: "b" }], "skill_create", { name: "n", description: "d", body: "b", scope: "personal", projectPath: null, replace: false }],
    ["skillsList", [], "skills_list", { projectPath: null }],
    ["skillInstallGithub", ["o/r", "project", "/p", "yes"], "skill_install_github", { source: "o/r", scope: "project", projectPath: "/p", replace: true }],
    ["discoverExternalModels", [], "models_discover_external", { known: [] }],
    ["prepareModelImport", [{ path: "/m", name: "x", needsLink: 0 }, ""], "models_prepare_import", { path: "/m", name: "x", needsLink: false, modelsDir: null }],
    ["diagnoseRuntime", [{ a: 1 }], "runtime_manager_diagnose", { payload: { a: 1 }, modelId: null, cpuOnly: false, performance: false, contextSize: null }],
    ["memorySearch", ["acc", "q"], "memory_search", { account: "acc", query: "q", kinds: null, exclude: null, limit: 8 }],
    ["flowHttpRequest", [{ method: "GET", url: "https://x" }], "flow_http_request", { methodName: "GET", url: "https://x", headers: null, body: null, timeoutSecs: null, followRedirects: null }],
    ["mcpStartServer", [{ id: "s", command: "node" }], "mcp_start_server", { id: "s", command: "node", args: [], env: null, cwd: null, framing: null, timeoutMs: null, secretEnv: null }],
    ["mcpLaunchConsent", [{ id: "s", command: "node", secretEnv: ["K"] }], "mcp_launch_consent", { command: "node", args: [], env: null, cwd: null, secretEnv: ["K"] }],
    ["mcpListTools", ["s"], "mcp_list_tools", { id: "s", binding: null }],
    ["webSearch", ["q"], "web_search", { query: "q", limit: null, language: null, browser: null }],
    ["browserOpen", ["b1", "https://x", { x: 1, y: 2, width: 3, height: 4 }], "browser_open", { id: "b1", url: "https://x", x: 1, y: 2, width: 3, height: 4, initScript: null, userAgent: null }],
    ["browserSetBounds", ["b1", { x: 1, y: 2, width: 3, height: 4 }, true], "browser_set_bounds", { id: "b1", x: 1, y: 2, width: 3, height: 4, visible: true }],
    ["codexNewThread", ["m"], "codex_new_thread", { model: "m", sandbox: null, approvalPolicy: null, cwd: null, networkAccess: false, questionTool: null }],
    ["codexSendTurn", ["t", "hi", "m", { cwd: "/p" }], "codex_send_turn", { threadId: "t", text: "hi", model: "m", sandbox: null, approvalPolicy: null, cwd: "/p", networkAccess: false, effort: null }],
    ["codexMcpReply", ["r"], "codex_mcp_reply", { requestId: "r", result: null, error: null }],
    ["gigaProxyUrl", [], "giga_proxy_url", { upstream: null, scope: null }],
    ["setSecretAccount", [], "secure_store_account", { account: null }],
    ["designEditorSession", [], "design_editor_session", { token: null }],
    ["diagnosticsReportLogs", ["run"], "diagnostics_report_logs", { runId: "run", sinceMs: null, untilMs: null }],
    ["chatStoreWrite", ["acc", "chat-1", []], "chat_store_write", { account: "acc", chatId: "chat-1", messages: [], expectedRevision: null }],
    ["chatStoreWrite", ["acc", "chat-1", [], 7], "chat_store_write", { account: "acc", chatId: "chat-1", messages: [], expectedRevision: 7 }],
    ["chatStoreRead", ["acc", "chat-1", true], "chat_store_read", { account: "acc", chatId: "chat-1", withRevision: true }],
    ["minimize", [], "window_minimize", {}],
  ];
  it.each(cases)("%s(%j) sends %s %j", async (name, params, cmd, args) => {
    const host = fakeHost();
    await (createBridge(host)[name] as Member)(...params);
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  it("sends a kernel request as the page goes away so that it outlives the page", async () => {
    const host = fakeHost();
    await (createBridge(host).agentKernelRequestLeaving as Member)({ command: "Release" });
    expect(host.invoke).toHaveBeenCalledWith("agent_kernel_request", { payload: { command: "Release" } }, { keepalive: true });
  });

  it("adds the current secret account to secure-store calls", async () => {
    const host = fakeHost();
    const bridge = createBridge(host);
    setCurrentSecretAccount("acc-7");
    await bridge.getSecret("k");
    await bridge.setSecret("k", "v");
    await bridge.deleteSecret("k");
    expect(host.calls).toEqual([
      { cmd: "secure_store_get", args: { key: "k", account: "acc-7" } },
      { cmd: "secure_store_set", args: { payload: { key: "k", value: "v", account: "acc-7" } } },
      { cmd: "secure_store_delete", args: { key: "k", account: "acc-7" } },
    ]);
  });

  it("passes rejections through untouched", async () => {
    const host = fakeHost();
    host.invoke.mockRejectedValueOnce("not_built: команда x");
    await expect(createBridge(host).openLogs()).rejects.toBe("not_built: команда x");
  });
});

describe("event members", () => {
  it("hands payloads to handlers in each form", async () => {
    const host = fakeHost();
    const bridge = createBridge(host);
    const tab = vi.fn();
    const un = bridge.onTabCommand(tab);
    await Promise.resolve();
    host.listeners.get("desktop:tab-command")?.({ event: "desktop:tab-command", payload: undefined });
    expect(tab).toHaveBeenCalledWith("");
    un();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.unlisten).toHaveBeenCalled();

    const output = vi.fn();
    const pending = bridge.onTerminalOutput(output);
    expect(await pending).toBe(host.unlisten);
    host.listeners.get("terminal-output")?.({ event: "terminal-output", payload: { id: "t", data: "x" } });
    expect(output).toHaveBeenCalledWith({ id: "t", data: "x" });

    const codex = bridge.onCodexEvent(() => undefined);
    await expect(codex.ready).resolves.toBeUndefined();
  });

  it("swallows a failed subscription in the function form", async () => {
    const host = fakeHost();
    host.listen.mockRejectedValueOnce(new Error("no"));
    const un = createBridge(host).onOpenSettings(() => undefined);
    expect(() => un()).not.toThrow();
  });
});

describe("mcpCallTool", () => {
  const binding = { generation: 1, configDigest: "d" };

  it("refuses a binding without its digest before sending anything", async () => {
    const host = fakeHost();
    await expect(createBridge(host).mcpCallTool("s", "t", {}, { connectionBinding: { generation: 1 } })).rejects.toMatchObject({
      code: "mcp_binding_missing",
      noEffect: true,
    });
    expect(host.calls).toEqual([]);
  });

  it("refuses an aborted signal", async () => {
    const host = fakeHost();
    const ac = new AbortController();
    ac.abort();
    await expect(
      createBridge(host).mcpCallTool("s", "t", {}, { signal: ac.signal, connectionBinding: binding }),
    ).rejects.toMatchObject({ code: "mcp_cancelled", name: "AbortError", message: "Операция отменена до отправки." });
    expect(host.calls).toEqual([]);
  });

  it("builds the context and sends no cancel after the call finished", async () => {
    const host = fakeHost(() => ({ ok: 1 }));
    const ac = new AbortController();
    const result = await createBridge(host).mcpCallTool("s", "t", undefined, { signal: ac.signal, connectionBinding: binding, chatId: "c" });
    ac.abort();
    expect(result).toEqual({ ok: 1 });
    expect(host.calls).toHaveLength(1);
    const { args } = host.calls[0];
    expect(args.arguments).toEqual({});
    const context = args.context as Record<string, unknown>;
    expect(context).toMatchObject({ scope: { accountId: "interactive", workspaceId: "interactive" }, chatId: "c", connectionBinding: binding });
    expect(context.runId).toBe(context.operationId);
    expect("timeoutMs" in context).toBe(false);
  });

  it("cancels a call in flight and keeps the fields of the core's error", async () => {
    let reject: (v: unknown) => void = () => undefined;
    const host = fakeHost((cmd) => (cmd === "mcp_call_tool" ? new Promise((_, r) => (reject = r)) : null));
    const ac = new AbortController();
    const call = createBridge(host).mcpCallTool("s", "t", {}, { signal: ac.signal, connectionBinding: binding, timeoutMs: 5 });
    await Promise.resolve();
    ac.abort();
    reject({ code: "mcp_timeout", message: "slow", name: "TimeoutError", noEffect: false });
    await expect(call).rejects.toMatchObject({ code: "mcp_timeout", message: "slow", noEffect: false });
    expect(host.calls.map((c) => c.cmd)).toEqual(["mcp_call_tool", "mcp_cancel_request"]);
  });
});

describe("local-site map", () => {
  const url = (token: string, rest = "") => `http://127.0.0.1:4000/${token}${rest}`;
  const token = (i: number) => i.toString(16).padStart(32, "0");

  it("keeps 60 sites, newest first, one per token and root", () => {
    for (let i = 1; i <= 61; i++) recordLocalSite(`/site/${i}`, url(token(i), "/"));
    const sites = readLocalSites();
    expect(sites).toHaveLength(60);
    expect(sites[0]).toEqual({ token: token(61), root: "/site/61" });
    expect(sites.some((s) => s.root === "/site/1")).toBe(false);
    recordLocalSite("file:///site/5/", url(token(99), "/"));
    expect(readLocalSites().filter((s) => s.root === "/site/5")).toEqual([{ token: token(99), root: "/site/5" }]);
  });

  it("cuts the relative path from the root and asks again after a restart", async () => {
    recordLocalSite("/www/docs/index.html", url("A".repeat(32), "/docs/index.html"));
    expect(readLocalSites()[0]).toEqual({ token: "a".repeat(32), root: "/www" });
    const fresh = vi.fn(async () => url("b".repeat(32), "/docs/index.html"));
    expect(await resolveLocalSiteUrl(url("a".repeat(32), "/docs/index.html#top"), fresh)).toBe(url("b".repeat(32), "/docs/index.html#top"));
    expect(fresh).toHaveBeenCalledWith("/www/docs/index.html");
    expect(await resolveLocalSiteUrl(url("c".repeat(32), "/x"), fresh)).toBe(url("c".repeat(32), "/x"));
  });

  it("reads a corrupt map as empty", () => {
    localStorage.setItem("velquin.localSites", "{");
    expect(readLocalSites()).toEqual([]);
  });
});
