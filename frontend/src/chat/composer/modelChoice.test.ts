import { describe, expect, it } from "vitest";
import type { ModelEntry } from "../../model/modelList";
import { catalogueKey, changeVisibility, isVisible, normaliseVisibility } from "./modelVisibility";
import { familyLevels, mergeOverride, normaliseOverrides, overrideKey, reasoningControl, reasoningLabel, refusedReasoning, thinkFlag } from "./reasoning";

const cloud = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id: `api:${id}`,
  name: id,
  provider: "api",
  runtime: "API",
  status: "ready",
  catalogBaseUrl: "https://api.example.test/v1/",
  baseUrl: "https://api.example.test/v1",
  ...extra,
});
const API_KEY = JSON.stringify(["api", "https://api.example.test/v1"]);

describe("model visibility", () => {
  it("keys a catalogue by provider and address, GigaChat with its scope", () => {
    expect(catalogueKey(cloud("gpt-5"))).toBe(API_KEY);
    expect(catalogueKey(cloud("GigaChat", { provider: "gigachat", catalogBaseUrl: "https://g.test/api/v1", catalogScope: "GIGACHAT_API_B2B" }))).toBe(
      JSON.stringify(["gigachat", "https://g.test/api/v1", "GIGACHAT_API_B2B"]),
    );
  });

  it("drops stored entries of other shapes", () => {
    expect(
      normaliseVisibility({ [API_KEY]: { enabled: ["api:a"] }, "not json": { enabled: [] }, '["x"]': { enabled: [] }, [JSON.stringify(["a", "b"])]: { enabled: [1] } }),
    ).toEqual({ [API_KEY]: { enabled: ["api:a"] } });
    expect(normaliseVisibility([1, 2])).toEqual({});
  });

  it.each([
    ["a local model, always", { ...cloud("x"), provider: "ollama", id: "ollama:x" }, { [JSON.stringify(["ollama", "https://api.example.test/v1"])]: { enabled: [] } }, true],
    ["a cloud model of a catalogue without an entry", cloud("a"), {}, true],
    ["a cloud model its entry enables", cloud("a"), { [API_KEY]: { enabled: ["api:a"] } }, true],
    ["a cloud model its entry leaves out", cloud("b"), { [API_KEY]: { enabled: ["api:a"] } }, false],
  ])("%s", (_n, model, store, shown) => expect(isVisible(model as ModelEntry, store)).toBe(shown));

  it("finds a GigaChat entry stored without the default scope", () => {
    const m = cloud("GigaChat", { id: "gigachat:GigaChat", provider: "gigachat", catalogBaseUrl: "https://gigachat.devices.sberbank.ru/api/v1", catalogScope: "GIGACHAT_API_PERS" });
    expect(isVisible(m, { [JSON.stringify(["gigachat", "https://gigachat.devices.sberbank.ru/api/v1"])]: { enabled: [] } })).toBe(false);
  });

  it("keeps a proxied model's choice when the proxy's port changes between runs", () => {
    const old = JSON.stringify(["gigachat", "http://127.0.0.1:40001/GIGACHAT_API_PERS/v1", "GIGACHAT_API_PERS"]);
    const m = cloud("GigaChat-2", {
      id: "gigachat:GigaChat-2",
      provider: "gigachat",
      catalogBaseUrl: undefined,
      baseUrl: "http://127.0.0.1:40777/GIGACHAT_API_PERS/v1",
      catalogScope: "GIGACHAT_API_PERS",
    });
    expect(isVisible(m, { [old]: { enabled: [] } })).toBe(false);
    expect(isVisible(m, { [old]: { enabled: ["gigachat:GigaChat-2"] } })).toBe(true);
    // another provider's entry on the same path is not this catalogue's
    expect(isVisible(m, { [JSON.stringify(["timeweb", "http://127.0.0.1:40001/GIGACHAT_API_PERS/v1"])]: { enabled: [] } })).toBe(true);
  });

  it("starts a catalogue's first change from all its chat models, then changes only the given ids", () => {
    const list = [cloud("a"), cloud("b"), cloud("text-embedding-3"), cloud("c", { catalogBaseUrl: "https://other.test/v1" })];
    const hidden = changeVisibility({}, list, ["api:b"], false);
    expect(hidden).toEqual({ [API_KEY]: { enabled: ["api:a"] } });
    expect(list.filter((m) => isVisible(m, hidden)).map((m) => m.id)).toEqual(["api:a", "api:c"]);
    expect(changeVisibility(hidden, list, ["api:b"], true)).toEqual({ [API_KEY]: { enabled: ["api:a", "api:b"] } });
  });
});

