import { describe, expect, it } from "vitest";
import { CodexModelSource, EMPTY_RETRY_MS, FALLBACK_MODEL, MODELS_MS, codexModelEntries, type CodexModelBridge } from "./codexModels";
import { CatalogueCache } from "./modelList";
import { discoverModels } from "./discovery";
import type { ModelClient } from "./modelClient";

function fakeCodex(status: unknown, lists: unknown[]) {
  const asked = { status: 0, models: 0 };
  const bridge: CodexModelBridge = {
    codexCheckStatus: async () => {
      asked.status++;
      if (status instanceof Error) throw status;
      return status;
    },
    codexListModels: async () => lists[Math.min(asked.models++, lists.length - 1)],
  };
  return { bridge, asked };
}

const ready = { available: true, loggedIn: true, message: "", binary: "/usr/bin/codex" };

describe("Codex model entries", () => {
  it("maps Codex's models, their efforts in either form, and falls back to one entry", () => {
    const entries = codexModelEntries([
      { id: "gpt-5-codex", displayName: "GPT-5 Codex", description: "для кода", isDefault: true, supportedReasoningEfforts: [{ reasoningEffort: "low" }, { reasoningEffort: "high" }], defaultReasoningEffort: "low" },
      { model: "o4-mini", supportedReasoningEfforts: ["medium"] },
      { displayName: "без id" },
    ]);
    expect(entries).toEqual([
      { id: "codex:gpt-5-codex", name: "GPT-5 Codex", provider: "codex", runtime: "Codex", status: "ready", context_size: 128000, description: "для кода", isDefault: true, supportedReasoningEfforts: ["low", "high"], defaultReasoningEffort: "low" },
      { id: "codex:o4-mini", name: "o4-mini", provider: "codex", runtime: "Codex", status: "ready", context_size: 128000, supportedReasoningEfforts: ["medium"] },
    ]);
    expect(codexModelEntries([])).toEqual([FALLBACK_MODEL]);
    expect(codexModelEntries(null)).toEqual([{ id: "codex:chatgpt", name: "Codex (ChatGPT)", provider: "codex", runtime: "Codex", status: "ready", context_size: 128000 }]);
  });

  it.each([
    ["not installed", { available: false, loggedIn: false }],
    ["not signed in", { available: true, loggedIn: false }],
    ["a failing status", new Error("not_built: codex")],
  ])("lists nothing when Codex is %s", async (_name, status) => {
    const fake = fakeCodex(status, [[{ id: "m" }]]);
    expect(await new CodexModelSource(() => fake.bridge).list()).toEqual([]);
    expect(fake.asked.models).toBe(0);
  });

  it("lists nothing outside the application", async () => {
    expect(await new CodexModelSource(() => null).list()).toEqual([]);
  });

  it("asks the status every 5 minutes and the models every 10, an empty list again after a minute", async () => {
    let now = 0;
    const fake = fakeCodex(ready, [[], [{ id: "a" }], [{ id: "b" }]]);
    const source = new CodexModelSource(() => fake.bridge, () => now);
    const ids = async () => (await source.list()).map((m) => m.id);
    expect(await ids()).toEqual(["codex:chatgpt"]);
    now = EMPTY_RETRY_MS - 1;
    expect(await ids()).toEqual(["codex:chatgpt"]);
    now = EMPTY_RETRY_MS;
    expect(await ids()).toEqual(["codex:a"]);
    now = EMPTY_RETRY_MS + MODELS_MS - 1;
    expect(await ids()).toEqual(["codex:a"]);
    now = EMPTY_RETRY_MS + MODELS_MS;
    expect(await ids()).toEqual(["codex:b"]);
    // the status was asked at the start and once more after five minutes
    expect(fake.asked).toEqual({ status: 2, models: 3 });
  });
});

describe("Codex in the model list", () => {
  const client = { getSystem: async () => ({}), listModels: async () => [] } as unknown as ModelClient;
  const discover = (codexEnabled: boolean, networkAllowed: boolean) => {
    const fake = fakeCodex(ready, [[{ id: "gpt-5-codex" }]]);
    return discoverModels({
      client,
      providers: { ollama: { enabled: false }, lmstudio: { enabled: false }, codex: { enabled: codexEnabled } },
      networkAllowed,
      readKey: async () => null,
      deps: { fetch: async () => new Response("[]") },
      cache: new CatalogueCache(),
      codex: new CodexModelSource(() => fake.bridge),
    });
  };
  it.each([
    [true, true, ["codex:gpt-5-codex"]],
    [false, true, []],
    [true, false, []],
  ])("enabled %s, network allowed %s: %j", async (enabled, network, ids) => {
    expect((await discover(enabled, network)).models.map((m) => m.id)).toEqual(ids);
  });
});
