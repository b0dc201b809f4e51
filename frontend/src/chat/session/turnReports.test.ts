// What a running turn reports besides its text reaches its answer and the chat's phase.
import { afterEach, describe, expect, it } from "vitest";
import { chatTurn, type ChatTurn, type RoundModelClient } from "../../agent/agent";
import type { ChatTurnMeta } from "../../agent/chatTurn";
import type { ModelClient } from "../../model/modelClient";
import { PHASE_STATS_KEY } from "../../model/phases";
import { setHostForTests } from "../../platform/host";
import { ChatStore } from "./chatStore";
import type { ChatMessage } from "./history";
import { ChatSessionController, type RefusedEffort, type Scheduler, type TurnInputs } from "./sessionController";
import { AGENT_EVENTS_KEPT, budgetBreakdownOf, lastRequest, withAgentEvent, withBudget, withUsage } from "./turnRecord";

afterEach(() => {
  localStorage.clear();
  setHostForTests(undefined as unknown as null);
});

/** Frames run only when the test says so: what the screen saw is what was published by then. */
class Frames implements Scheduler {
  queued: Array<() => void> = [];
  t = 10_000;
  frame(fn: () => void) {
    this.queued.push(fn);
  }
  timeout(fn: () => void, ms: number) {
    return setTimeout(fn, ms);
  }
  clear(t: ReturnType<typeof setTimeout>) {
    clearTimeout(t);
  }
  now() {
    return this.t;
  }
  run() {
    const q = this.queued;
    this.queued = [];
    q.forEach((fn) => fn());
  }
}

const plain = { chatStream: () => { throw new Error("an agent turn never takes the plain stream"); } } as unknown as ModelClient;
const inputs = (agent: ChatTurn, turn: TurnInputs["turn"] = { model: "m" }): TurnInputs => ({ client: plain, turn, systemPrompts: [], historyCharBudget: 16_000, agent });
const stub = (run: (meta: ChatTurnMeta) => AsyncIterable<string>): ChatTurn => ({ stream: (_m, _s, meta) => run(meta), pause: async () => false });
const answerOf = (c: ChatSessionController) => c.getState().messages.find((m) => m.role === "assistant")!;

