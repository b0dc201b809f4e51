// An opened chat with a live background run follows it: the run's projections replace its message,
// the watcher gets the tools of the run's own project folder, and a lost connection is named.
import { describe, expect, it } from "vitest";
import type { ChatTurn } from "../../agent/agent";
import type { ModelClient } from "../../model/modelClient";
import { ChatStore } from "./chatStore";
import { ChatSessionController, type Scheduler, type TurnInputs } from "./sessionController";

const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => Date.now() };
const plain = {} as ModelClient;
type Handlers = Parameters<NonNullable<ChatTurn["observeBackground"]>>[0];

const saved = (state: string, content: string, revision: number) => ({
  assistantId: "asst-bg",
  recoveredAt: 5,
  content,
  agentRun: { runId: "r-bg", state, revision, executor: "background-v1", projectPath: "/work/app" },
  duration: null,
  isCancelled: false,
  isError: false,
});

function chatWithBackgroundRun() {
  const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
  let handlers: Handlers | null = null;
  let stopped = 0;
  const folders: Array<string | null> = [];
  const agent = (folder: string | null): ChatTurn => ({
    stream: () => {
      throw new Error("a background run is not streamed by the chat");
    },
    pause: async () => false,
    savedRuns: async () => [saved("running", "идёт", 3)],
    observeBackground: (h) => {
      folders.push(folder);
      handlers = h;
      return () => (stopped += 1);
    },
  });
  const inputs = (folder: string | null): TurnInputs => ({ client: plain, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, agent: agent(folder) });
  return { c, inputs, handlers: () => handlers as unknown as Handlers, folders, stopped: () => stopped };
}

describe("a chat with a live background run", () => {
  it("watches it with the tools of the run's folder and shows each new state", async () => {
    const chat = chatWithBackgroundRun();
    await chat.c.restoreRuns(chat.inputs("/other"), chat.inputs);
    expect(chat.folders).toEqual(["/work/app"]);
    expect(chat.c.getState().messages.map((m) => [m.id, m.content])).toEqual([["asst-bg", "идёт"]]);
    chat.handlers().onProjection(saved("completed", "готово", 9) as never);
    expect(chat.c.getState().messages.map((m) => [m.id, m.content])).toEqual([["asst-bg", "готово"]]);
    chat.c.cancel();
    expect(chat.stopped()).toBe(1);
  });

  it("names a lost connection to the background executor", async () => {
    const chat = chatWithBackgroundRun();
    await chat.c.restoreRuns(chat.inputs("/work/app"));
    chat.handlers().onError(new Error("Kernel: owner_changed"));
    expect(chat.c.getState().error).toBe("Связь с фоновым исполнителем недоступна: Kernel: owner_changed");
  });
});
