import { describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { ChatSessionController, type Scheduler, type SessionState, type TurnInputs } from "../chat/session/sessionController";
import { ChatStore } from "../chat/session/chatStore";
import { sameFields, useShown } from "../chat/session/useShown";
import { SummaryEntries } from "../chat/summary";
import type { ChatMessage } from "../chat/session/history";
import type { ModelClient } from "../model/modelClient";
import type { ChatTurn } from "../agent/agent";
import { Composer } from "../chat/composer/Composer";
import { chatFacts, chatSourcesPick } from "./ChatViewParts";

// the screen's throttle is not what these tests are about: its waits end in the next task
const soon: Scheduler = { frame: (fn) => fn(), timeout: (fn) => setTimeout(fn, 0), clear: (t) => clearTimeout(t), now: () => Date.now() };
const nextTask = () => act(async () => new Promise<void>((r) => setTimeout(r, 0)));

// a model that answers piece by piece, each piece when the test lets it go
function steppedClient() {
  const gates: Array<() => void> = [];
  const client = {
    async *chatStream() {
      for (const piece of ["Привет", "! Как", " дела?"]) {
        await new Promise<void>((r) => gates.push(r));
        yield piece;
      }
    },
  } as unknown as ModelClient;
  const next = async () => {
    for (let i = 0; i < 20 && !gates.length; i++) await act(async () => undefined);
    await act(async () => gates.shift()!());
  };
  return { client, next };
}

const pickFacts = (s: SessionState) => chatFacts(s, false);
const pickMessages = (s: SessionState) => s.messages;

describe("the chat screen's parts", () => {
  it("a streamed piece renders the part that shows the messages, not the screen around it", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), soon);
    const renders = { screen: 0, turns: 0 };
    let shownText = "";
    function Turns() {
      const messages = useShown(c, pickMessages);
      renders.turns++;
      shownText = messages.map((m) => m.content).join("|");
      return null;
    }
    function Screen() {
      const facts = useShown(c, pickFacts, sameFields);
      renders.screen++;
      return facts.hasMessages ? <Turns /> : null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Screen />));
    const { client, next } = steppedClient();
    const inputs: TurnInputs = { client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 };
    let sending!: Promise<boolean>;
    await act(async () => {
      sending = c.send("вопрос", inputs);
    });
    await next();
    const screenAtFirstPiece = renders.screen;
    const turnsAtFirstPiece = renders.turns;
    await next();
    for (let i = 0; i < 20 && shownText !== "вопрос|Привет! Как"; i++) await nextTask();
    expect(shownText).toBe("вопрос|Привет! Как");
    expect(renders.turns).toBeGreaterThan(turnsAtFirstPiece);
    expect(renders.screen).toBe(screenAtFirstPiece);
    await next();
    await act(async () => void (await sending));
    expect(shownText).toBe("вопрос|Привет! Как дела?");
    // the end of the answer is the screen's again: the composer leaves its streaming state
    expect(renders.screen).toBeGreaterThan(screenAtFirstPiece);
    await act(async () => root.unmount());
  });

  it("the run turning steerable and a steer on its way render the composer, not the screen around it", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), soon);
    let live!: () => void;
    const steerable = new Promise<void>((r) => (live = r));
    let confirm!: () => void;
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const agent: ChatTurn = {
      async *stream(_m, _signal, meta) {
        yield "…";
        await steerable;
        meta.onRun?.({ runId: "r1", state: "running" });
        await held;
      },
      pause: async () => false,
      canSteer: (run) => (run as { state?: string } | undefined)?.state === "running",
      steer: () => new Promise((r) => (confirm = () => r({ ok: true, run: { id: "r1", state: "running", turns: [], evidence: [] } }))),
    };
    const inputs: TurnInputs = { client: steppedClient().client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, agent };
    let screens = 0;
    function Screen() {
      const facts = useShown(c, pickFacts, sameFields);
      screens++;
      return <Composer streaming={facts.isStreaming} steerChat={c} disabledReason={null} onSend={(t) => c.send(t, inputs)} onStop={() => {}} mode="manual" onMode={() => {}} picker={null} errors={[]} />;
    }
    const container = document.createElement("div");
    const root = createRoot(container);
    await act(async () => root.render(<Screen />));
    const field = container.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    const sendButton = () => container.querySelector<HTMLButtonElement>("[data-testid=composer-send]");
    let sending!: Promise<boolean>;
    await act(async () => {
      sending = c.send("задача", inputs);
    });
    for (let i = 0; i < 20 && !c.shownState().isStreaming; i++) await nextTask();
    const streamingScreens = screens;
    expect(field.placeholder).toBe("Работайте вместе с Velquin...");
    expect(sendButton()).toBeNull();
    await act(async () => live());
    for (let i = 0; i < 20 && !c.shownState().canSteer; i++) await nextTask();
    expect(field.placeholder).toBe("Уточнить текущую задачу…");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "и проверь тесты");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(sendButton()!.getAttribute("aria-busy")).toBe("true");
    await act(async () => confirm());
    for (let i = 0; i < 20 && field.value; i++) await nextTask();
    expect(field.value).toBe("");
    expect(sendButton()!.getAttribute("aria-busy")).toBeNull();
    expect(screens).toBe(streamingScreens);
    await act(async () => {
      release();
      await sending;
    });
    expect(field.placeholder).toBe("Работайте вместе с Velquin...");
    await act(async () => root.unmount());
  });

  it("works the side panel's sources out again only when the chat's entries changed", () => {
    const pick = chatSourcesPick(new SummaryEntries(), []);
    const user: ChatMessage = { id: "u", role: "user", content: "вопрос", timestamp: 0 };
    const state = (answer: string) => ({ messages: [user, { id: "a", role: "assistant", content: answer, timestamp: 1 }] }) as SessionState;
    const first = pick(state("Привет"));
    expect(first).toEqual([]);
    expect(pick(state("Привет! Как"))).toBe(first);
    const linked = pick(state("Привет! См. [документацию](https://example.com/docs)"));
    expect(linked.map((s) => s.ref)).toEqual(["https://example.com/docs"]);
    expect(pick(state("Привет! См. [документацию](https://example.com/docs)"))).toBe(linked);
  });

  it.each([
    ["keeps the last pick while it shows the same", { a: 1, b: "x" }, { a: 1, b: "x" }, true],
    ["takes a pick with a changed field", { a: 1, b: "x" }, { a: 2, b: "x" }, false],
    ["takes a pick with a field more", { a: 1 } as Record<string, unknown>, { a: 1, b: undefined } as Record<string, unknown>, false],
  ])("%s", (_, a, b, same) => {
    expect(sameFields(a, b)).toBe(same);
  });
});
