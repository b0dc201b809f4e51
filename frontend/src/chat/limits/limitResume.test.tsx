import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { REFUSALS, type ChatTurn } from "../../agent/agent";
import type { ModelClient } from "../../model/modelClient";
import { ChatStore } from "../session/chatStore";
import type { ChatMessage } from "../session/history";
import { ChatSessionController, type Scheduler, type TurnInputs } from "../session/sessionController";
import { profileLimits, resumePlan } from "./limits";
import { limitStoppedAnswer, useLimitResume } from "./useLimitResume";

const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 5000 };
const plain = { chatStream: () => { throw new Error("an agent turn never takes the plain stream"); } } as unknown as ModelClient;

// what the kernel leaves on an answer whose run used up its 64 steps
const normal = profileLimits("normal-v2");
const execution = { budget: normal, modelRequests: 64, httpAttempts: 70, activeMs: 600_000, totalTokens: 120_000, spendRub: 0 };
const stoppedRun = { runId: "r1", state: "budget_exhausted", interruption: { id: "i1", reason: "budget", status: "paused" }, errorCode: "budget_exhausted" };

function stoppedChat(run: Record<string, unknown> = stoppedRun) {
  const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
  (c as unknown as { state: { messages: ChatMessage[] } }).state.messages = [
    { id: "user-1", role: "user", content: "большая задача", timestamp: 1 },
    { id: "asst-2", role: "assistant", content: "сделано 64 шага", timestamp: 2, agentRun: run },
  ];
  const turns: { resume: unknown }[] = [];
  const agent: ChatTurn = {
    async *stream(_messages, _signal, meta) {
      turns.push({ resume: meta.resume });
      yield " и дальше";
    },
    pause: async () => false,
  };
  const inputs: TurnInputs = { client: plain, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, agent };
  return { c, turns, inputs };
}

describe("continuing a run stopped at its limits", () => {
  it("is refused without new limits, resumes the same run with them, and any other text starts a new task", async () => {
    const refused = stoppedChat();
    expect(await refused.c.send("Продолжай", refused.inputs)).toBe(false);
    expect(refused.c.getState().error).toBe(REFUSALS.limit);
    expect(refused.turns).toEqual([]);

    const raised = { ...normal, profile: "custom-v1", modelRequests: 128 };
    const resumed = stoppedChat();
    expect(await resumed.c.resume("asst-2", raised, resumed.inputs)).toBe(true);
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(resumed.turns).toEqual([{ resume: { runId: "r1", interruptionId: "i1", executionBudget: raised } }]);
    // the run goes on in its own answer
    expect(resumed.c.getState().messages.map((m) => [m.id, m.content])).toEqual([
      ["user-1", "большая задача"],
      ["asst-2", "сделано 64 шага и дальше"],
      ["user-5000", "Продолжить"],
    ]);

    const fresh = stoppedChat();
    expect(await fresh.c.send("новая задача", fresh.inputs)).toBe(true);
    expect(fresh.turns).toEqual([{ resume: undefined }]);
    expect(fresh.c.getState().messages).toHaveLength(4);
  });

  it.each<[string, unknown, boolean, { kind: string; modelRequests?: number }]>([
    ["64 used steps resume with 128 at once", execution, false, { kind: "resume", modelRequests: 128 }],
    ["with the diagnostics switch on the dialog asks", execution, true, { kind: "dialog", modelRequests: 64 }],
    // a spend limit without rouble accounting does not pass the checks: the user removes it first
    ["a raise that fails the checks opens the dialog", { ...execution, budget: { ...normal, spendRub: 5 } }, false, { kind: "dialog", modelRequests: 64 }],
  ])("%s", (_name, x, diagnostics, expected) => {
    const plan = resumePlan(x, { provider: "api" }, diagnostics);
    expect({ kind: plan.kind, modelRequests: plan.budget.modelRequests }).toEqual(expected);
  });
});

let root: Root | null = null;
let container: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root?.unmount());
  container.remove();
});

function Harness({ chat, snapshot, onHandled }: { chat: ReturnType<typeof stoppedChat>; snapshot: (runId: string) => Promise<unknown>; onHandled: (r: boolean | null) => void }) {
  const limits = useLimitResume({
    controller: chat.c,
    stopped: limitStoppedAnswer(chat.c.getState().messages),
    inputs: () => chat.inputs,
    binding: { provider: "api" },
    snapshot,
    onError: () => undefined,
  });
  return (
    <>
      <button data-testid="continue" onClick={() => void limits.continueAtLimit("Продолжить").then(onHandled)} />
      {limits.dialog}
    </>
  );
}

describe("the limits dialog before a resume", () => {
  it("reads the run's use from the kernel and resumes only above it", async () => {
    localStorage.setItem("velquin.agentDiagnostics", "1");
    const chat = stoppedChat();
    const asked: string[] = [];
    const handled: (boolean | null)[] = [];
    await act(async () =>
      root!.render(<Harness chat={chat} snapshot={async (id) => (asked.push(id), { execution })} onHandled={(r) => handled.push(r)} />),
    );
    await act(async () => container.querySelector<HTMLButtonElement>("[data-testid=continue]")!.click());
    expect(asked).toEqual(["r1"]);
    expect(handled).toEqual([false]);
    const dialog = container.querySelector<HTMLElement>("[data-testid=limits-dialog]")!;
    expect(dialog.textContent).toContain("Продление сохраняет использованные запросы, время и расходы.");
    expect(dialog.textContent).toContain("Уже использовано запросов: 64");

    const steps = Array.from(dialog.querySelectorAll("label")).find((l) => l.textContent?.startsWith("Лимит шагов модели"))!.querySelector("input")!;
    const setSteps = (v: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(steps, v);
        steps.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const save = () => act(async () => Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent === "Продолжить задачу")!.click());

    await save();
    expect(dialog.querySelector("[role=alert]")?.textContent).toBe("Увеличьте достигнутый лимит, чтобы продолжить ту же задачу.");
    expect(chat.turns).toEqual([]);

    await setSteps("65");
    await save();
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(chat.turns).toEqual([{ resume: { runId: "r1", interruptionId: "i1", executionBudget: { ...normal, profile: "custom-v1", modelRequests: 65 } } }]);
    expect(container.querySelector("[data-testid=limits-dialog]")).toBeNull();
  });
});
