import { describe, expect, it } from "vitest";
import { AgentError } from "./agentError";
import { checkToolCalls } from "./toolCalls";
import { externalToolName, fnv1a64, safeToolName, tokenSizeOfLengths, tokenSizeOfTools, ToolRegistry } from "./toolRegistry";
import { admitSchema } from "./toolSchemas";

describe("safe names", () => {
  it.each([
    ["project_read_file", "project_read_file"],
    ["read file!!now", "read_file_now"],
    ["__a..b__", "a_b"],
    ["", "tool"],
    ["???", "tool"],
    ["x".repeat(70) + "_tail", ("x".repeat(70) + "_tail").slice(-64)],
    ["файл", "tool"],
  ])("in-app %j -> %j", (name, expected) => {
    expect(safeToolName(name)).toBe(expected);
  });

  it("hashes with 64-bit FNV-1a", () => {
    expect(fnv1a64("")).toBe("cbf29ce484222325");
    expect(fnv1a64("a")).toBe("af63dc4c8601ec8c");
  });

  it("keeps two servers' equal tool names apart", () => {
    const a = externalToolName("github", "search");
    const b = externalToolName("gitlab", "search");
    expect(a).not.toBe(b);
    expect(a).toMatch(/^mcp_github_search_[0-9a-f]{16}$/);
    expect(externalToolName("a-very-long-server-id", "x".repeat(40)).length).toBeLessThanOrEqual(64);
  });
});

describe("registry", () => {
  it("fails a registration whose safe name another source uses, and keeps the catalogue", () => {
    const registry = new ToolRegistry();
    registry.register("velquin-project", [{ name: "project_read_file" }]);
    expect(() => registry.register("velquin-web", [{ name: "project read file" }])).toThrow(AgentError);
    expect(registry.list().map((e) => e.safeName)).toEqual(["project_read_file"]);
    registry.register("github", [{ name: "project_read_file" }], { external: true });
    expect(registry.size()).toBe(2);
  });

  // at once as one by one: a later entry of a source takes the earlier's place at the end, and a
  // safe name two sources share fails the whole set
  it.each<[string, string[][], string[] | null]>([
    ["distinct sources", [["a", "s1"], ["b", "s2"], ["c", "s3"]], ["a", "b", "c"]],
    ["a source given again", [["a", "s1"], ["b", "s2"], ["c", "s1"]], ["b", "c"]],
    ["a safe name two sources share", [["a", "s1"], ["a", "s2"]], null],
  ])("takes a frozen set with %s as registering it one entry at a time would", (_case, given, expected) => {
    const entry = ([safeName, source]: string[]) => ({ serverId: "kernel", mcpName: safeName, sourceIdentity: source, safeName, description: "", inputSchema: {}, annotations: null, pinned: false });
    const registry = new ToolRegistry();
    if (expected === null) {
      expect(() => registry.registerFrozen(given.map(entry))).toThrow(AgentError);
      return;
    }
    registry.registerFrozen(given.map(entry));
    const oneByOne = new ToolRegistry();
    for (const e of given) oneByOne.registerFrozen([entry(e)]);
    expect(registry.list()).toEqual(oneByOne.list());
    expect(registry.list().map((e) => e.safeName)).toEqual(expected);
    expect(registry.list().map((e) => e.sourceIdentity)).toEqual(expected.map((name) => given.filter(([n]) => n === name).at(-1)![1]));
  });

  it("replaces a server's tools on registering it again", () => {
    const registry = new ToolRegistry();
    registry.register("velquin-notes", [{ name: "notes_list" }, { name: "notes_read" }]);
    registry.register("velquin-notes", [{ name: "notes_read" }]);
    expect(registry.list().map((e) => e.safeName)).toEqual(["notes_read"]);
  });

  it("excludes tools with refused schemas and lists them in the diagnostics", () => {
    const cyclic: Record<string, unknown> = { type: "object" };
    cyclic.properties = { self: cyclic };
    const registry = new ToolRegistry();
    registry.register("plugin", [
      { name: "good", inputSchema: { type: "object" } },
      { name: "cyclic", inputSchema: cyclic },
      { name: "date", inputSchema: { type: "object", properties: { at: new Date() } } },
    ]);
    expect(registry.list().map((e) => e.mcpName)).toEqual(["good"]);
    expect(registry.diagnostics().map((d) => [d.name, d.code])).toEqual([
      ["cyclic", "tool_schema_error"],
      ["date", "tool_schema_error"],
    ]);
  });

  it("offers built-in servers whole and drops plugins beyond the budget", () => {
    const registry = new ToolRegistry();
    registry.register("velquin-web", [{ name: "web_search", description: "d".repeat(300) }]);
    registry.register("big", [{ name: "x", description: "z".repeat(3000) }, { name: "p", pinned: true }]);
    registry.register("velquin-plugins", [{ name: "tools_load" }]);
    let report;
    const tools = registry.providerTools(200, (r) => (report = r));
    expect(tools.map((t) => t.function.name)).toEqual(["web_search", "p"]);
    expect(report).toMatchObject({ trimmed: ["big"], dropped: [] });
    expect(registry.providerTools().map((t) => t.function.name)).toEqual(["web_search", "x", "p"]);
  });
});

