import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEEP_EVERY_MS, readKeptWords, StepWordsKeeper, type StepWordsBridge } from "./stepWords";

function bridge(read: unknown = {}) {
  const kept: Array<{ runId: string; workId: string; text: string }> = [];
  let failNext = false;
  const b: StepWordsBridge = {
    async modelStepWordsKeep(_account, runId, workId, parts) {
      if (failNext) {
        failNext = false;
        throw new Error("busy");
      }
      kept.push({ runId, workId, text: parts.map((p) => p.text).join("") });
      return { kept: true };
    },
    async modelStepWordsRead() {
      return read;
    },
  };
  return { b, kept, failOnce: () => (failNext = true) };
}

const text = (t: string) => [{ type: "text" as const, text: t }];

describe("the words a step shows, kept by the core", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("go in the next task, then at most once a pace with the newest, and the last ones are never left behind", async () => {
    const { b, kept } = bridge();
    let words = "";
    const keeper = new StepWordsKeeper(b, "acc", "run-1", "work:1", () => text(words), () => Date.now());
    const show = (w: string) => {
      words = w;
      keeper.changed();
    };
    show("а");
    // not inside the piece's own task, which goes on to draw it
    await Promise.resolve();
    expect(kept).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(kept.map((k) => k.text)).toEqual(["а"]);
    show("а б");
    show("а б в");
    await vi.advanceTimersByTimeAsync(KEEP_EVERY_MS);
    expect(kept.map((k) => k.text)).toEqual(["а", "а б в"]);
    show("а б в");
    await vi.advanceTimersByTimeAsync(KEEP_EVERY_MS);
    expect(kept).toHaveLength(2);
    show("а б в г");
    await keeper.flush();
    await keeper.forget();
    show("поздно");
    await vi.advanceTimersByTimeAsync(KEEP_EVERY_MS);
    expect(kept.map((k) => k.text)).toEqual(["а", "а б в", "а б в г", ""]);
  });

  it("carry the words again after a keep that failed", async () => {
    const { b, kept, failOnce } = bridge();
    let words = "а";
    const keeper = new StepWordsKeeper(b, "acc", "run-1", "work:1", () => text(words), () => Date.now());
    failOnce();
    keeper.changed();
    await vi.advanceTimersByTimeAsync(KEEP_EVERY_MS);
    words = "а б";
    keeper.changed();
    await vi.advanceTimersByTimeAsync(KEEP_EVERY_MS);
    expect(kept.map((k) => k.text)).toEqual(["а б"]);
  });

  it("are read back for the runs asked of, and nothing else", async () => {
    const { b } = bridge({
      "run-1": { workId: "work:1", parts: [{ type: "text", text: "слово0" }, { type: "image", text: "x" }] },
      "run-9": { workId: "work:9", parts: [{ type: "text", text: "чужое" }] },
      "run-2": { workId: "work:2", parts: [] },
    });
    const got = await readKeptWords(b, "acc", ["run-1", "run-2"]);
    expect([...got.entries()]).toEqual([["run-1", { workId: "work:1", parts: [{ type: "text", text: "слово0" }] }]]);
  });
});