describe("reasoning levels", () => {
  it.each([
    ["gpt-4o", [], false],
    ["openai/gpt-5", ["minimal", "low", "medium", "high", "xhigh"], true],
    ["gpt-5-mini", ["minimal", "low", "medium", "high"], true],
    ["gpt-5.1", ["off", "low", "medium", "high"], false],
    ["gpt-5.6", ["off", "low", "medium", "high", "xhigh", "max"], false],
    ["gpt-6.1-astra", ["off", "low", "medium", "high", "xhigh", "max"], false],
    ["glm-5.3", ["low", "high", "max"], true],
    ["glm-5.2", ["off", "high", "max"], false],
    ["zai/glm-4.7-flash", ["off", "high"], false],
    ["kimi-k3", ["low", "high", "max"], true],
    ["kimi-k2.7-code", [], true],
    ["kimi-k2-instruct", [], false],
    ["deepseek/deepseek-v4-pro", ["off", "low", "high", "max"], false],
    ["qwen3.6-plus", ["off", "high"], false],
    ["gemini-2.5-flash", ["off", "low", "medium", "high"], false],
    ["gemini-2.5-pro", ["low", "medium", "high"], true],
    ["gemini-3.1-pro", ["low", "high"], true],
    ["claude-sonnet-4-5", ["off", "high"], false],
    ["claude-opus-4-5", ["off", "low", "medium", "high"], false],
    ["claude-opus-4-7", ["off", "low", "medium", "high", "xhigh", "max"], false],
    ["claude-sonnet-4-6", ["off", "low", "medium", "high", "max"], false],
    ["claude-fable", ["off", "low", "medium", "high", "xhigh", "max"], false],
    ["grok-4.3", ["off", "low", "medium", "high"], false],
    ["grok-4.6", ["low", "medium", "high", "xhigh"], true],
    ["gpt-oss-120b", ["low", "medium", "high"], true],
    ["llama-3-3-70b-instruct", [], false],
  ])("%s offers %j", (name, levels, always) => expect(familyLevels(name)).toEqual({ levels, alwaysReasons: always }));

  const local = (extra: Partial<ModelEntry>): ModelEntry => ({ id: "m", name: "m", provider: "ollama", runtime: "Ollama", status: "ready", ...extra });

  it.each([
    ["a local model without thinking", local({}), "none", []],
    ["a local thinking model", local({ capabilities: ["thinking"] }), "think", ["auto", "off", "low", "medium", "high"]],
    ["a local gpt-oss model, which always reasons", local({ name: "gpt-oss:20b" }), "think", ["auto", "low", "medium", "high"]],
    ["a cloud model of a provider with levels", cloud("gpt-5.2"), "effort", ["auto", "off", "low", "medium", "high", "xhigh"]],
    ["a GigaChat model", cloud("gpt-5.2", { provider: "gigachat" }), "none", []],
  ])("%s", (_n, model, kind, levels) => expect(reasoningControl(model)).toMatchObject({ kind, levels }));

  it("labels the choice, and a model that reasons with nothing to choose as always", () => {
    expect(reasoningLabel(reasoningControl(cloud("gpt-5.2")), "high")).toBe("Высокое");
    expect(reasoningLabel(reasoningControl(cloud("gpt-5.2")), "minimal")).toBe("Авто");
    expect(reasoningLabel(reasoningControl(cloud("kimi-k2.7-code")), "auto")).toBe("Всегда");
  });

  it.each([
    ["auto", undefined],
    ["off", false],
    ["medium", true],
  ] as const)("a local turn at %s sends think %s", (level, flag) => expect(thinkFlag(reasoningControl(local({ capabilities: ["thinking"] })), level)).toBe(flag));

  const glm = reasoningControl(cloud("glm-5.3"));
  it.each([
    ["the refused model at the refused level is off", "api:glm-5.3", "high", { modelKey: "api:glm-5.3", level: "high" }, "off", true],
    ["another level than the refused one", "api:glm-5.3", "max", { modelKey: "api:glm-5.3", level: "high" }, "max", false],
    ["another model", "api:other", "high", { modelKey: "api:glm-5.3", level: "high" }, "high", false],
    ["no refusal", "api:glm-5.3", "high", null, "high", false],
  ] as const)("after a refusal: %s", (_n, modelKey, level, refusal, value, refused) => {
    const shown = refusedReasoning(glm, level, modelKey, refusal);
    expect(shown).toMatchObject({ value, refused });
    // a model without an off level still shows its control off
    if (refused) expect(shown.control.levels).toContain("off");
  });
});

describe("per-model overrides", () => {
  it("keys by provider and bare id, the local runtime by default", () => {
    expect(overrideKey("api", "api:gpt-5")).toBe("api:gpt-5");
    expect(overrideKey(undefined, "qwen3-8b")).toBe("quorvanta:qwen3-8b");
  });

  it("merges old doubled Timeweb keys and drops entries that are not objects", () => {
    expect(normaliseOverrides({ "timeweb:timeweb:x": { contextLength: 8192 }, "timeweb:x": { reasoningEffort: "high" }, bad: 3 })).toEqual({
      "timeweb:x": { contextLength: 8192, reasoningEffort: "high" },
    });
  });

  it("removes a field set to null and an entry left empty", () => {
    const all = { "api:a": { reasoningEffort: "high", contextLength: 4096 } };
    expect(mergeOverride(all, "api:a", { reasoningEffort: null })).toEqual({ "api:a": { contextLength: 4096 } });
    expect(mergeOverride({ "api:a": { reasoningEffort: "high" } }, "api:a", { reasoningEffort: null })).toEqual({});
  });
});
