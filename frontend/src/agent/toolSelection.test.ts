// The per-step tool choice of kernel runs: priorities, the budget, the 8/16 limits, extras beside
// tools_load, evicted loaded tools and what the run allows.
import { describe, expect, it } from "vitest";
import type { KernelTool } from "./kernelRunClient";
import type { RunSnapshot } from "./runProjection";
import { selectStepTools, stepToolBudget } from "./toolSelection";

const tool = (id: string, server = "velquin-project", description = "d"): KernelTool & { server: string } => ({
  id,
  name: id,
  description,
  parameters: { type: "object", properties: { path: { type: "string" } } },
  server,
});
const LOAD = tool("tools_load", "velquin-plugins", "Search and load authorized tools from the frozen run.");
const BASE = [
  LOAD,
  tool("velquin_question", "velquin-agent"),
  tool("velquin_update_plan", "velquin-agent"),
  tool("project_list_files"),
  tool("project_read_file"),
  tool("project_write_file"),
  tool("project_run_command"),
  tool("web_search", "velquin-web"),
  tool("web_fetch", "velquin-web"),
];
const plugin = (n: number) => tool(`mcp_crm_${n}`, "crm", `crm entry ${n}`);

function run(tools: Array<KernelTool & { server: string }>, extra: Partial<RunSnapshot> = {}, text = "привет"): RunSnapshot {
  return {
    id: "run1",
    state: "running",
    request: { text, messages: [], toolRoutes: tools.map((t) => ({ id: t.id, serverId: t.server, name: t.name })) },
    // a profile without defaults of its own, so that each case shows only its own signals
    config: { allowedTools: tools.map((t) => t.id), profile: { id: "general", tools: [] } },
    turns: [],
    evidence: [],
    ...extra,
  } as RunSnapshot;
}

const loadReceipt = (names: string[]) => ({ toolId: "tools_load", receipt: { status: "succeeded", data: JSON.stringify({ loadedTools: names }) } });
const called = (index: number, toolId: string) => ({ index, disposition: "actions", parts: [{ type: "toolCall", call: { id: "c" + index, toolId, arguments: {} } }] });

function select(tools: Array<KernelTool & { server: string }>, r: RunSnapshot, extra: { contextSize?: number; toolBudget?: number; allowed?: string[] } = {}) {
  return selectStepTools({ run: r, tools, allowed: extra.allowed ?? tools.map((t) => t.id), contextSize: extra.contextSize ?? 32768, toolBudget: extra.toolBudget, fixedTokens: 0 });
}