describe("the reports of a running turn", () => {
  it("land in its answer and its phase", async () => {
    const sched = new Frames();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    const seen: Array<unknown> = [];
    let late: ChatTurnMeta | null = null;
    await c.send("x", inputs(stub(async function* (meta) {
      late = meta;
      meta.onPhase?.({ stage: "loading", percent: 40 });
      seen.push(c.getState().phase);
      meta.onContextBudget?.({ contextSize: 8192, promptTokens: 1000, step: 1 });
      meta.onUsage?.({ inputTokens: 1100, outputTokens: 50, totalMs: 900 });
      meta.onAgentStatus?.({ stage: "compacting", checkpoints: 2, total: 2 });
      // the model's phase ends, the engine's status stays until the answer's words arrive
      meta.onPhase?.(null);
      seen.push(c.getState().phase);
      meta.onAssistantDelta?.("Готово");
      seen.push(c.getState().phase);
      yield "Готово";
      meta.onContextBudget?.({ contextSize: 8192, promptTokens: 1300, step: 2 });
      sched.run();
      seen.push(answerOf(c).modelUsage ?? null);
      meta.onUsage?.({ inputTokens: 1350, outputTokens: 20 });
    })));
    expect(seen).toEqual([{ stage: "loading", percent: 40 }, { stage: "compacting", checkpoints: 2, total: 2 }, null, null]);
    const answer = answerOf(c);
    expect(answer.contextBudget).toMatchObject({ promptTokens: 1300, round: 2, modelId: "m" });
    expect(answer.modelUsage).toEqual({ requestId: (answer.contextBudget as { requestId: string }).requestId, modelId: "m", inputTokens: 1350, outputTokens: 20 });
    expect(answer.turnUsage).toEqual({ inputTokens: 2450, outputTokens: 70, count: 2 });
    expect(answer.agentEvents).toEqual([{ stage: "compacting", checkpoints: 2, total: 2, at: 10_000 }]);
    expect(c.getState().phase).toBeNull();
    // a report that comes after the turn changes nothing
    late!.onAgentStatus?.({ stage: "retrying_model" });
    late!.onUsage?.({ inputTokens: 1, outputTokens: 1 });
    sched.run();
    expect(c.getState().phase).toBeNull();
    expect(answerOf(c).turnUsage).toEqual({ inputTokens: 2450, outputTokens: 70, count: 2 });
  });

  it("a new kernel task's turn: every listener hears of it at once, the screen on the next frame or before its records are first stored; what the view changes beside it goes first", async () => {
    const log: string[] = [];
    const store = {
      readChatSync: () => [],
      readChat: async () => [],
      watch: () => () => undefined,
      writeChat: async (_key: string, messages: unknown[]) => (log.push("stored " + messages.length), true),
    } as unknown as ChatStore;
    const sched = new Frames();
    const agent = (before: (meta: ChatTurnMeta) => Promise<void>): ChatTurn => ({
      ...stub(async function* (meta) {
        await before(meta);
        // the kernel took the task
        log.push("taken");
        meta.onRun?.({ runId: "r" + log.length, state: "running" });
        yield "ok";
      }),
      usesKernel: () => true,
    });
    const c = new ChatSessionController("k", "c", store, sched);
    c.subscribe(() => log.push(`heard ${c.getState().messages.length}`));
    c.subscribeShown(() => log.push(`shown ${c.shownState().messages.length}`));
    const onShown = () => log.push("list moved");
    const nextTask = () => new Promise((r) => setTimeout(r, 0));
    const cases: Array<[string, (meta: ChatTurnMeta) => Promise<void>]> = [
      // the folder's reads leave in the send's own task; a task after it draws nothing, the frame
      // that comes while they are on their way draws the turn
      ["reads", async () => {
        log.push("reads");
        await nextTask();
        log.push("a task later");
        sched.run();
      }],
      // the kernel's word comes before a frame
      ["word", async () => undefined],
    ];
    for (const [name, before] of cases) {
      log.length = 0;
      await c.send(name, inputs(agent(before)), { onShown });
      const n = c.getState().messages.length;
      const road = {
        reads: ["reads", "a task later", `shown ${n}`, "list moved", "taken"],
        word: ["taken", `shown ${n}`, "list moved"],
      }[name]!;
      expect(log.slice(0, road.length + 3), name).toEqual([`heard ${n}`, `heard ${n}`, ...road, `stored ${n}`]);
      expect(c.shownState()).toBe(c.getState());
    }
    // the own loop's turn is stored at once: the list moves first and the screen hears of it with the rest
    log.length = 0;
    await c.send("свой цикл", inputs(stub(async function* () { yield "ok"; })), { onShown });
    const n = c.getState().messages.length;
    expect(log.slice(0, 4)).toEqual(["list moved", `heard ${n}`, `shown ${n}`, `stored ${n}`]);
  });

  it("in the browser host, a new kernel task's turn is drawn on the frame after its Start has gone, or once the folder kept it waiting too long", async () => {
    setHostForTests({ kind: "browser", invoke: async () => null, listen: async () => async () => undefined });
    // the bound on the wait is run by the test
    class Timed extends Frames {
      timers: Array<() => void> = [];
      override timeout(fn: () => void, ms: number) {
        if (ms < 1000) this.timers.push(fn);
        return 0 as unknown as ReturnType<typeof setTimeout>;
      }
    }
    for (const startGoes of [true, false]) {
      const sched = new Timed();
      const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
      const log: string[] = [];
      c.subscribeShown(() => log.push(`shown ${c.shownState().messages.length}`));
      const agent: ChatTurn = {
        ...stub(async function* (meta) {
          // a frame while the folder's reads are on their way draws nothing yet
          sched.run();
          log.push("frame");
          if (startGoes) meta.onStartSent?.();
          else sched.timers.forEach((fn) => fn());
          log.push(startGoes ? "Start sent" : "waited long enough");
          sched.run();
          log.push("frame");
          meta.onRun?.({ runId: "r", state: "running" });
          yield "ok";
        }),
        usesKernel: () => true,
      };
      await c.send("вопрос", inputs(agent), {});
      expect(log.slice(0, 4), String(startGoes)).toEqual(["frame", startGoes ? "Start sent" : "waited long enough", "shown 2", "frame"]);
    }
  });

  it("reach the screen with the run's writer: many reports within a frame are one update", async () => {
    const sched = new Frames();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    let updates = 0;
    let last: ChatMessage[] = c.getState().messages;
    c.subscribe(() => {
      if (c.getState().messages !== last) updates += 1;
      last = c.getState().messages;
    });
    let inFrame = -1;
    await c.send("x", inputs(stub(async function* (meta) {
      const before = updates;
      for (let i = 1; i <= 100; i++) {
        meta.onContextBudget?.({ contextSize: 8192, promptTokens: i, step: i });
        meta.onUsage?.({ inputTokens: i, outputTokens: 1 });
      }
      sched.run();
      inFrame = updates - before;
      yield "ok";
    })));
    expect(inFrame).toBe(1);
    expect(answerOf(c).turnUsage).toMatchObject({ count: 100, outputTokens: 100 });
  });
});

