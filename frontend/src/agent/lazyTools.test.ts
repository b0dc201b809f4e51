// Plugin tools on demand in the own loop: what a step offers, what tools_load finds and answers,
// and that a loaded tool is offered from the next step on.
import { describe, expect, it } from "vitest";
import { activityLines } from "../model/activityText";
import { LoadedToolSets, TOOLS_LOAD_DEFINITION, type LazyToolsReport } from "./lazyTools";
import type { ModelStreamEvent } from "./modelPort";
import { ownLoop } from "./ownLoop";
import { scriptedPort, type Script } from "./scriptedPortForTests";
import { externalToolName, ToolRegistry, type ToolDefinition } from "./toolRegistry";

const BINDING = { generation: 1, configDigest: "d" };

function registry(extra: Array<[string, ToolDefinition[]]> = []) {
  const r = new ToolRegistry();
  r.register("velquin-project", [{ name: "project_read_file", inputSchema: { type: "object", properties: { path: { type: "string" } } } }]);
  r.register("velquin-plugins", [{ name: "plugins_list" }, TOOLS_LOAD_DEFINITION]);
  r.register("github", [
    { name: "create_issue", description: "Create an issue in a repository\nsecond line", inputSchema: { type: "object", properties: { title: { type: "string" } } } },
    { name: "list_pulls", description: "List pull requests" },
    { name: "pinned_tool", pinned: true },
  ], { external: true, binding: BINDING });
  r.register("notion", [{ name: "search_pages", description: "Search pages of the workspace" }], { external: true, binding: BINDING });
  for (const [server, tools] of extra) r.register(server, tools, { external: true, binding: BINDING });
  r.setServerDescriber((id) => (id === "github" ? "Репозитории и задачи GitHub" : undefined), (id) => (id === "github" ? "Начни с list_pulls." : undefined));
  return r;
}

const gh = (name: string) => externalToolName("github", name);
const many = (n: number, size = 0) => Array.from({ length: n }, (_, i) => ({ name: "t" + i, description: "x".repeat(size) }));

describe("lazy tool offer", () => {
  it("offers built-in and pinned tools, the loader listing every plugin, then loaded tools newest first", () => {
    const r = registry();
    const loaded = new Set([gh("list_pulls"), gh("create_issue")]);
    let report: LazyToolsReport | undefined;
    const tools = r.providerTools(0, (x) => (report = x as LazyToolsReport), loaded);
    expect(tools.map((t) => t.function.name)).toEqual(["project_read_file", "plugins_list", gh("pinned_tool"), "tools_load", gh("create_issue"), gh("list_pulls")]);
    const description = tools.find((t) => t.function.name === "tools_load")!.function.description;
    expect(description).toContain("Загружает инструменты подключённых плагинов. Их схемы не отправляются заранее, чтобы не тратить контекст: вызови tools_load, и со следующего шага загруженные станут доступны — то");
    expect(description.split("\n").slice(-3)).toEqual([
      "Плагины и их инструменты:",
      "- github — Репозитории и задачи GitHub (3): create_issue, list_pulls, pinned_tool",
      "- notion (1): search_pages",
    ]);
    expect(report).toMatchObject({ lazy: true, evicted: [], deferred: [externalToolName("notion", "search_pages")], dropped: [], trimmed: [] });
  });

  it("evicts loaded tools that vanished or no longer fit, keeping the newest", () => {
    const r = registry([["big", [{ name: "huge", description: "z".repeat(6000) }]]]);
    const loaded = new Set(["mcp_gone_tool_0000000000000000", externalToolName("big", "huge"), gh("create_issue")]);
    const base = r.providerTools(0, undefined, new Set()).length;
    let report: LazyToolsReport | undefined;
    const budget = Math.ceil(JSON.stringify(r.providerTools(0, undefined, new Set([gh("create_issue")]))).length / 3) + 10;
    const tools = r.providerTools(budget, (x) => (report = x as LazyToolsReport), loaded);
    expect(tools.length).toBe(base + 1);
    expect(tools.at(-1)?.function.name).toBe(gh("create_issue"));
    expect(report?.evicted.sort()).toEqual([externalToolName("big", "huge"), "mcp_gone_tool_0000000000000000"].sort());
    expect([...loaded]).toEqual([gh("create_issue")]);
  });

  it("lists at most 120 names of a server and points to query for the rest", () => {
    const r = registry([["wide", many(125)]]);
    const description = r.providerTools(0, undefined, new Set()).find((t) => t.function.name === "tools_load")!.function.description;
    const line = description.split("\n").find((l) => l.startsWith("- wide"))!;
    expect(line.endsWith("t118, t119, … ещё 5 (ищи через query)")).toBe(true);
  });
});

