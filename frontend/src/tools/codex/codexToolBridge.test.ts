import { describe, expect, it } from "vitest";
import { CodexToolBridge, NO_CHAT, answerCodexMcpRequest, type CodexMcpBridge, type CodexToolGroup, type CodexToolSource } from "./codexToolBridge";
import type { ToolEntry } from "../../agent/toolRegistry";
import { PROJECT_TOOLS } from "../servers/projectServer";

const schema = (props: Record<string, unknown> = {}) => ({ type: "object", properties: props });
const binding = { generation: 1, configDigest: "d" };

const GROUPS: CodexToolGroup[] = [
  { serverId: "velquin-project", tools: PROJECT_TOOLS },
  {
    serverId: "velquin-plugins",
    tools: [
      { name: "tools_load", description: "load", inputSchema: schema() },
      { name: "plugins_list", description: "list", inputSchema: schema() },
    ],
  },
  { serverId: "velquin-notes", tools: [{ name: "notes_open", description: "Открыть заметку", inputSchema: schema({ id: { type: "string" } }), annotations: { readOnlyHint: true } }] },
  { serverId: "velquin-draw", tools: [{ name: "draw_list" }] },
  { serverId: "velquin-web", tools: [{ name: "web_search", description: "search", inputSchema: schema({ query: { type: "string" } }) }] },
  {
    serverId: "figma",
    tools: [
      { name: "get_node", description: "Узел макета\nподробно", inputSchema: schema({ id: { type: "string" } }), connectionBinding: binding },
      { name: "export_image", description: "Экспорт", inputSchema: schema(), connectionBinding: binding },
    ],
  },
];

// The chat's executor stand-in: records what ran and answers with what the test gives.
function source(answer: (entry: ToolEntry, args: Record<string, unknown>) => unknown = () => ({ content: [{ type: "text", text: "ok" }] }), groups = GROUPS) {
  const calls: Array<[string, string, Record<string, unknown>]> = [];
  const s: CodexToolSource = {
    groups: () => groups,
    call: async (entry, args) => {
      calls.push([entry.serverId, entry.mcpName, args]);
      return answer(entry, args);
    },
  };
  return { s, calls };
}

const list = async (src: CodexToolSource | null) => {
  const a = await answerCodexMcpRequest({ requestId: 1, method: "tools/list" }, src);
  return (a.result?.tools as Array<Record<string, unknown>>) ?? [];
};
const call = (src: CodexToolSource | null, name: string, args: unknown = {}) => answerCodexMcpRequest({ requestId: 2, method: "tools/call", params: { name, arguments: args } }, src);
const text = (a: { result?: Record<string, unknown> }) => (a.result?.content as Array<{ text: string }>)[0].text;

describe("Codex tools/list", () => {
  it("offers the application's tools without project tools or the plugins' own tools_load, and the two plugin tools", async () => {
    const tools = await list(source().s);
    const names = tools.map((t) => t.name);
    expect(names).toEqual(["plugins_list", "notes_open", "draw_list", "web_search", "tools_load", "plugin_call"]);
    expect(names).not.toContain("project_write_file");
    expect(tools.find((t) => t.name === "notes_open")).toEqual({ name: "notes_open", description: "Открыть заметку", inputSchema: schema({ id: { type: "string" } }), annotations: { readOnlyHint: true } });
    // a tool without description or schema is named by its operation and takes an empty object
    expect(tools.find((t) => t.name === "draw_list")).toMatchObject({ description: "draw_list", inputSchema: { type: "object", properties: {} } });
    expect(tools.find((t) => t.name === "plugin_call")?.inputSchema).toMatchObject({ required: ["tool"] });
  });

  it("without an open chat lists only the two plugin tools", async () => {
    expect((await list(null)).map((t) => t.name)).toEqual(["tools_load", "plugin_call"]);
  });
});

