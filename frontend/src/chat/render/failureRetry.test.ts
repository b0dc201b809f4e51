// The retry the failure card runs: refused while a saved task or an agent question waits.
import { describe, expect, it } from "vitest";
import { ChatStore } from "../chatStore";
import type { ChatMessage } from "../history";
import { ChatSessionController, RETRY_WAITS, type Scheduler, type TurnInputs } from "../sessionController";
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
    ["an interrupted run", [user, failed({ runId: "r", state: "queued", interruption: { status: "paused" } })], false],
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
