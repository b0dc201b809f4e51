import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../../bridge/bridge";
import type { ModelClient } from "../../model/modelClient";
import { preferencesKey } from "../session/chatPreferences";
import type { ChatMessage } from "../session/history";
import { PlainAnswerBody } from "../messages/MessageList";
import type { TurnInputs } from "../session/sessionController";
import { __testing } from "../../layout/layoutStore";
import { sideChatTitle } from "./sideChat";
import type { SideChatOptions, SideTarget } from "./SideChat";
import { Workbench } from "./Workbench";

describe("side chat rules", () => {
  it.each([
    ["  Как   сделать\nтак? ", "Как сделать так?"],
    ["ж".repeat(28), "ж".repeat(28)],
    ["ж".repeat(29), "ж".repeat(27) + "…"],
    // letters outside the basic plane count as one character each
    ["😀".repeat(29), "😀".repeat(27) + "…"],
  ])("the tab title of %j is %j", (text, title) => expect(sideChatTitle(text)).toBe(title));
});

let root: Root | null = null;
let container: HTMLElement;

beforeEach(() => {
  localStorage.clear();
  __testing.forget();
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
  installBridge({ invoke: async () => null, listen: async () => () => undefined } as never);
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root?.unmount());
  container.remove();
  root = null;
});

/** The main chat's side of the deal: one model for every chat, each request recorded with the chat it is for. */
function mainChat({ memory = true, held = false } = {}) {
  const requests: { side: SideTarget; folder: string | null; model: string; last: unknown }[] = [];
  let release: () => void = () => undefined;
  const gate = held ? new Promise<void>((r) => (release = r)) : Promise.resolve();
  const inputsFor = (folder: string | null, side: SideTarget): TurnInputs => ({
    client: {
      async *chatStream(turn: { model: string; messages: { content: unknown }[] }) {
        requests.push({ side, folder, model: turn.model, last: turn.messages[turn.messages.length - 1]?.content });
        yield "Ответ ";
        await gate;
        yield "сбоку";
      },
    } as unknown as ModelClient,
    turn: { model: "main-model" },
    systemPrompts: [],
    historyCharBudget: 16_000,
  });
  const options: SideChatOptions = {
    memory,
    projectPath: "/proj",
    mode: "manual",
    binding: { provider: "api" },
    inputsFor,
    controlsFor: () => null,
    AnswerBody: PlainAnswerBody,
  };
  return { options, requests, release: () => release() };
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

async function openSideChat(options: SideChatOptions) {
  await act(async () =>
    root!.render(
      <Workbench account="acc" chatId="main-1" projectPath="/proj" visible sideChat={options}>
        <div data-testid="main">основной чат</div>
      </Workbench>,
    ),
  );
  await act(async () => {
    window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "chat", chatId: "main-1" } }));
  });
  const side = container.querySelector<HTMLElement>("[data-testid=side-chat]");
  expect(side).toBeTruthy();
  const tabId = JSON.parse(localStorage.getItem("velquin-desktop.workbench.v2.acc/main-1")!).sideActive as string;
  return { side: side!, tabId };
}

async function ask(side: HTMLElement, text: string) {
  const field = side.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => side.querySelector<HTMLButtonElement>("[data-testid=composer-send]")!.click());
  await settle();
}