describe("per-step tool selection", () => {
  it.each([
    ["a plain greeting offers the service tools only", run(BASE), ["tools_load", "velquin_question", "velquin_update_plan"]],
    ["a source file in the text brings the project tools", run(BASE, {}, "прочитай src/main.ts"), ["tools_load", "velquin_question", "velquin_update_plan", "project_list_files", "project_read_file"]],
    ["a URL brings web_fetch before the ranked matches", run(BASE, {}, "открой https://example.org/page"), ["tools_load", "velquin_question", "velquin_update_plan", "web_fetch"]],
    ["the development profile adds write and run", run(BASE, { config: { allowedTools: BASE.map((t) => t.id), profile: { id: "development", tools: [] } } }), ["tools_load", "velquin_question", "velquin_update_plan", "project_list_files", "project_read_file", "project_write_file", "project_run_command"]],
    [
      "a profile without its own defaults falls back on the project and web basics",
      run(BASE, { config: { allowedTools: BASE.map((t) => t.id), profile: { id: "general" } } }),
      ["tools_load", "velquin_question", "velquin_update_plan", "project_list_files", "project_read_file", "project_write_file", "project_run_command", "web_search", "web_fetch"],
    ],
    // a tool the kernel asked to repair comes before anything else, then loaded, then used ones
    [
      "correction, loaded, then retained tools",
      run([...BASE, plugin(1), plugin(2)], {
        turns: [called(0, "web_search") as never, { index: 1, disposition: "continue", reason: "tool_arguments_invalid", continuation: "retry_arguments", argumentRepair: { toolId: "project_write_file" }, parts: [] } as never],
        evidence: [loadReceipt(["mcp_crm_1"]) as never],
      }, "прочитай a.txt"),
      ["tools_load", "velquin_question", "velquin_update_plan", "project_write_file", "mcp_crm_1", "web_search", "project_list_files", "project_read_file"],
    ],
  ])("%s", (_, r, expected) => {
    const tools = [...BASE, plugin(1), plugin(2)];
    expect(select(tools, r).ids).toEqual(expected);
  });

  it("never offers what the run does not allow", () => {
    const r = run(BASE, {}, "прочитай src/main.ts");
    expect(select(BASE, r, { allowed: ["tools_load", "project_read_file"] }).ids).toEqual(["tools_load", "project_read_file"]);
  });

  it("keeps to 8 tools up to a context of 8192 tokens and 16 above, and to 4 plugin tools beside tools_load", () => {
    const plugins = Array.from({ length: 20 }, (_, k) => plugin(k));
    const tools = [LOAD, ...plugins];
    const loadedAll = run(tools, { evidence: [loadReceipt(plugins.map((p) => p.id))] as never });
    expect(select(tools, loadedAll, { contextSize: 8192 }).ids).toHaveLength(8);
    expect(select(tools, loadedAll, { contextSize: 8193 }).ids).toHaveLength(16);
    // ranked plugin tools that were never loaded or used are extras: four of them
    const asked = run(tools, {}, "crm entry");
    expect(select(tools, asked).ids).toEqual(["tools_load", "mcp_crm_0", "mcp_crm_1", "mcp_crm_2", "mcp_crm_3"]);
    // without tools_load there is no extras limit
    expect(select(plugins, run(plugins, {}, "crm entry")).ids).toHaveLength(16);
  });

  it("cuts at the budget, reports loaded tools that no longer fit as evicted, and fails when not even tools_load fits", () => {
    const big = (n: number) => tool(`mcp_big_${n}`, "big", "x".repeat(600));
    const bigs = [big(1), big(2), big(3)];
    const tools = [LOAD, ...bigs];
    const r = run(tools, { evidence: [loadReceipt(["mcp_big_1", "mcp_big_2", "mcp_big_3"])] as never });
    const { ids, report } = select(tools, r, { toolBudget: 450 });
    // newest load first: 3 fits beside tools_load, 2 and 1 do not
    expect(ids).toEqual(["tools_load", "mcp_big_3"]);
    expect(report).toMatchObject({ version: 1, measurement: "estimate", lazy: true, evicted: ["mcp_big_2", "mcp_big_1"], deferred: ["mcp_big_1", "mcp_big_2"], budget: 450 });
    expect(report.usedTokens).toBeLessThanOrEqual(450);
    expect(() => select(tools, r, { toolBudget: 20 })).toThrow(expect.objectContaining({ code: "context_budget_exceeded", message: "Не помещается даже инструмент поиска. Увеличьте контекст или уменьшите обязательные инструкции/лимит ответа." }));
  });

  it.each([
    [{ contextSize: 0, fixedTokens: 0 }, 819],
    [{ contextSize: 32768, fixedTokens: 0 }, 6553],
    [{ contextSize: 32768, fixedTokens: 0, toolBudget: 1000 }, 1000],
    // what the messages and the output reserve leave is the limit: 8192 − 2048 − 410 − 5000 − 256
    [{ contextSize: 8192, fixedTokens: 5000 }, 478],
    [{ contextSize: 8192, fixedTokens: 5000, outputReserve: 4000 }, 0],
  ])("budget of %j is %i tokens", (input, expected) => {
    expect(stepToolBudget(input)).toBe(expected);
  });

  describe("in a chat bound to LEX", () => {
    const LEX = ["lex_plan_read", "lex_plan_propose", "lex_plan_patch", "lex_open", "lex_search", "lex_overview"].map((id) => tool(id, "velquin-lex", "LEX " + id));
    const tools = [...BASE, ...LEX, plugin(1), plugin(2), plugin(3), plugin(4), plugin(5)];
    const SERVICE = ["tools_load", "velquin_question", "velquin_update_plan"];
    const lexCall = (toolId: string, status = "succeeded") => ({ toolId, operationId: "op-" + toolId, receipt: { status, data: JSON.stringify({ planId: "PLAN-1", revisionId: "r1" }) } });
    const profile = (id: string) => ({ config: { allowedTools: tools.map((t) => t.id), profile: { id, tools: [] } } });
    const sentBack = { phase: "work", status: "active", lastReview: { decision: "continue" } };

    it.each([
      ["a plain greeting does not bring the plan tools", run(tools), SERVICE],
      ["a word that only ends in «план» is no plan", run(tools, {}, "Каплан прислал отчёт"), SERVICE],
      ["a task asking for a plan brings read and propose", run(tools, {}, "составь план миграции"), [...SERVICE, "lex_plan_read", "lex_plan_propose"]],
      ["a task in plan mode brings them without the word", run(tools, { task: { mode: "plan" } }, "что делать дальше"), [...SERVICE, "lex_plan_read", "lex_plan_propose"]],
      ["the research profile brings them before the ranked matches", run(tools, profile("research")), [...SERVICE, "web_search", "web_fetch", "lex_plan_read", "lex_plan_propose"]],
      ["the development profile brings them beside the project tools", run(tools, profile("development")), [...SERVICE, "lex_plan_read", "lex_plan_propose", "project_list_files", "project_read_file", "project_write_file", "project_run_command"]],
      // preparing the plan: after the read come propose, patch and open; after a save, open and patch
      ["after a read the save tools come first", run(tools, { evidence: [lexCall("lex_plan_read")] as never }), [...SERVICE, "lex_plan_propose", "lex_plan_patch", "lex_open"]],
      ["after a save the open tool comes first", run(tools, { evidence: [lexCall("lex_plan_read"), lexCall("lex_plan_propose")] as never }), [...SERVICE, "lex_open", "lex_plan_patch"]],
      ["a failed save is no save", run(tools, { evidence: [lexCall("lex_plan_read"), lexCall("lex_plan_propose", "failed")] as never }), [...SERVICE, "lex_plan_propose", "lex_plan_patch", "lex_open"]],
      ["an opened plan is prepared", run(tools, { evidence: [lexCall("lex_plan_propose"), lexCall("lex_open")] as never }), SERVICE],
      // a review that sent the task back after the save repairs the saved plan before anything else
      [
        "the repair tool leads once review sends the saved plan back",
        run(tools, { task: sentBack, evidence: [loadReceipt(["mcp_crm_1"]), lexCall("lex_plan_propose"), lexCall("lex_open")] as never }),
        [...SERVICE, "lex_plan_patch", "mcp_crm_1"],
      ],
      ["no saved plan, nothing to repair", run(tools, { task: sentBack }), SERVICE],
    ])("%s", (_, r, expected) => {
      expect(select(tools, r as RunSnapshot).ids).toEqual(expected);
    });

    it("leaves the LEX tools off the limit of 4 extra tools beside tools_load", () => {
      const r = run(tools, { task: { mode: "plan" } }, "план: crm entry");
      const ids = select(tools, r).ids;
      expect(ids).toEqual([...SERVICE, "lex_plan_read", "lex_plan_propose", "mcp_crm_1", "mcp_crm_2", "mcp_crm_3", "mcp_crm_4"].concat(ids.slice(9)));
      expect(ids.filter((id) => id.startsWith("mcp_"))).toHaveLength(4);
    });

    it("offers no plan tool the run does not allow, and none in a chat without the planning tools", () => {
      const r = run(tools, { task: { mode: "plan" } });
      expect(select(tools, r, { allowed: [...SERVICE, "lex_plan_read"] }).ids).toEqual([...SERVICE, "lex_plan_read"]);
      const mapOnly = [...BASE, ...LEX.filter((t) => t.id !== "lex_plan_read")];
      expect(select(mapOnly, run(mapOnly, { task: { mode: "plan" } })).ids).toEqual(SERVICE);
    });
  });
});
