// The retry the failure card runs: refused while an agent question waits; a blocked or stopped run is ended first.
import { describe, expect, it } from "vitest";
import { ChatStore } from "../session/chatStore";
import type { ChatMessage } from "../session/history";
import { ChatSessionController, RETRY_WAITS, type RunControlsPort, type Scheduler, type TurnInputs } from "../session/sessionController";
import type { ModelClient } from "../../model/modelClient";

const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 1000 };

function controllerWith(messages: ChatMessage[]) {
  const key = "velquin-desktop.side-chat.a." + Math.random().toString(36).slice(2);
  localStorage.setItem(key, JSON.stringify(messages));
  return new ChatSessionController(key, "c", new ChatStore(() => ({})), sched);
}

describe("retrying a failed answer", () => {
  const user: ChatMessage = { id: "u1", role: "user", content: "вопрос", timestamp: 1 };
  const failed = (agentRun?: Record<string, unknown>): ChatMessage => ({ id: "a1", role: "assistant", content: "Ошибка: x", timestamp: 2, isError: true, errorMessage: "x", ...(agentRun ? { agentRun } : {}) });
  it.each<[string, ChatMessage[], boolean]>([
    ["a plain failed answer", [user, failed()], true],
    ["a failed run that is over", [user, failed({ runId: "r", state: "failed", interruption: { status: "paused" } })], true],
    ["a question of the agent still open", [user, failed({ runId: "r", state: "running", interaction: { status: "pending", questionId: "q" } })], false],
    // a plain answer after the run means the run no longer holds the chat
    ["an old interrupted run with a plain answer after it", [user, failed({ runId: "r", state: "queued", interruption: { status: "paused" } }), { ...user, id: "u2" }, { ...failed(), id: "a2" }], true],
  ])("%s: %s", async (_name, messages, runs) => {
    let asked = 0;
    const client = {
      async *chatStream() {
        asked++;
        yield "Новый ответ достаточной длины.";
      },
    } as unknown as ModelClient;
    const inputs: TurnInputs = { client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 };
    const c = controllerWith(messages);
    const last = messages.filter((m) => m.role === "user").at(-1)!;
    expect(await c.retry(last.id, inputs)).toBe(runs);
    expect(asked).toBe(runs ? 1 : 0);
    if (!runs) {
      expect(c.getState().error).toBe(RETRY_WAITS);
      expect(c.getState().messages).toEqual(messages);
    }
  });
});

describe("retrying the answer of a blocked run", () => {
  const user: ChatMessage = { id: "u1", role: "user", content: "вопрос", timestamp: 1 };
  const blockedRun = { runId: "r1", state: "blocked", errorCode: "outcome_unknown", unknownEffect: { label: "запись", operationId: "op" } };
  const blocked = (id = "a1", runId = "r1"): ChatMessage => ({ id, role: "assistant", content: "Ошибка: Неизвестно, выполнилось ли последнее действие.", timestamp: 2, isError: true, errorMessage: "x", agentRun: { ...blockedRun, runId } });
  // what the kernel answers a cancel with: the run, now cancelled
  const cancelledRun = (runId: string, assistantId: string) => ({ id: runId, chatId: "c", state: "cancelled", revision: 3, request: { assistantId }, turns: [], evidence: [] });

  function setup(messages: ChatMessage[], cancel: (runId: string, messageId: string) => Promise<unknown>) {
    const events: string[] = [];
    const client = {
      async *chatStream() {
        events.push("model");
        yield "Новый ответ достаточной длины.";
      },
    } as unknown as ModelClient;
    const inputs: TurnInputs = { client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 };
    const controls: RunControlsPort = {
      async resultAction(message, command, fields) {
        events.push(`${command} ${String(fields.runId)} ${message.id}`);
        return { reply: await cancel(String(fields.runId), message.id), projection: null };
      },
      researchPackage: () => Promise.reject(new Error("not used")),
      cancelChat: () => Promise.reject(new Error("not used")),
    };
    return { c: controllerWith(messages), events, inputs, controls };
  }

  it("cancels the run in the kernel before the model is asked again", async () => {
    const { c, events, inputs, controls } = setup([user, blocked()], async (runId, id) => cancelledRun(runId, id));
    expect(await c.retry("u1", inputs, undefined, controls)).toBe(true);
    expect(events).toEqual(["Cancel r1 a1", "model"]);
    expect(c.getState().messages[1]).toMatchObject({ id: "a1", content: "Новый ответ достаточной длины." });
    expect(c.getState().messages[1].agentRun).toBeUndefined();
  });

  it("a run the user stopped is ended in the kernel, then answered anew", async () => {
    const stopped: ChatMessage = { id: "a1", role: "assistant", content: "Начало ответа", timestamp: 2, isCancelled: true, agentRun: { runId: "r1", state: "queued", interruption: { status: "paused", reason: "user_pause" } } };
    const { c, events, inputs, controls } = setup([user, stopped], async (runId, id) => cancelledRun(runId, id));
    expect(await c.retry("u1", inputs, undefined, controls)).toBe(true);
    expect(events).toEqual(["Cancel r1 a1", "model"]);
    expect(c.getState().messages[1]).toMatchObject({ id: "a1", content: "Новый ответ достаточной длины." });
  });

  it("a newer answer's blocked run is cancelled too, and shows its run as the kernel now has it", async () => {
    const messages = [user, { ...blocked(), agentRun: undefined, isError: true }, { ...user, id: "u2" }, blocked("a2", "r2")];
    const { c, events, inputs, controls } = setup(messages, async (runId, id) => cancelledRun(runId, id));
    expect(await c.retry("u1", inputs, undefined, controls)).toBe(true);
    expect(events).toEqual(["Cancel r2 a2", "model"]);
    const a2 = c.getState().messages.find((m) => m.id === "a2")!;
    expect(a2).toMatchObject({ isCancelled: true, isError: false });
    expect((a2.agentRun as { state: string }).state).toBe("cancelled");
  });

  it.each<[string, boolean, string]>([
    ["the kernel refuses the cancel", true, "refused"],
    ["no kernel serves this chat", false, "Агентное ядро недоступно для этого ответа."],
  ])("%s: nothing runs and the chat stays as it was", async (_name, kernel, error) => {
    const messages = [user, blocked()];
    const { c, events, inputs, controls } = setup(messages, async () => {
      throw new Error("refused");
    });
    expect(await c.retry("u1", inputs, undefined, kernel ? controls : null)).toBe(false);
    expect(events.filter((e) => e === "model")).toEqual([]);
    expect(c.getState().error).toBe(error);
    expect(c.getState().messages).toEqual(messages);
  });

  it("without a model the run is left alone", async () => {
    const { c, events, controls } = setup([user, blocked()], async (runId, id) => cancelledRun(runId, id));
    expect(await c.retry("u1", null, undefined, controls)).toBe(false);
    expect(events).toEqual([]);
    expect(c.getState().error).toBe("Модель не выбрана или не загружена");
  });
});