describe("schema admission", () => {
  it.each([
    ["absent", undefined, true],
    ["object", { type: "object", properties: { a: { type: "string" } } }, true],
    ["not an object", [1], false],
    ["infinite number", { type: "object", maximum: Infinity }, false],
    ["too deep", JSON.parse("{".repeat(40).replace(/\{/g, '{"a":') + "1" + "}".repeat(40)), false],
    ["async", { $async: true, type: "object" }, false],
    ["bad type", { type: "text" }, false],
    ["bad pattern", { type: "string", pattern: "(" }, false],
    ["too big", { type: "object", description: "x".repeat(140000) }, false],
    ["too big in two-byte letters", { type: "object", description: "я".repeat(70000) }, false],
    ["large, within the limit", { type: "object", description: "я".repeat(60000) }, true],
  ])("%s, the same on a second registration", (_name, schema, ok) => {
    expect([admitSchema(schema).ok, admitSchema(structuredClone(schema)).ok]).toEqual([ok, ok]);
  });
});

describe("call validation", () => {
  const registry = new ToolRegistry();
  registry.register("velquin-project", [
    {
      name: "project_read_file",
      inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"], additionalProperties: false },
    },
    { name: "project_list_files" },
  ]);
  const context = { registry, offered: new Set(["project_read_file"]), lazy: false };
  const call = (name: string, args: unknown, extra: Record<string, unknown> = {}) => ({
    id: "c1",
    type: "function",
    function: { name, arguments: args },
    ...extra,
  });

  it.each([
    ["valid", call("project_read_file", '{"path":"a.txt"}'), "ok", ""],
    ["object arguments", call("project_read_file", { path: "a" }), "ok", ""],
    ["other type", call("project_read_file", "{}", { type: "code" }), "tool_protocol_error", "Неизвестный тип вызова инструмента."],
    ["not offered", call("project_list_files", "{}"), "tool_not_declared", "Модель вызвала инструмент, недоступный в этом шаге."],
    ["unknown", call("rm_rf", "{}"), "tool_not_declared", "Модель вызвала инструмент, недоступный в этом шаге."],
    ["empty id", call("project_read_file", "{}", { id: "" }), "tool_protocol_error", "Отсутствует или повторяется идентификатор tool-call."],
    ["bad JSON", call("project_read_file", "{path:"), "tool_arguments_malformed", "Аргументы инструмента не являются корректным JSON."],
    ["array", call("project_read_file", "[1]"), "tool_arguments_malformed", "Аргументы инструмента должны быть JSON-объектом."],
    ["missing", call("project_read_file", "{}"), "tool_arguments_invalid", "Неверные аргументы project_read_file: / не соответствует объявленной схеме."],
    ["wrong type", call("project_read_file", '{"path":3}'), "tool_arguments_invalid", "Неверные аргументы project_read_file: /path не соответствует объявленной схеме."],
  ])("%s", (_name, modelCall, expected, message) => {
    const [check] = checkToolCalls([modelCall], context);
    if (expected === "ok") {
      expect(check.kind).toBe("ok");
      return;
    }
    expect(check).toMatchObject({ kind: "error", code: expected, message });
  });

  it("refuses a repeated call id in one answer", () => {
    const checks = checkToolCalls([call("project_read_file", '{"path":"a"}'), call("project_read_file", '{"path":"b"}')], context);
    expect(checks.map((c) => c.kind)).toEqual(["ok", "error"]);
  });

  it("defers a registered tool that was not offered when tools load lazily", () => {
    const [check] = checkToolCalls([call("project_list_files", "{}")], { ...context, lazy: true });
    expect(check.kind).toBe("deferred");
  });
});

describe("executor port", async () => {
  const { callToolThrough } = await import("./executorPort");
  it("finds the entry by server and operation and passes the context on", async () => {
    const registry = new ToolRegistry();
    registry.register("github", [{ name: "search" }], { external: true });
    const seen: unknown[] = [];
    const call = callToolThrough(registry, async (entry, args, options) => seen.push([entry?.safeName, args, options.approvalOnly]));
    const signal = new AbortController().signal;
    await call("github", "search", { q: 1 }, { signal, approvalOnly: true });
    await call("github", "missing", {}, { signal });
    expect(seen).toEqual([
      [registry.list()[0].safeName, { q: 1 }, true],
      [undefined, {}, undefined],
    ]);
  });
});

describe("the tools' size estimate", () => {
  const tool = (name: string, description: string) => ({ type: "function", function: { name, description, parameters: { type: "object", properties: {} } } });
  it.each([
    [[]],
    [[tool("a", "")]],
    [[tool("project_read_file", "Читает файл"), tool("b", "x".repeat(300))]],
    [[tool("a", "«ё»"), tool("b", "\u2028"), tool("c", "🙂"), tool("d", 'say "hi"\n')]],
  ])("is the same from the items' own lengths as from the whole list (%#)", (tools) => {
    expect(tokenSizeOfLengths(tools.map((t) => JSON.stringify(t).length))).toBe(tokenSizeOfTools(tools));
  });
});
