import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { ModelClient } from "../../model/modelClient";
import type { ChatTurn } from "../../agent/agent";
import { ChatStore } from "../session/chatStore";
import { Composer } from "./Composer";
import type { ChatMessage } from "../session/history";
import { ChatSessionController, STEER_ATTACHMENTS, type Scheduler, type TurnInputs } from "../session/sessionController";

const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 1000 };

// a stream that waits until the test lets it go, so "accepted" is seen while the answer still runs
function heldClient() {
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  const client = {
    async *chatStream() {
      await held;
      yield "ответ";
    },
  } as unknown as ModelClient;
  return { client, release };
}

const pausedRun: ChatMessage[] = [
  { id: "user-1", role: "user", content: "задача", timestamp: 1 },
  { id: "asst-2", role: "assistant", content: "…", timestamp: 2, agentRun: { runId: "r1", state: "running", interruption: { id: "i1", status: "paused" } } },
];
const agent: ChatTurn = {
  stream: () => {
    throw new Error("a refused send never streams");
  },
  pause: async () => false,
};

describe("whether a send happened", () => {
  it.each<[string, { text: string; inputs: "none" | "plain" | "agent"; messages?: ChatMessage[]; busy?: boolean }]>([
    ["blank text", { text: "  ", inputs: "plain" }],
    ["no model", { text: "привет", inputs: "none" }],
    ["the chat already streams", { text: "ещё", inputs: "plain", busy: true }],
    ["a paused run wants the continue word", { text: "новая задача", inputs: "agent", messages: pausedRun }],
  ])("is refused for %s and adds nothing", async (_name, c) => {
    const controller = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    if (c.messages) (controller as unknown as { state: { messages: ChatMessage[] } }).state.messages = c.messages;
    const first = heldClient();
    if (c.busy) expect(await controller.submit("первое", { client: first.client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 })).toBe(true);
    const before = controller.getState().messages;
    const inputs: TurnInputs | null =
      c.inputs === "none" ? null : { client: heldClient().client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, ...(c.inputs === "agent" ? { agent } : {}) };
    let accepted = 0;
    expect(await controller.submit(c.text, inputs, { onAccepted: () => accepted++ })).toBe(false);
    expect(accepted).toBe(0);
    expect(controller.getState().messages).toBe(before);
    first.release();
  });

  it("is accepted once the records are in, before the answer ends", async () => {
    const controller = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    const { client, release } = heldClient();
    expect(await controller.submit("привет", { client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 })).toBe(true);
    expect(controller.getState()).toMatchObject({ isStreaming: true });
    expect(controller.getState().messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    release();
  });
});

describe("the composer's draft", () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  function mount(onSend: (text: string) => boolean | Promise<boolean>, live: { streaming?: boolean; canSteer?: boolean; steeringBusy?: boolean; hasAttachments?: boolean } = {}) {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const render = (sentElsewhere: { text: string; n: number } | null = null) =>
      act(() =>
        root!.render(
          <Composer
            streaming={live.streaming ?? false}
            canSteer={live.canSteer}
            steeringBusy={live.steeringBusy}
            hasAttachments={live.hasAttachments}
            disabledReason={null}
            onSend={onSend}
            onStop={() => {}}
            mode="manual"
            onMode={() => {}}
            picker={null}
            errors={[]}
            sentElsewhere={sentElsewhere}
          />,
        ),
      );
    render();
    const field = container.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    const type = (text: string) =>
      act(() => {
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
        set.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const send = () =>
      act(async () => {
        container.querySelector<HTMLButtonElement>("[data-testid=composer-send]")!.click();
      });
    const enter = () =>
      act(async () => {
        field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      });
    return { field, type, send, render, enter, container };
  }

  it.each<[string, () => boolean | Promise<boolean>, string]>([
    ["refused", () => false, "мой вопрос"],
    ["refused later", async () => false, "мой вопрос"],
    ["failed with an error", async () => Promise.reject(new Error("сбой")), "мой вопрос"],
    ["accepted", async () => true, ""],
  ])("after a send that was %s holds %j", async (_name, answer, left) => {
    const sent: string[] = [];
    const { field, type, send } = mount((text) => {
      sent.push(text);
      return answer();
    });
    type("мой вопрос");
    await send();
    expect(sent).toEqual(["мой вопрос"]);
    expect(field.value).toBe(left);
  });

  it("drops the text once the image dialog sent it, and keeps what was typed since", async () => {
    const { field, type, render } = mount(() => false);
    type("что на снимке?");
    render({ text: "что на снимке?", n: 1 });
    expect(field.value).toBe("");
    type("новый текст");
    render({ text: "что на снимке?", n: 2 });
    expect(field.value).toBe("новый текст");
  });
});

describe("the composer while an answer streams", () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  it.each<[string, { canSteer: boolean; steeringBusy?: boolean; text: string; hasAttachments?: boolean }, string[], string]>([
    ["steers the live run and clears the field once accepted", { canSteer: true, text: "и проверь тесты" }, ["и проверь тесты"], ""],
    ["sends nothing when the run cannot be steered", { canSteer: false, text: "ещё" }, [], "ещё"],
    ["waits while the previous steer is being sent", { canSteer: true, steeringBusy: true, text: "ещё" }, [], "ещё"],
    ["sends no blank steer, even with files in the draft", { canSteer: true, text: "  ", hasAttachments: true }, [], "  "],
  ])("%s", async (_name, c, sent, left) => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const got: string[] = [];
    act(() =>
      root!.render(
        <Composer
          streaming
          canSteer={c.canSteer}
          steeringBusy={c.steeringBusy}
          hasAttachments={c.hasAttachments}
          disabledReason={null}
          onSend={async (t) => (got.push(t), true)}
          onStop={() => {}}
          mode="manual"
          onMode={() => {}}
          picker={null}
          errors={[]}
        />,
      ),
    );
    const field = container.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    expect(field.placeholder).toBe(c.canSteer ? "Уточнить текущую задачу…" : "Работайте вместе с Velquin...");
    expect(container.querySelector("[data-testid=composer-stop]")?.textContent).toBe("Остановить");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, c.text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(got).toEqual(sent);
    expect(field.value).toBe(left);
  });
});