describe("a turn of the own loop", () => {
  // The first request refuses the reasoning level; the repeat without it answers and is measured.
  function refusingModel(): RoundModelClient & { sent: Array<Record<string, unknown>> } {
    const sent: Array<Record<string, unknown>> = [];
    return {
      sent,
      prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 16384 }),
      async *round(options) {
        sent.push(options);
        if (sent.length === 1) throw Object.assign(new Error("runtime chat: 400 Unsupported parameter: reasoning_effort"), { status: 400 });
        yield { type: "text", text: "Ответ." };
        yield { type: "usage", usage: { inputTokens: 420, outputTokens: 7, promptChars: 1400 } };
        return { finishReason: "stop", toolCalls: [] };
      },
    };
  }

  it("measures its request in the answer and says which level the provider refused", async () => {
    const model = refusingModel();
    const turn = { model: "api:m", provider: "api", reasoningEffort: "high" as const };
    const agent = chatTurn({ bridge: null, client: model, accountId: null, chatId: "c", storageKey: null, settings: turn, cwd: null, accessMode: "manual", tools: [], execute: async () => ({ content: [] }) });
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), new Frames());
    const refused: RefusedEffort[] = [];
    c.onEffortRefused = (r) => refused.push(r);
    await c.send("вопрос", inputs(agent, turn));
    expect(refused).toEqual([{ model: "api:m", provider: "api", level: "high" }]);
    expect(model.sent[1]).toMatchObject({ omitReasoning: true });
    const answer = answerOf(c);
    expect(answer.content).toContain("Ответ.");
    expect(answer.modelUsage).toMatchObject({ inputTokens: 420, outputTokens: 7, promptChars: 1400, modelId: "api:m" });
    // the repeat of the refused request is its own request: the measure belongs to it
    expect((answer.modelUsage as { requestId: string }).requestId).toBe((answer.contextBudget as { requestId: string }).requestId);
    expect(answer.contextBudget).toMatchObject({ round: 1, contextSize: 16384 });
    expect(lastRequest(c.getState().messages)).toMatchObject({ measuredInput: 420, lastOutput: 7 });
  });
});

describe("a model loaded before the turn", () => {
  it("shows its load from the time remembered for it, and remembers this one", async () => {
    localStorage.setItem(PHASE_STATS_KEY, JSON.stringify({ "quorvanta:big": { loadMs: 4000 } }));
    const sched = new Frames();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    const phases: unknown[] = [];
    await c.send("x", {
      ...inputs(stub(async function* () {
        phases.push(c.getState().phase);
        yield "ok";
      }), { model: "big", provider: "quorvanta" }),
      loadModel: async () => {
        phases.push(c.getState().phase);
        sched.t += 3000;
      },
    });
    expect(phases).toEqual([{ stage: "loading", percent: 0 }, null]);
    expect(JSON.parse(localStorage.getItem(PHASE_STATS_KEY)!)).toEqual({ "quorvanta:big": { loadMs: 3000 } });
  });
});

describe("the answer's record of its requests", () => {
  const answer = (fields: Partial<ChatMessage> = {}): ChatMessage => ({ id: "a", role: "assistant", content: "", timestamp: 1, ...fields });

  it.each<[string, ChatMessage, boolean]>([
    ["a measure of the same request stays", answer({ modelUsage: { requestId: "r2", inputTokens: 5 } }), true],
    ["a measure of an earlier request goes", answer({ modelUsage: { requestId: "r1", inputTokens: 5 } }), false],
    ["a stored measure without a request goes", answer({ modelUsage: { inputTokens: 5 } }), false],
  ])("a new budget: %s", (_name, m, kept) => {
    const next = withBudget(m, { contextSize: 4096, promptTokens: 10 }, "r2", "m", 3);
    expect(next.contextBudget).toEqual({ contextSize: 4096, promptTokens: 10, round: 3, modelId: "m", requestId: "r2" });
    expect("modelUsage" in next).toBe(kept);
  });

  it("keeps the newest engine events only", () => {
    let m = answer();
    for (let i = 0; i < AGENT_EVENTS_KEPT + 5; i++) m = withAgentEvent(m, { stage: "compacting", checkpoints: i }, i);
    expect(m.agentEvents).toHaveLength(AGENT_EVENTS_KEPT);
    expect((m.agentEvents as Array<{ checkpoints: number }>)[0].checkpoints).toBe(5);
  });

  it("sums the answer's requests for its footer, a resumed run's earlier ones included", () => {
    const m = withUsage(withUsage(answer({ turnUsage: { inputTokens: 100, outputTokens: 10, count: 1 } }), { inputTokens: 200, outputTokens: 20 }, "r1", "m"), { outputTokens: 5, totalMs: -1 }, "r2", "m");
    expect(m.turnUsage).toEqual({ inputTokens: 300, outputTokens: 35, count: 3 });
    expect(m.modelUsage).toEqual({ requestId: "r2", modelId: "m", outputTokens: 5 });
  });

  it("gives the summary the budget's parts, the engine's vision tokens as images", () => {
    const budget = { contextSize: 8192, textTokens: 3000, toolTokens: 800, visionTokens: 500, outputTokens: 1500, safetyTokens: 256, droppedTurns: 2, removedMessages: 0, promptTokens: 4300 };
    expect(budgetBreakdownOf(budget, 4100)).toEqual({ contextSize: 8192, textTokens: 3000, toolTokens: 800, imageTokens: 500, outputTokens: 1500, safetyTokens: 256, measuredInput: 4100, droppedTurns: 2, removedMessages: 0 });
    expect(budgetBreakdownOf(budget, null)).not.toHaveProperty("measuredInput");
  });
});