describe("Codex tools/call", () => {
  it("runs a listed tool through the chat's executor and keeps only text and images", async () => {
    const { s, calls } = source(() => ({
      content: [
        { type: "text", text: "Заметка" },
        { type: "image", data: "AAAA", mimeType: "image/png" },
        { type: "resource", resource: { uri: "file:///secret" } },
      ],
      structuredContent: { x: 1 },
      change: { path: "a" },
    }));
    const a = await call(s, "notes_open", { id: "n1" });
    expect(calls).toEqual([["velquin-notes", "notes_open", { id: "n1" }]]);
    expect(a.result).toEqual({ content: [{ type: "text", text: "Заметка" }, { type: "image", data: "AAAA", mimeType: "image/png" }], isError: false });
  });

  it("runs a plugin's tool through plugin_call by its listed or operation name", async () => {
    const { s, calls } = source();
    await call(s, "plugin_call", { tool: "get_node", arguments: { id: "1:2" } });
    expect(calls).toEqual([["figma", "get_node", { id: "1:2" }]]);
  });

  it.each([
    ["a project tool", "project_write_file", {}, "Нет инструмента «project_write_file»."],
    ["an unknown tool", "rm_rf", {}, "Нет инструмента «rm_rf»."],
    ["a plugin tool called directly", "get_node", {}, "Нет инструмента «get_node»."],
    ["plugin_call for an application tool", "plugin_call", { tool: "notes_open" }, "Нет инструмента плагина «notes_open». Найди его через tools_load."],
    ["plugin_call for a project tool", "plugin_call", { tool: "project_write_file" }, "Нет инструмента плагина «project_write_file». Найди его через tools_load."],
    ["plugin_call for a missing tool", "plugin_call", { tool: "nope" }, "Нет инструмента плагина «nope». Найди его через tools_load."],
  ])("refuses %s", async (_name, name, args, message) => {
    const { s, calls } = source();
    const a = await call(s, name, args);
    expect(a.result).toEqual({ content: [{ type: "text", text: message }], isError: true });
    expect(calls).toEqual([]);
  });

  it.each([
    ["an empty success", { content: [] }, "Готово.", false],
    ["an empty failure", { content: [], isError: true }, "Ошибка.", true],
    ["nothing at all", undefined, "Готово.", false],
    ["only content Codex cannot take", { content: [{ type: "resource" }], isError: true }, "Ошибка.", true],
  ])("answers %s with a short word", async (_name, value, word, isError) => {
    const a = await call(source(() => value).s, "web_search", { query: "x" });
    expect(a.result).toEqual({ content: [{ type: "text", text: word }], isError });
  });

  it("a failing tool becomes an error result, not a lost request", async () => {
    const a = await call(
      source(() => {
        throw new Error("сбой сети");
      }).s,
      "web_search",
    );
    expect(a.result).toEqual({ content: [{ type: "text", text: "сбой сети" }], isError: true });
  });

  it("without an open chat says so", async () => {
    expect(text(await call(null, "notes_open"))).toBe(NO_CHAT);
  });

  it("answers another method with an error", async () => {
    expect(await answerCodexMcpRequest({ requestId: 3, method: "resources/list" }, source().s)).toEqual({ error: "Неизвестный метод resources/list" });
  });
});

describe("tools_load for Codex", () => {
  it.each([
    ["everything", {}, ["get_node", "export_image"]],
    ["a server", { server: "figma" }, ["get_node", "export_image"]],
    ["names", { tools: "export_image" }, ["export_image"]],
    ["names as a list", { tools: ["GET_NODE"] }, ["get_node"]],
    ["a query", { query: "экспорт" }, ["export_image"]],
    ["an unknown server", { server: "nope" }, []],
  ])("finds the plugins' tools by %s with their schemas and the plugin_call hint", async (_name, args, found) => {
    const { s, calls } = source();
    const t = text(await call(s, "tools_load", args));
    for (const op of ["get_node", "export_image"]) expect(t.includes(`_${op}_`)).toBe(found.includes(op));
    if (found.length) {
      expect(t).toContain("plugin_call");
      expect(t).toContain('"properties"');
      expect(t).not.toContain("notes_open");
    } else expect(t).toBe("Подходящих инструментов плагинов не найдено.");
    expect(calls).toEqual([]);
  });

  it("the name it shows is the one plugin_call takes", async () => {
    const { s, calls } = source();
    const name = /- (\S+) \(плагин «figma»\) — Экспорт/.exec(text(await call(s, "tools_load", { tools: "export_image" })))?.[1];
    await call(s, "plugin_call", { tool: name });
    expect(calls).toEqual([["figma", "export_image", {}]]);
  });
});

describe("the Codex tool bridge", () => {
  function fakeCore() {
    let handler: ((p: unknown) => void) | null = null;
    const replies: unknown[][] = [];
    const bridge: CodexMcpBridge = {
      onCodexMcpRequest: async (h) => {
        handler = h;
        return () => (handler = null);
      },
      codexMcpReply: async (...args) => {
        replies.push(args);
        return true;
      },
    };
    return { bridge, replies, send: (p: unknown) => handler?.(p) };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("answers through codex_mcp_reply with the lending chat's tools, and says no chat is open once it left", async () => {
    const core = fakeCore();
    const b = new CodexToolBridge();
    b.install(core.bridge);
    b.install(core.bridge);
    await settle();
    const giveBack = b.lend(source().s);
    core.send({ requestId: 5, method: "tools/call", params: { name: "notes_open", arguments: {} } });
    await settle();
    giveBack();
    core.send({ requestId: 6, method: "tools/call", params: { name: "notes_open", arguments: {} } });
    core.send({ requestId: 7, method: "ping" });
    await settle();
    expect(core.replies).toEqual([
      [5, { content: [{ type: "text", text: "ok" }], isError: false }, null],
      [6, { content: [{ type: "text", text: NO_CHAT }], isError: true }, null],
      [7, null, "Неизвестный метод ping"],
    ]);
  });

  it("a chat that left does not take away the tools of the chat that came after it", async () => {
    const b = new CodexToolBridge();
    const first = b.lend(source().s);
    const second = source();
    b.lend(second.s);
    first();
    const core = fakeCore();
    await b.answer(core.bridge, { requestId: 1, method: "tools/call", params: { name: "notes_open" } });
    expect(second.calls).toHaveLength(1);
  });
});
