// Phase statistics of local models and the phase reports a turn gives before its first piece.
import { afterEach, describe, expect, it } from "vitest";
import { PHASE_STATS_KEY, phaseAt, readPhaseStats, recordPhaseStats, type Phase } from "./phases";
import { ModelClient, type TurnOptions } from "./modelClient";

afterEach(() => localStorage.clear());

describe("phase reports", () => {
  const plan = (loading: boolean, loadMs?: number, promptTokensPerSec?: number, promptTokens = 3000) => ({ loading, stats: { loadMs, promptTokensPerSec }, promptTokens });
  it.each<[string, ReturnType<typeof plan>, number, Phase]>([
    ["a load of known length", plan(true, 4000), 1000, { stage: "loading", percent: 25 }],
    ["the load's time passed: the prompt", plan(true, 4000, 1000), 4500, { stage: "prompt", percent: 16 }],
    ["never past 99 %", plan(true, 4000), 3990, { stage: "loading", percent: 99 }],
    ["an unknown load: no percent", plan(true), 1000, { stage: "loading" }],
    ["a short expected prompt: no percent", plan(false, undefined, 10_000), 100, { stage: "prompt" }],
  ])("%s", (_name, p, elapsed, expected) => {
    expect(phaseAt(p, elapsed)).toEqual(expected);
  });
});

describe("phase statistics", () => {
  it.each([
    [{ loadMs: 299 }, {}],
    [{ loadMs: 1200, promptTokens: 63, promptMs: 100 }, { loadMs: 1200 }],
    [{ promptTokens: 640, promptMs: 500 }, { promptTokensPerSec: 1280 }],
    [{ promptTokens: 640, promptMs: 0 }, {}],
  ])("keeps only measures worth keeping (%o)", (measure, expected) => {
    recordPhaseStats("ollama:qwen3:8b", measure);
    expect(readPhaseStats("ollama:qwen3:8b")).toEqual(expected);
  });

  it("are taken from an Ollama answer, and a turn reports its phases until the first piece", async () => {
    const done = { model: "qwen3:8b", message: { content: "hi" }, done: true, done_reason: "stop", load_duration: 2_500_000_000, prompt_eval_count: 200, prompt_eval_duration: 400_000_000, eval_count: 3 };
    const client = new ModelClient("http://127.0.0.1:8100", (async (url: string) => {
      if (url.endsWith("/api/ps")) return new Response(JSON.stringify({ models: [] }));
      return new Response(JSON.stringify(done) + "\n");
    }) as unknown as typeof fetch);
    const phases: Array<Phase | null> = [];
    const turn = { model: "ollama:qwen3:8b", provider: "ollama", baseUrl: "http://127.0.0.1:11434", messages: [{ role: "user", content: "hello" }], onPhase: (p) => phases.push(p) } as TurnOptions;
    let text = "";
    for await (const piece of client.chatStream(turn, new AbortController().signal)) text += piece;
    expect(text.startsWith("hi")).toBe(true);
    expect(phases).toEqual([{ stage: "loading" }, null]);
    expect(JSON.parse(localStorage.getItem(PHASE_STATS_KEY)!)).toEqual({ "ollama:qwen3:8b": { loadMs: 2500, promptTokensPerSec: 500 } });
    // the next turn expects the same load
    phases.length = 0;
    for await (const _ of client.chatStream(turn, new AbortController().signal));
    expect(phases[0]).toEqual({ stage: "loading", percent: 0 });
  });

  it("are reported for an engine's step too, until its first event, and closed when it is left early", async () => {
    const closed: string[] = [];
    const client = new ModelClient("http://127.0.0.1:8100", (async (url: string) => {
      if (url.endsWith("/api/ps")) return new Response(JSON.stringify({ models: [{ name: "other" }] }));
      const body = new ReadableStream({
        start(c) {
          c.enqueue(new TextEncoder().encode(JSON.stringify({ model: "qwen3:8b", message: { content: "a" }, done: false }) + "\n"));
        },
        cancel() {
          closed.push("body");
        },
      });
      return new Response(body);
    }) as unknown as typeof fetch);
    const phases: Array<Phase | null> = [];
    const turn = { model: "ollama:qwen3:8b", provider: "ollama", baseUrl: "http://127.0.0.1:11434", messages: [], onPhase: (p: Phase | null) => phases.push(p) } as unknown as TurnOptions;
    const round = client.round(turn, [{ role: "user", content: "hello" }], undefined, new AbortController().signal);
    const first = await round.next();
    expect(first.value).toMatchObject({ type: "text" });
    expect(phases).toEqual([{ stage: "loading" }, null]);
    await round.return(undefined as never);
    expect(closed).toEqual(["body"]);
  });
});
