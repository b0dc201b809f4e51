import { describe, expect, it } from "vitest";
import { decideSend, endsRunFirst, engineStatus, REFUSALS, streamAgentTurn, TurnContent } from "./agentTurn";
import type { AgentModelPort } from "./modelPort";
import { KernelRunClient } from "./kernelRunClient";
import type { RunSnapshot } from "./runProjection";

const run = (over: Partial<RunSnapshot>): RunSnapshot => ({ id: "r", state: "completed", turns: [], evidence: [], ...over });
const paused = run({ state: "queued", interruption: { id: "i1", status: "paused" } });
const blockedQuestion = run({ state: "blocked", interaction: { questionId: "q1", status: "pending" } });

describe("send decisions", () => {
  it.each([
    ["no earlier run", "Привет", null, 0, undefined, { kind: "new" }],
    ["a continue request on a paused run", "Продолжай.", paused, 0, undefined, { kind: "resume", runId: "r", interruptionId: "i1" }],
    ["another text on a paused run", "Продолжай работу над другим", paused, 0, undefined, { kind: "refuse", message: REFUSALS.writeContinue }],
    ["attachments with a resume", "продолжай", paused, 1, undefined, { kind: "refuse", message: REFUSALS.attachments }],
    ["an answer to the pending question", "Да", blockedQuestion, 0, undefined, { kind: "answer", runId: "r", questionId: "q1", answer: "Да" }],
    ["an answer meant for another question", "Да", blockedQuestion, 0, "q2", { kind: "refuse", message: REFUSALS.otherQuestion }],
    ["a continue request without an interrupted run", "Продолжай", run({}), 0, undefined, { kind: "new" }],
  ])("%s", (_name, text, lastRun, attachments, questionId, expected) => {
    expect(decideSend({ text, lastRun, attachments, questionId })).toEqual(expected);
  });

  it("asks for a new limit before resuming a run that reached it", () => {
    expect(decideSend({ text: "Продолжить", lastRun: paused, attachments: 0, limitReached: true })).toEqual({ kind: "refuse", message: REFUSALS.limit });
    expect(decideSend({ text: "Продолжить", lastRun: paused, attachments: 0, limitReached: true, executionBudget: { version: 2, profile: "long-v2" } })).toMatchObject({ kind: "resume" });
  });
});

describe("a run ended before the text starts a new task", () => {
  const unknown = run({ state: "blocked", error: { code: "outcome_unknown" } });
  it.each([
    ["another text over a paused run", paused, "Сделай другое", true],
    ["a continue request over a paused run", paused, "Продолжай.", false],
    ["a continue request while the pause is not in yet", run({ state: "running", interruption: { id: "i1", status: "requested" } }), "продолжай", false],
    ["any text over a run of unknown outcome", unknown, "Продолжай", true],
    ["an answer to the run's question", blockedQuestion, "Да", false],
    ["a run that ended", run({ state: "cancelled", interruption: { id: "i1", status: "paused" } }), "Новое", false],
    ["a resumed run", run({ state: "running", interruption: { id: "i1", status: "resumed" } }), "Новое", false],
  ])("%s: %s", (_name, lastRun, text, expected) => {
    expect(endsRunFirst(lastRun, text)).toBe(expected);
  });
});

describe("turn content", () => {
  it("cuts reset counts and stops changing after the final projection", () => {
    const content = new TurnContent("abc");
    content.chunk("defghijklmnop");
    expect(content.chunk("<velquin-reset>12</velquin-reset>")).toBe("abcd");
    content.final("final");
    expect(content.chunk("more")).toBe("final");
  });
});

describe("engine choice", () => {
  const port: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "", contextSize: 8192, maxTokens: 512 }),
    async *streamStep() {
      yield { type: "text", text: "own loop" };
      yield { type: "finish", reason: "stop" };
    },
  };
  const kernel = new KernelRunClient({ agentKernelStatus: async () => ({ available: false, reason: "down" }), agentKernelRequest: async () => ({}) });

  it("uses the own loop for a chat without a scope even in the desktop application", async () => {
    let text = "";
    for await (const chunk of streamAgentTurn({ model: "m", messages: [], callTool: async () => ({}) }, new AbortController().signal, { scope: null, chatId: "c" }, { kernel, model: port })) {
      text += chunk;
    }
    expect(text).toBe("own loop");
    expect(await engineStatus({ kernel, model: port }, null, "api")).toMatchObject({ engine: "legacy", reason: "Этот чат использует прежний движок" });
  });

  it("fails the turn when the kernel is down instead of falling back", async () => {
    const turn = streamAgentTurn(
      { model: "m", messages: [], callTool: async () => ({}), adapterFactory: () => ({ async *generate() {} }) },
      new AbortController().signal,
      { scope: { accountId: "a" }, chatId: "c" },
      { kernel, model: port },
    );
    await expect(turn.next()).rejects.toMatchObject({ code: "kernel_unavailable", message: "Агентное ядро недоступно: down" });
  });
});
