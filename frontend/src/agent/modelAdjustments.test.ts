import { describe, expect, it } from "vitest";
import { ADJUSTMENTS_KEY, ModelAdjustmentStore, modelIdentity } from "./modelAdjustments";

function memory() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k), map };
}

describe("model adjustments", () => {
  const id = modelIdentity("api", "https://x/v1", "compatible", "gpt", "auto") as string;

  it("seeds a new run with what was learned, and forgets it after two weeks", () => {
    let now = 1_000_000;
    const storage = memory();
    const store = new ModelAdjustmentStore(storage, () => now);
    store.record(id, { kind: "output_cap", tokens: 8192 });
    store.record(id, { kind: "omit_reasoning" });
    expect(store.seed(id)).toEqual({ omitReasoning: true, outputCap: 8192 });
    now += 336 * 3600 * 1000;
    expect(store.seed(id)).toBeNull();
  });

  it.each([
    [{ kind: "output_cap" }],
    [{ kind: "omit_reasoning", tokens: 5 }],
    [{ kind: "temperature" }],
    [{ kind: "context_limit", tokens: 1.5 }],
  ])("ignores the invalid adjustment %j", (adjustment) => {
    const storage = memory();
    new ModelAdjustmentStore(storage).record(id, adjustment as never);
    expect(storage.map.has(ADJUSTMENTS_KEY)).toBe(false);
  });

  it("ignores learning dated more than a minute ahead and keeps 200 identities", () => {
    const storage = memory();
    storage.setItem(ADJUSTMENTS_KEY, JSON.stringify({ version: 1, entries: { [id]: { usedAt: 0, kinds: { omit_tool_choice: { learnedAt: 10_000_000 } } } } }));
    const store = new ModelAdjustmentStore(storage, () => 1000);
    expect(store.seed(id)).toBeNull();
    for (let i = 0; i < 210; i += 1) store.record("m" + i, { kind: "omit_reasoning" });
    expect(store.list()).toHaveLength(200);
  });

  it("refuses identities beyond their lengths", () => {
    expect(modelIdentity("api", "u".repeat(4097), "compatible", "m", "auto")).toBeNull();
    expect(modelIdentity("api", "u", "compatible", "m".repeat(257), "auto")).toBeNull();
  });
});