describe("steering through the controller", () => {
  function liveRun(steer: NonNullable<ChatTurn["steer"]>) {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const agent: ChatTurn = {
      async *stream(_m, _signal, meta) {
        meta.onRun?.({ runId: "r1", state: "running" });
        yield "…";
        await held;
      },
      pause: async () => false,
      canSteer: (run) => (run as { state?: string } | undefined)?.state === "running",
      steer,
    };
    const inputs: TurnInputs = { client: heldClient().client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, agent };
    return { agent, inputs, release };
  }

  it("says when a message would steer, and is busy while the steer is on its way", async () => {
    let confirm!: () => void;
    const { inputs, release } = liveRun(() => new Promise((r) => (confirm = () => r({ ok: true, run: { id: "r1", state: "running", turns: [], evidence: [] } }))));
    const controller = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    expect(controller.getState().canSteer).toBe(false);
    const sending = controller.send("задача", inputs);
    await new Promise((r) => setTimeout(r, 0));
    expect(controller.getState()).toMatchObject({ isStreaming: true, canSteer: true, steeringBusy: false });
    const steering = controller.send("уточнение", inputs);
    expect(controller.getState().steeringBusy).toBe(true);
    confirm();
    expect(await steering).toBe(true);
    expect(controller.getState().steeringBusy).toBe(false);
    release();
    await sending;
    expect(controller.getState()).toMatchObject({ isStreaming: false, canSteer: false });
  });

  it("refuses files with a steer and keeps the text", async () => {
    const steered: string[] = [];
    const { inputs, release } = liveRun(async (_run, text) => (steered.push(text), { ok: true, run: { id: "r1", state: "running", turns: [], evidence: [] } }));
    const controller = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    const sending = controller.send("задача", inputs);
    await new Promise((r) => setTimeout(r, 0));
    expect(await controller.send("вот файл", inputs, { attachments: [{ id: "a" }] })).toBe(false);
    expect(controller.getState().error).toBe(STEER_ATTACHMENTS);
    expect(steered).toEqual([]);
    release();
    await sending;
  });

  it("shows the fallback text when the steer throws", async () => {
    const { inputs, release } = liveRun(async () => {
      throw new Error("");
    });
    const controller = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
    const sending = controller.send("задача", inputs);
    await new Promise((r) => setTimeout(r, 0));
    expect(await controller.send("уточнение", inputs)).toBe(false);
    expect(controller.getState()).toMatchObject({ error: "Не удалось подтвердить уточнение. Текст сохранён.", steeringBusy: false });
    release();
    await sending;
  });
});

describe("a skill chosen from the slash menu", () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  it("leaves the field empty, waits beside it, and can be dropped", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const chosen: string[] = [];
    let pending: { name: string } | null = null;
    const render = () =>
      act(() =>
        root!.render(
          <Composer
            streaming={false}
            disabledReason={null}
            onSend={() => true}
            onStop={() => {}}
            mode="manual"
            onMode={() => {}}
            picker={null}
            errors={[]}
            skills={[{ id: "s1", name: "pdf", description: "Документы" }]}
            onSkill={(s) => {
              chosen.push(s.id);
              pending = s;
              render();
            }}
            pendingSkill={pending}
            onDropSkill={() => {
              pending = null;
              render();
            }}
          />,
        ),
      );
    render();
    const field = container.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "/pd");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const menu = container.querySelector("[data-testid=slash-menu]")!;
    expect(menu.textContent).toContain("Навыки");
    act(() => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(chosen).toEqual(["s1"]);
    expect(field.value).toBe("");
    expect(container.querySelector("[data-testid=pending-skill]")?.textContent).toContain("Навык: pdf");
    act(() => container.querySelector<HTMLButtonElement>("[aria-label='Убрать навык']")!.click());
    expect(container.querySelector("[data-testid=pending-skill]")).toBeNull();
  });
});

describe("continuing a paused run from the empty composer", () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  it("the button continues with the continue word; typed text is an ordinary send", async () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const sent: string[] = [];
    act(() =>
      root!.render(
        <Composer streaming={false} canResume disabledReason={null} onSend={async (t) => (sent.push(t), true)} onStop={() => {}} mode="manual" onMode={() => {}} picker={null} errors={[]} />,
      ),
    );
    const button = container.querySelector<HTMLButtonElement>("[data-testid=composer-send]")!;
    expect([button.textContent, button.disabled]).toEqual(["Продолжить задачу", false]);
    const field = container.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    await act(async () => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(sent).toEqual([]);
    await act(async () => button.click());
    expect(sent).toEqual(["Продолжить"]);
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "Продолжай");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(button.textContent).toBe("Отправить");
  });
});