describe("finding tools to load", () => {
  const names = (r: ToolRegistry, request: Record<string, unknown>) => {
    const answer = r.findForLoad(request);
    return { loaded: answer.loaded.map((e) => e.mcpName), notes: answer.notes };
  };

  it.each([
    ["exact operation and safe names, any case, as text", { tools: "CREATE_ISSUE, " + externalToolName("notion", "search_pages") }, ["create_issue", "search_pages"], []],
    ["a name that is a server loads that server", { tools: ["notion"] }, ["search_pages"], []],
    ["an unknown name and a built-in tool", { tools: ["nope", "project_read_file"] }, [], ["Инструмента «nope» нет среди подключённых плагинов.", "Инструмента «project_read_file» нет среди подключённых плагинов."]],
    ["a server by part of its id", { server: "hub" }, ["create_issue", "list_pulls", "pinned_tool"], []],
    ["a missing server", { server: "jira" }, [], ["Плагина «jira» нет. Подключены: github, notion."]],
    ["a query: names weigh more than descriptions", { query: "pages search" }, ["search_pages"], []],
    ["a query with no match", { query: "погода" }, [], ["По запросу «погода» ничего не нашлось — выбери имена из списка в описании tools_load."]],
  ])("%s", (_name, request, loaded, notes) => {
    expect(names(registry(), request)).toEqual({ loaded, notes });
  });

  it("loads a large server partly: the first 40 without a core set, the core set of a design server", () => {
    const r = registry([
      ["bulk", many(50, 500)],
      ["design", [...many(30, 900), { name: "get_selection" }, { name: "render" }]],
    ]);
    const bulk = names(r, { server: "bulk" });
    expect(bulk.loaded).toHaveLength(40);
    expect(bulk.notes).toEqual(["У bulk 50 инструментов, загружены первые 40; остальные — по именам."]);
    const design = names(r, { server: "design" });
    expect(design.loaded).toEqual(["get_selection", "render"]);
    expect(design.notes[0]).toMatch(/^У design 32 инструментов — загружен основной набор \(2\)\. Остальные загружай по именам: t0, t1, .*t29\.$/);
  });

  it("names no connected plugin when there is none", () => {
    const r = new ToolRegistry();
    expect(r.findForLoad({ server: "x" }).notes).toEqual(["Плагина «x» нет. Подключены: ни одного."]);
  });
});

async function drive(script: Script, loaded: Set<string> | undefined) {
  const { port, requests } = scriptedPort(script);
  const calls: unknown[][] = [];
  let text = "";
  for await (const chunk of ownLoop(
    {
      model: "m",
      provider: "api",
      cloudContinuation: false,
      messages: [{ role: "user", content: "заведи задачу" }],
      toolRegistry: registry(),
      ...(loaded ? { lazyTools: loaded } : {}),
      callTool: async (...args) => {
        calls.push(args.slice(0, 3));
        return { content: [{ type: "text", text: "issue #7" }] };
      },
    },
    port,
    new AbortController().signal,
  )) {
    text += chunk;
  }
  const offered = requests.map((r) => r.tools.map((t) => t.function.name));
  const toolMessages = requests.map((r) => r.messages.at(-1)).filter((m) => m?.role === "tool").map((m) => m?.content);
  return { text, offered, toolMessages, calls };
}

const call = (name: string, args: Record<string, unknown>): ModelStreamEvent[] => [
  { type: "toolCall", index: 0, id: "c", name, arguments: JSON.stringify(args) },
  { type: "finish", reason: "tool_calls" },
];
const done: ModelStreamEvent[] = [{ type: "text", text: "Готово" }, { type: "finish", reason: "stop" }];

describe("own loop in lazy mode", () => {
  it("loads with tools_load, answers locally and offers the loaded tool from the next step", async () => {
    const loaded = new LoadedToolSets().for("chat-1");
    const { text, offered, toolMessages, calls } = await drive((_r, step) => [call("tools_load", { tools: ["create_issue"] }), call(gh("create_issue"), { title: "Баг" }), done][step - 1], loaded);
    expect(offered[0]).toContain("tools_load");
    expect(offered[0]).not.toContain(gh("create_issue"));
    expect(offered[1]).toContain(gh("create_issue"));
    expect(toolMessages[0]).toBe("Загружено 1. Со следующего шага вызывай их напрямую:\n- " + gh("create_issue") + " — Create an issue in a repository\nНачни с list_pulls.");
    expect(toolMessages[1]).toBe("issue #7");
    // the loader is answered here; only the plugin's own tool reaches the executor
    expect(calls).toEqual([["github", "create_issue", { title: "Баг" }]]);
    expect(activityLines(text).map((l) => [l.command, l.status])).toEqual([["tools_load", "completed"], ["create_issue", "completed"]]);
    expect([...loaded]).toEqual([gh("create_issue")]);
  });

  it.each([
    ["nothing found", { query: "погода" }, "Ничего не загружено.\nПо запросу «погода» ничего не нашлось — выбери имена из списка в описании tools_load."],
  ])("answers a load of %s", async (_name, args, answer) => {
    const { toolMessages } = await drive((_r, step) => [call("tools_load", args), done][step - 1], new Set());
    expect(toolMessages).toEqual([answer]);
  });

  it("a call of a plugin tool not yet offered loads it instead of running it", async () => {
    const loaded = new Set<string>();
    const { toolMessages, calls, offered } = await drive((_r, step) => [call(gh("list_pulls"), {}), done][step - 1], loaded);
    expect(calls).toEqual([]);
    expect(toolMessages[0]).toBe("Инструмент " + gh("list_pulls") + " ещё не был загружен — теперь загружен. Со следующего шага вызови его снова, сверив аргументы с его схемой.");
    expect(offered[1]).toContain(gh("list_pulls"));
  });

  it("without lazy loading offers every plugin tool, no loader, and refuses a load", async () => {
    const { offered, toolMessages } = await drive((_r, step) => [call("tools_load", { query: "x" }), done][step - 1], undefined);
    expect(offered[0]).toContain(gh("create_issue"));
    expect(offered[0]).not.toContain("tools_load");
    expect(toolMessages[0]).toBe("Загрузка инструментов недоступна для этой модели.");
  });

  it("keeps one loaded set per chat, and one for chats without an id", () => {
    const sets = new LoadedToolSets();
    sets.for("a").add("x");
    expect([...sets.for("a")]).toEqual(["x"]);
    expect(sets.for("b").size).toBe(0);
    expect(sets.for(null)).toBe(sets.for(""));
  });
});