describe("the side chat tab", () => {
  it("talks under its own id with the main chat's model, keeps its history under its key and names the tab", async () => {
    const main = mainChat();
    const { side, tabId } = await openSideChat(main.options);
    expect(side.textContent).toContain("Боковой чат — отдельный разговор рядом с основным. Он не видит основной чат.");
    const field = side.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    expect(field.placeholder).toBe("Спросить в боковом чате");
    // the compact composer leaves model and access to the main chat
    expect(side.querySelector("[data-testid=access-picker]")).toBeNull();

    await ask(side, "  Что   такое боковой чат и зачем он нужен?  ");
    const key = `velquin-desktop.side-chat.acc.${tabId}`;
    expect(main.requests).toEqual([{ side: { chatId: "side-" + tabId, storageKey: key, executionBudget: undefined, title: expect.any(Function) }, folder: "/proj", model: "main-model", last: "Что   такое боковой чат и зачем он нужен?" }]);
    expect(side.querySelector("[data-testid=message-assistant]")?.textContent).toContain("Ответ сбоку");
    expect(container.querySelector("[data-testid=main]")?.textContent).toBe("основной чат");
    const stored = JSON.parse(localStorage.getItem(key)!) as ChatMessage[];
    expect(stored.map((m) => [m.role, m.content])).toEqual([
      ["user", "Что   такое боковой чат и зачем он нужен?"],
      ["assistant", "Ответ сбоку"],
    ]);
    expect(container.querySelector("[data-testid=tab-chat] .tab-title")?.textContent).toBe("Что такое боковой чат и зач…");
  });

  it("a failed answer shows the failure card; «Повторить с лимитом» retries with the raised cap and replaces only that answer", async () => {
    const requests: { side: SideTarget; max: unknown }[] = [];
    const options: SideChatOptions = {
      ...mainChat().options,
      outputLimits: { outputCap: 1024, window: 32_768 },
      inputsFor: (_folder, side) => ({
        client: {
          async *chatStream() {
            requests.push({ side, max: side.outputCap });
            if (requests.length === 1) throw new Error("Исчерпан лимит генерации: ответ не завершён. Инструменты этого шага не выполнены.");
            yield "Полный ответ с запасом";
          },
        } as unknown as ModelClient,
        turn: { model: "main-model" },
        systemPrompts: [],
        historyCharBudget: 16_000,
      }),
    };
    const { side } = await openSideChat(options);
    await ask(side, "длинный вопрос");
    const card = side.querySelector<HTMLElement>("[data-testid=chat-failure]")!;
    expect(card.textContent).toContain("Не удалось получить ответ");
    expect(card.textContent).toContain("Исчерпан лимит генерации");
    // the card carries the error; the composer does not repeat it
    expect(side.querySelector(".composer-errors")).toBeNull();
    expect(card.querySelector("[data-testid=failure-retry]")?.textContent).toBe("Повторить");
    expect(card.querySelector("[data-testid=failure-retry-limit]")?.textContent).toBe("Повторить с лимитом 2048");
    await act(async () => card.querySelector<HTMLButtonElement>("[data-testid=failure-retry-limit]")!.click());
    await settle();
    expect(requests.map((r) => r.max)).toEqual([undefined, 2048]);
    expect(side.querySelector("[data-testid=chat-failure]")).toBeNull();
    const answers = [...side.querySelectorAll("[data-testid=message-assistant]")].map((a) => a.textContent ?? "");
    expect(answers).toHaveLength(1);
    expect(answers[0]).toContain("Полный ответ с запасом");
  });

  it("its approvals carry its own title, which follows its first message", async () => {
    const main = mainChat();
    const { side } = await openSideChat(main.options);
    await ask(side, "Проверь   сборку проекта, пожалуйста, целиком");
    expect(main.requests[0].side.title()).toBe("Проверь сборку проекта, пож…");
  });

  it("takes its own limits from the preferences of its own id", async () => {
    const main = mainChat();
    const { side, tabId } = await openSideChat(main.options);
    const budget = { version: 2, profile: "long-v2", modelRequests: 256, httpAttempts: 768, activeMs: 28_800_000, totalTokens: 32_000_000 };
    localStorage.setItem(preferencesKey("acc", "side-" + tabId), JSON.stringify({ executionBudget: budget }));
    await ask(side, "вопрос");
    expect(main.requests[0].side.executionBudget).toEqual(budget);
  });

  it("keeps nothing when chat memory is off", async () => {
    const main = mainChat({ memory: false });
    const { side, tabId } = await openSideChat(main.options);
    await ask(side, "вопрос");
    expect(main.requests[0].side).toEqual({ chatId: "side-" + tabId, storageKey: null, executionBudget: undefined, title: expect.any(Function) });
    expect(localStorage.getItem(`velquin-desktop.side-chat.acc.${tabId}`)).toBeNull();
  });

  it("closing the tab deletes its history and its limits, and an answer still streaming does not write it back", async () => {
    const main = mainChat({ held: true });
    const { side, tabId } = await openSideChat(main.options);
    const key = `velquin-desktop.side-chat.acc.${tabId}`;
    const own = preferencesKey("acc", "side-" + tabId);
    const kept = [preferencesKey("acc", "main-1"), preferencesKey("acc", "$defaults")];
    localStorage.setItem(own, JSON.stringify({ executionBudget: { version: 1, modelRequests: 10 } }));
    for (const k of kept) localStorage.setItem(k, JSON.stringify({ permission: "auto" }));
    await ask(side, "долгий вопрос");
    expect(localStorage.getItem(key)).not.toBeNull();
    await act(async () => container.querySelector<HTMLButtonElement>("[data-testid=tab-chat] .tab-close")!.click());
    expect(container.querySelector("[data-testid=side-chat]")).toBeNull();
    expect(localStorage.getItem(key)).toBeNull();
    expect(localStorage.getItem(own)).toBeNull();
    // the main chat's preferences and the account's defaults stay
    for (const k of kept) expect(localStorage.getItem(k)).not.toBeNull();
    main.release();
    await settle();
    expect(localStorage.getItem(key)).toBeNull();
  });

  it("lays the kernel's runs over its messages only once its own folder is prepared, so a live run goes on in that folder", async () => {
    let prepare: (path: string) => void = () => undefined;
    const prepared = new Promise<string>((r) => (prepare = r));
    delete (window as { velquinDesktop?: unknown }).velquinDesktop;
    installBridge({ invoke: async (cmd: string) => (cmd === "chat_workspace_ensure" ? prepared : null), listen: async () => () => undefined } as never);
    const main = mainChat();
    // the folder each restore of the kernel's runs was given
    const restoredIn: Array<string | null> = [];
    const inputsFor: SideChatOptions["inputsFor"] = (folder, side) => ({ ...main.options.inputsFor(folder, side)!, agent: { savedRuns: async () => (restoredIn.push(folder), []) } as never });
    await openSideChat({ ...main.options, projectPath: null, inputsFor });
    await settle();
    expect(restoredIn).toEqual([]);
    await act(async () => prepare("/chats/side"));
    await settle();
    expect(restoredIn).toEqual(["/chats/side"]);
  });
});
