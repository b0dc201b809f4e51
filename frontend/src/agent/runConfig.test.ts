import { describe, expect, it } from "vitest";
import { AgentError } from "./agentError";
import { chooseProfile, completionConfig, normalizeBudget, requestedVerifications, webIntent } from "./runConfig";
import { ToolRegistry } from "./toolRegistry";

describe("execution budget", () => {
  it("defaults to the normal profile, with more attempts for gigachat", () => {
    expect(normalizeBudget(undefined, "api")).toEqual({
      version: 2, profile: "normal-v2", modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000, totalTokens: 4_000_000,
    });
    expect(normalizeBudget(undefined, "gigachat").httpAttempts).toBe(768);
  });

  it("lays the user's values over the profile", () => {
    expect(normalizeBudget({ version: 1, profile: "long-v1", modelRequests: 10 }, "api")).toMatchObject({
      profile: "custom-v1", modelRequests: 10, httpAttempts: 10, activeMs: 480 * 60_000,
    });
    expect(normalizeBudget({ version: 2, profile: "normal-v2", spendRub: 50 }, "api").spendRub).toBe(50);
  });

  it.each([
    [{ version: 3, profile: "normal-v2" }],
    [{ version: 1, profile: "custom-v1" }],
    [{ version: 2, profile: "normal-v2", extra: 1 }],
    [{ version: 2, profile: "normal-v2", modelRequests: 1.5 }],
    [{ version: 2, profile: "normal-v2", modelRequests: -1 }],
    ["long"],
  ])("refuses %j", (budget) => {
    expect(() => normalizeBudget(budget, "api")).toThrow(AgentError);
  });
});

describe("internet in the user's text", () => {
  it.each([
    ["Сделай это без интернета", true, false, false],
    ["do not use the internet for this", true, false, false],
    ["offline-only, please", true, false, false],
    ["Не ищи ничего в интернете", true, false, false],
    ["найди в интернете курс валют", false, true, true],
    ["look up the release date", false, true, true],
    ["summarise https://example.com/page", false, false, true],
    ["> без интернета\nнайди в интернете курс", false, true, true],
    ["```\nno network\n```\nhello", false, false, false],
  ])("%j", (text, forbidden, search, fetch) => {
    expect(webIntent(text)).toEqual({ forbidden, search, fetch });
  });
});

describe("profile", () => {
  const registry = new ToolRegistry();
  registry.register("velquin-project", [{ name: "project_run_command" }, { name: "project_read_file", annotations: { readOnlyHint: true } }]);
  registry.register("velquin-web", [{ name: "web_search" }]);
  const tools = registry.list();

  it.each([
    ["Исправь баг в функции оплаты и добавь тест", "development"],
    ["fix the bug in the login component", "development"],
    ["Исследуй литературу по квантовой физике и приведи источники", "research"],
    ["Привет, как дела?", "general"],
  ])("%s -> %s", (text, id) => {
    expect(chooseProfile(text, "/p", tools).id).toBe(id);
  });

  it("takes an explicit profile", () => {
    expect(chooseProfile("hi", null, tools, { id: "research" })).toMatchObject({ id: "research", reason: "Explicit profile in run metadata." });
  });

  it("turns asked verification commands into checks, not negated or chained ones", () => {
    expect(requestedVerifications("Поправь и запусти npm test, потом run cargo test", "project_run_command").map((c) => c.arguments)).toEqual([
      { command: "npm test" },
      { command: "cargo test" },
    ]);
    expect(requestedVerifications("не запусти npm test", "project_run_command")).toEqual([]);
    expect(requestedVerifications("run npm test && rm -rf /", "project_run_command")).toEqual([]);
    expect(requestedVerifications("run npm test", undefined)).toEqual([]);
  });

  it("counts read tools as not mutating", () => {
    expect(completionConfig(tools, "").mutationToolIds).toEqual(["project_run_command", "web_search"]);
    expect(() => completionConfig(tools, "", [{ id: "a", toolId: "nope" }])).toThrow("Completion requirement tool is unavailable");
  });
});
