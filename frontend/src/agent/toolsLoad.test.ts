// tools_load of a kernel run: groups, exact names, search metadata, loading within a step's budget,
// and the loaded tools preferred by the next step.
import { describe, expect, it } from "vitest";
import type { KernelTool } from "./kernelRunClient";
import type { RunSnapshot } from "./runProjection";
import { kernelToolsLoad } from "./toolsLoad";
import { selectStepTools } from "./toolSelection";

const tool = (id: string, server: string, name = id, description = `${name} tool`) => ({ id, name, description, parameters: { type: "object", properties: {} }, server });
const TOOLS = [
  tool("tools_load", "velquin-plugins"),
  tool("project_read_file", "velquin-project"),
  tool("mcp_crm_a_list_deals", "crm", "list_deals", "Lists deals of the CRM"),
  tool("mcp_crm_a_create_deal", "crm", "create_deal", "Creates a deal"),
  tool("mcp_crm_a_delete_deal", "crm", "delete_deal", "Deletes a deal"),
  tool("mcp_crm_a_close_deal", "crm", "close_deal", "Closes a deal"),
  tool("mcp_notes_b_list_deals", "notes", "list_deals", "Lists deals in notes"),
  tool("mcp_big_c_dump", "big", "dump", "deal " + "x".repeat(9000)),
  tool("mcp_hidden_d_deal", "hidden", "hidden_deal", "deal"),
];
const routes = new Map(TOOLS.map((t) => [t.id, { serverId: t.server, mcpName: t.name }]));
const run = (evidence: unknown[] = []) =>
  ({
    id: "run1",
    state: "running",
    request: { text: "привет", toolRoutes: TOOLS.map((t) => ({ id: t.id, serverId: t.server, name: t.name })) },
    config: { allowedTools: TOOLS.filter((t) => t.server !== "hidden").map((t) => t.id), profile: { id: "general", tools: [] } },
    turns: [],
    evidence,
  }) as unknown as RunSnapshot;
const load = (args: Record<string, unknown>, r = run()) => kernelToolsLoad(args, { run: r, tools: TOOLS as KernelTool[], routes, contextSize: 8192 });

describe("tools_load in a kernel run", () => {
  it("lists the run's groups without arguments, eight a page", () => {
    expect(load({})).toEqual({
      groups: [{ server: "velquin-project", tools: 1 }, { server: "crm", tools: 4 }, { server: "notes", tools: 1 }, { server: "big", tools: 1 }],
      totalGroups: 4,
      nextOffset: null,
    });
  });

  it.each([
    ["exact safe names and a unique operation name load", { tools: ["mcp_crm_a_create_deal", "close_deal"] }, { loadedTools: ["mcp_crm_a_create_deal", "mcp_crm_a_close_deal"], notFound: [], ambiguous: [] }],
    ["an operation name two servers share is ambiguous", { tools: "list_deals nothing_here" }, { loadedTools: [], notFound: ["nothing_here"], ambiguous: [{ name: "list_deals", candidates: ["mcp_crm_a_list_deals", "mcp_notes_b_list_deals"], total: 2 }] }],
    ["a tool the run does not allow is not found", { tools: ["mcp_hidden_d_deal"] }, { loadedTools: [], notFound: ["mcp_hidden_d_deal"] }],
    ["search mode with only names still loads", { mode: "search", tools: ["close_deal"] }, { loadedTools: ["mcp_crm_a_close_deal"] }],
    ["a server loads three of its tools and pages the rest", { server: "crm" }, { loadedTools: ["mcp_crm_a_list_deals", "mcp_crm_a_create_deal", "mcp_crm_a_delete_deal"], remainingMatches: 1, nextOffset: 3 }],
    ["the next page of the same server", { server: "crm", offset: 3 }, { loadedTools: ["mcp_crm_a_close_deal"], remainingMatches: 0, nextOffset: null }],
    ["a schema too big for any step is rejected", { tools: ["dump"] }, { loadedTools: [], rejectedForBudget: ["mcp_big_c_dump"] }],
  ])("%s", (_, args, expected) => {
    expect(load(args)).toMatchObject(expected);
  });

  it("search mode answers metadata only", () => {
    const answer = load({ mode: "search", query: "deal" });
    expect(answer).toMatchObject({ loadedTools: [], matched: 6 });
    expect(String(answer.instruction)).toMatch(/^Metadata only; no schema loaded\./);
    expect((answer.matches as Array<{ server: string }>).map((m) => m.server)).not.toContain("hidden");
    expect((answer.matches as Array<Record<string, string>>)[0]).toEqual({
      name: "mcp_crm_a_list_deals",
      server: "crm",
      operation: "list_deals",
      identity: JSON.stringify(["crm", "list_deals"]),
      description: "Lists deals of the CRM",
    });
  });

  it("what was loaded is offered by the next step", () => {
    const answer = load({ tools: ["delete_deal"] });
    const r = run([{ toolId: "tools_load", receipt: { status: "succeeded", data: JSON.stringify(answer) } }]);
    const { ids } = selectStepTools({ run: r, tools: TOOLS as KernelTool[], allowed: TOOLS.map((t) => t.id), contextSize: 8192, fixedTokens: 0 });
    expect(ids).toEqual(["tools_load", "mcp_crm_a_delete_deal"]);
  });
});
