import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AttentionTracker, attentionChatKey, markerOf, markSeen, readSeen, SEEN_PREFIX } from "./attention";
import type { ChatMessage } from "./history";
import type { ChatTurn } from "../../agent/agent";
import type { ModelClient } from "../../model/modelClient";
import type { ChatStore } from "./chatStore";
import { ChatSessionController, type Scheduler, type TurnInputs } from "./sessionController";
import { classifyRun, unclassified } from "./runStates";
import { useStartClassification } from "./useAttention";

beforeEach(() => localStorage.clear());

const msg = (role: ChatMessage["role"], extra: Partial<ChatMessage> = {}): ChatMessage => ({ id: Math.random().toString(36), role, content: "текст", timestamp: 0, ...extra });
const exec = (e: Record<string, unknown>) => `<velquin-exec>${JSON.stringify({ id: "e1", kind: "command", command: "make", ...e })}</velquin-exec>Готово`;
const question = { questions: [{ id: "q1", question: "Какой вариант?" }], interaction: { status: "pending", questionId: "q1" } };

describe("run state of a settled chat", () => {
  it.each([
    ["an empty chat", [], null],
    ["a question without answer", [msg("user")], "unanswered"],
    ["a failed answer", [msg("user"), msg("assistant", { isError: true })], "failed"],
    ["a summary after the last answer does not count", [msg("user"), msg("assistant", { isError: true }), msg("compaction")], "failed"],
    ["an agent question waiting", [msg("user"), msg("assistant", { agentRun: question })], "needs_input"],
    ["a stopped answer", [msg("user"), msg("assistant", { isCancelled: true })], "paused"],
    ["an interrupted kernel run", [msg("user"), msg("assistant", { agentRun: { interruption: { status: "paused" } } })], "paused"],
    ["a command that exited non-zero", [msg("user"), msg("assistant", { content: exec({ exitCode: 2, status: "completed" }) })], "failed"],
    ["a failed command that was interrupted", [msg("user"), msg("assistant", { content: exec({ status: "failed", interrupted: true }) })], null],
    ["a command that succeeded", [msg("user"), msg("assistant", { content: exec({ exitCode: 0, status: "completed" }) })], null],
    ["a plain answer", [msg("user"), msg("assistant")], null],
  ])("%s", (_, messages, expected) => {
    expect(classifyRun(messages as ChatMessage[])).toBe(expected);
  });

  it("classifies at start only chats without a state, at most sixty", () => {
    const sessions = [{ id: "a", state: null }, { id: "b" }, { id: "c", trashed: true }, ...Array.from({ length: 70 }, (_, i) => ({ id: `n${i}` }))];
    const picked = unclassified(sessions);
    expect(picked).toHaveLength(60);
    expect(picked[0].id).toBe("b");
  });
});

describe("chat list markers", () => {
  it.each([
    ["running", { state: "running", event: 1 }, undefined, "Модель работает", null],
    ["permission", { state: "permission", event: 0 }, "failed", "Ждёт разрешения", null],
    ["a new answer", { state: "done", event: 3 }, undefined, "Есть новый ответ", "live:done:3"],
    ["a stored question", null, "needs_input", "Ждёт ответа", null],
    ["a stored pause", null, "paused", "Остановлено", null],
    ["a stored failure", null, "failed", "Ошибка ответа", "saved:failed:7"],
    ["no marker for an unanswered chat", null, "unanswered", null, null],
  ] as const)("%s", (_, live, stored, label, seenKey) => {
    const marker = markerOf(live, stored, 7, []);
    expect(marker?.label ?? null).toBe(label);
    expect(marker?.seenKey ?? null).toBe(seenKey);
  });

  it("an error or a new answer goes once seen, and comes back with the next one", () => {
    const chat = attentionChatKey("acc", "c1");
    markSeen(chat, "live:done:3");
    expect(markerOf({ state: "done", event: 3 }, undefined, 1, readSeen(chat))).toBeNull();
    expect(markerOf({ state: "done", event: 4 }, undefined, 1, readSeen(chat))?.label).toBe("Есть новый ответ");
    markSeen(chat, "saved:failed:1");
    expect(markerOf(null, "failed", 1, readSeen(chat))).toBeNull();
    expect(markerOf(null, "failed", 2, readSeen(chat))?.label).toBe("Ошибка ответа");
    for (let i = 0; i < 20; i++) markSeen(chat, `k${i}`);
    expect(readSeen(chat)).toHaveLength(16);
    expect(readSeen(chat)[15]).toBe("k19");
    expect(localStorage.getItem(SEEN_PREFIX + encodeURIComponent(chat))).not.toBeNull();
  });

  it("follows a chat's answer from running to what it ended with; a waiting approval comes first", () => {
    let state = { isStreaming: false, messages: [] as ChatMessage[] };
    const listeners: Array<() => void> = [];
    const controller = { subscribeShown: (fn: () => void) => (listeners.push(fn), () => {}), shownState: () => state };
    const change = (next: typeof state) => ((state = next), listeners.forEach((fn) => fn()));
    const t = new AttentionTracker();
    t.watch("k", controller);
    t.watch("k", controller);
    expect(t.get("k")).toBeNull();
    change({ isStreaming: true, messages: [msg("user")] });
    expect(t.get("k")?.state).toBe("running");
    change({ isStreaming: false, messages: [msg("user"), msg("assistant", { agentRun: question })] });
    expect(t.get("k")?.state).toBe("input");
    change({ isStreaming: true, messages: [] });
    change({ isStreaming: false, messages: [msg("user"), msg("assistant", { isError: true })] });
    expect(t.get("k")?.state).toBe("error");
    t.setWaiting(["k"]);
    expect(t.get("k")?.state).toBe("permission");
    t.setWaiting([]);
    expect(t.get("k")?.state).toBe("error");
    expect(listeners).toHaveLength(1);
  });

  it("shows a chat running with the turn the screen draws, not before it", async () => {
    const frames: Array<() => void> = [];
    const sched: Scheduler = { frame: (fn) => void frames.push(fn), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 10_000 };
    const store = { readChatSync: () => [], readChat: async () => [], watch: () => () => undefined, writeChat: async () => true } as unknown as ChatStore;
    let taken = () => {};
    const gate = new Promise<void>((r) => (taken = r));
    // a kernel task's turn whose first request waits: the screen is told of it a few frames later
    const agent: ChatTurn = {
      stream: () => (async function* () {
        await gate;
        yield "ok";
      })(),
      pause: async () => false,
      usesKernel: () => true,
    };
    const turnInputs: TurnInputs = { client: {} as ModelClient, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, agent };
    const c = new ChatSessionController("k", "c", store, sched);
    const t = new AttentionTracker();
    t.watch("k", c);
    // every change of the marker comes as the screen shows the chat streaming
    const shownAtChange: boolean[] = [];
    t.subscribe(() => shownAtChange.push(c.shownState().isStreaming));
    const sent = c.send("вопрос", turnInputs);
    await vi.waitFor(() => expect(c.getState().isStreaming).toBe(true));
    expect(c.shownState().isStreaming).toBe(false);
    expect(t.get("k")).toBeNull();
    const frame = () => frames.splice(0).forEach((fn) => fn());
    await vi.waitFor(() => {
      frame();
      expect(c.shownState().isStreaming).toBe(true);
    });
    expect(t.get("k")?.state).toBe("running");
    expect(shownAtChange).toEqual([true]);
    taken();
    // the answer's last frames are drawn as the test runs them
    await vi.waitFor(() => {
      frame();
      expect(c.getState().isStreaming).toBe(false);
    });
    expect(await sent).toBe(true);
  });
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

describe("start classification", () => {
  it("reads each unclassified chat once and stores its state", async () => {
    const read: string[] = [];
    const patches: Array<[string, unknown]> = [];
    const stored: Record<string, ChatMessage[]> = { c1: [msg("user")], c2: [msg("user"), msg("assistant", { isError: true })] };
    function Probe() {
      useStartClassification("acc-start", [{ id: "c1", title: "", createdAt: 0, updatedAt: 0 }, { id: "c2", title: "", createdAt: 0, updatedAt: 0 }, { id: "c3", title: "", createdAt: 0, updatedAt: 0, state: "failed" }], true, (id, p) => patches.push([id, p.state]), async (key) => {
        read.push(key);
        return stored[key.split(".").pop()!] ?? [];
      });
      return null;
    }
    const container = document.createElement("div");
    root = createRoot(container);
    await act(async () => root!.render(<Probe />));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(read).toHaveLength(2);
    expect(patches).toEqual([["c1", "unanswered"], ["c2", "failed"]]);
    act(() => root!.render(<Probe />));
    expect(read).toHaveLength(2);
  });
});
