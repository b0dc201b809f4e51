import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { ModelEntry } from "../../model/modelList";
import { atMatches } from "../session/chatActions";
import { AccessPicker, Composer, ModelPicker } from "./Composer";
import type { DictationEvent, DictationPort } from "./dictation";
import { pickerHits, pickerLayout, pickerNames } from "./modelPicker";
import type { AccessMode } from "../approvals/policy";

let root: Root | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function mountInto(node: React.ReactNode) {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(node));
  return container;
}

function composer(extra: Partial<React.ComponentProps<typeof Composer>> = {}) {
  const sent: string[] = [];
  const chips: string[] = [];
  const container = mountInto(
    <Composer
      streaming={false}
      disabledReason={null}
      onSend={(t) => (sent.push(t), true)}
      onStop={() => {}}
      mode="manual"
      onMode={() => {}}
      picker={null}
      errors={[]}
      onChip={(id) => chips.push(id)}
      {...extra}
    />,
  );
  const field = container.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
  const type = (text: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const key = (init: KeyboardEventInit) =>
    act(async () => {
      field.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    });
  return { container, field, type, key, sent, chips };
}

describe("the composer's keyboard", () => {
  it.each<[string, KeyboardEventInit, boolean]>([
    ["Enter sends", { key: "Enter" }, true],
    ["Shift+Enter adds a line", { key: "Enter", shiftKey: true }, false],
    ["Enter while an input method composes does not send", { key: "Enter", isComposing: true }, false],
    ["the composition key code does not send", { key: "Enter", keyCode: 229 }, false],
  ])("%s", async (_, init, sends) => {
    const c = composer();
    c.type("привет");
    await c.key(init);
    expect(c.sent).toEqual(sends ? ["привет"] : []);
  });

  it("shows each error once, the newest three, and hides them on request", () => {
    let cleared = 0;
    const c = composer({ errors: ["a", "b", "a", "c", "d"], onClearErrors: () => cleared++ });
    expect([...c.container.querySelectorAll(".composer-errors li")].map((li) => li.textContent)).toEqual(["b", "c", "d"]);
    act(() => c.container.querySelector<HTMLButtonElement>(".composer-errors-clear")!.click());
    expect(cleared).toBe(1);
  });
});

// a composer with a chat's draft, and a user typing into its field
const draftProps = { streaming: false, disabledReason: null, onSend: () => true, onStop: () => {}, mode: "manual" as const, onMode: () => {}, picker: null, errors: [] };
const fieldOf = (c: HTMLElement) => c.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
const typeInto = (c: HTMLElement, text: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(fieldOf(c), text);
    fieldOf(c).dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("the unsent text", () => {
  it("stays with its chat when another chat is shown", () => {
    const props = draftProps;
    const c = mountInto(<Composer {...props} draftKey="acc/a" />);
    const field = () => fieldOf(c);
    const type = (text: string) => typeInto(c, text);
    type("черновик чата a");
    act(() => root!.render(<Composer {...props} draftKey="acc/b" />));
    expect(field().value).toBe("");
    type("для b");
    act(() => root!.render(<Composer {...props} draftKey="acc/a" />));
    expect(field().value).toBe("черновик чата a");
    act(() => root!.render(<Composer {...props} draftKey="acc/b" />));
    expect(field().value).toBe("для b");
  });

  it("outlives a reload of the page, and a sent one does not come back", async () => {
    const props = draftProps;
    const field = fieldOf;
    const type = typeInto;
    // a reload: the page's modules start anew, its storage stays
    const reloaded = async () => {
      act(() => root?.unmount());
      document.body.innerHTML = "";
      vi.resetModules();
      return (await import("./Composer")).Composer;
    };
    type(mountInto(<Composer {...props} draftKey="acc/a" />), "длинный вопрос, который ещё не отправлен");
    // the page is left before the typing paused: what was typed is written then
    window.dispatchEvent(new Event("pagehide"));
    let Fresh = await reloaded();
    let c = mountInto(<Fresh {...props} draftKey="acc/a" />);
    expect(field(c).value).toBe("длинный вопрос, который ещё не отправлен");
    await act(async () => field(c).dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Enter" })));
    expect(field(c).value).toBe("");
    window.dispatchEvent(new Event("pagehide"));
    Fresh = await reloaded();
    c = mountInto(<Fresh {...props} draftKey="acc/a" />);
    expect(field(c).value).toBe("");
  });
});

describe("the unsent text's writes", () => {
  const props = draftProps;
  const field = fieldOf;
  const type = typeInto;
  const draftWrites = (spy: { mock: { calls: unknown[][] } }) => spy.mock.calls.filter(([k]) => String(k).startsWith("velquin-desktop.composer-draft."));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("wait for a pause in the typing: a word typed key by key is written once", async () => {
    vi.useFakeTimers();
    const { DRAFT_PAUSE_MS } = await import("./drafts");
    const writes = vi.spyOn(Storage.prototype, "setItem");
    const c = mountInto(<Composer {...props} draftKey="acc/a" />);
    for (const text of ["п", "пр", "при", "прив", "привет"]) type(c, text);
    expect(draftWrites(writes)).toEqual([]);
    act(() => vi.advanceTimersByTime(DRAFT_PAUSE_MS));
    expect(draftWrites(writes)).toEqual([["velquin-desktop.composer-draft.acc/a", "привет"]]);
  });

  it("say so when the storage is full, and keep the text in the field", async () => {
    vi.useFakeTimers();
    const { DRAFT_PAUSE_MS } = await import("./drafts");
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key.startsWith("velquin-desktop.composer-draft.")) throw new DOMException("full", "QuotaExceededError");
      return setItem.call(this, key, value);
    });
    const c = mountInto(<Composer {...props} draftKey="acc/a" />);
    type(c, "длинный текст");
    act(() => vi.advanceTimersByTime(DRAFT_PAUSE_MS));
    expect(c.querySelector("[data-testid=draft-not-kept]")?.textContent).toContain("Черновик не сохранён");
    expect(field(c).value).toBe("длинный текст");
    vi.restoreAllMocks();
    type(c, "длинный текст, дописан");
    act(() => vi.advanceTimersByTime(DRAFT_PAUSE_MS));
    expect(c.querySelector("[data-testid=draft-not-kept]")).toBeNull();
  });
});

describe("the @ menu", () => {
  it.each([
    ["@", ["@file", "@tree", "@terminal", "@search", "@screen"]],
    ["посмотри @te", ["@terminal"]],
    ["mail@", null],
    ["@nothing", []],
    ["слово", null],
  ])("%j offers %j", (text, tokens) => {
    expect(atMatches(text)?.map((c) => c.token) ?? null).toEqual(tokens);
  });

  it("adds the chosen chip and drops what was typed after the @", async () => {
    const c = composer();
    c.type("проверь @tr");
    expect(c.container.querySelector("[data-testid=at-menu]")?.textContent).toContain("Контекст");
    await c.key({ key: "Enter" });
    expect(c.chips).toEqual(["tree"]);
    expect(c.field.value).toBe("проверь ");
    expect(c.sent).toEqual([]);
    expect(c.container.querySelector("[data-testid=at-menu]")).toBeNull();
  });
});

describe("dictation", () => {
  it("puts final texts into the field, shows the listening placeholder and stops", async () => {
    let emit: (e: DictationEvent) => void = () => {};
    let stopped = 0;
    const port: DictationPort = async (_device, on) => ((emit = on), () => void stopped++);
    const c = composer({ dictation: port });
    c.type("начало");
    const mic = c.container.querySelector<HTMLButtonElement>("[data-testid=dictation]")!;
    // the app's microphone icon, not an emoji a machine without an emoji font cannot draw
    expect([mic.textContent, !!mic.querySelector("svg.icon path")]).toEqual(["", true]);
    await act(async () => mic.click());
    expect(c.field.placeholder).toBe("Говорите...");
    act(() => emit({ type: "partial", text: "при" }));
    expect(c.field.value).toBe("начало");
    act(() => emit({ type: "final", text: "привет мир" }));
    expect(c.field.value).toBe("начало привет мир");
    await act(async () => mic.click());
    expect(stopped).toBe(1);
    expect(c.field.placeholder).toBe("Работайте вместе с Velquin...");
  });

  it("keeps the phrase said just before the stop and names the core's failures", async () => {
    let emit: (e: DictationEvent) => void = () => {};
    let language: string | undefined;
    const port: DictationPort = async (_device, on, lang) => ((emit = on), (language = lang), () => undefined);
    const c = composer({ dictation: port });
    const mic = c.container.querySelector<HTMLButtonElement>("[data-testid=dictation]")!;
    await act(async () => mic.click());
    expect(language).toBe("ru-RU");
    await act(async () => mic.click());
    act(() => emit({ type: "partial", text: "поздно" }));
    act(() => emit({ type: "final", text: "последняя фраза" }));
    expect(c.field.value).toBe("последняя фраза");
    expect(c.container.querySelector(".dictation-partial")).toBeNull();

    await act(async () => mic.click());
    act(() => emit({ type: "error", message: "language_pack_missing" }));
    expect(c.container.querySelector(".dictation-error")?.textContent).toBe("Для языка интерфейса не установлена модель распознавания речи");
    await act(async () => mic.click());
    act(() => emit({ type: "error", message: "audio_start_failed: no capture device" }));
    expect(c.container.querySelector(".dictation-error")?.textContent).toBe("Не удалось включить микрофон");
  });

  it("listens while the key is held in hold-to-talk mode", async () => {
    localStorage.setItem("velquin-desktop.mic-hold", "1");
    let started = 0;
    let stopped = 0;
    const port: DictationPort = async () => (started++, () => void stopped++);
    const c = composer({ dictation: port });
    const mic = c.container.querySelector<HTMLButtonElement>("[data-testid=dictation]")!;
    await act(async () => mic.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true })));
    await act(async () => mic.dispatchEvent(new KeyboardEvent("keydown", { key: " ", repeat: true, bubbles: true })));
    expect([started, stopped]).toEqual([1, 0]);
    await act(async () => mic.dispatchEvent(new KeyboardEvent("keyup", { key: " ", bubbles: true })));
    expect([started, stopped]).toEqual([1, 1]);
    localStorage.removeItem("velquin-desktop.mic-hold");
  });

  it("says why it could not start", async () => {
    const c = composer({ dictation: async () => Promise.reject(new Error("Диктовка недоступна")) });
    await act(async () => c.container.querySelector<HTMLButtonElement>("[data-testid=dictation]")!.click());
    expect(c.container.querySelector(".dictation-error")?.textContent).toBe("Диктовка недоступна");
    expect(c.field.placeholder).toBe("Работайте вместе с Velquin...");
  });
});

describe("access modes", () => {
  it("lists the five modes numbered, recommends auto, and a number key picks one", async () => {
    const chosen: AccessMode[] = [];
    const c = mountInto(<AccessPicker mode="manual" onMode={(m) => chosen.push(m)} />);
    // assistive technology hears what the button shows
    expect(c.querySelector("[data-testid=access-picker]")!.getAttribute("aria-label")).toBe("Доступ: Вручную");
    act(() => c.querySelector<HTMLButtonElement>("[data-testid=access-picker]")!.click());
    const rows = [...c.querySelectorAll("[role=option]")].map((r) => r.textContent);
    expect(rows).toEqual([
      "1АвтоРекомендуетсяАгент сам решает, что требует подтверждения",
      "2ВручнуюВсегда спрашивать перед изменениями",
      "3Принимать правкиАвтоматически принимать правки файлов",
      "4ПланСоставление плана перед внесением изменений",
      "5Обход запросов разрешенийПринимает все разрешения",
    ]);
    await act(async () => c.querySelector("[role=listbox]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "3", bubbles: true })));
    expect(chosen).toEqual(["acceptEdits"]);
  });
});

const model = (provider: string, id: string, name = id, extra: Partial<ModelEntry> = {}): ModelEntry => ({ id, name, provider, runtime: provider, status: "ready", ...extra });

describe("the model picker", () => {
  const many = [
    ...Array.from({ length: 11 }, (_, i) => model("ollama", `ollama:m${i}`, `m${i}`)),
    model("quorvanta", "qwen3-32b-instruct", "qwen3 32b"),
    model("codex", "codex:gpt", "gpt"),
    model("api", "api:qwen-7b", "qwen 7b"),
    model("lmstudio", "lmstudio:a/x", "x"),
    model("lmstudio", "lmstudio:b/x", "x"),
  ];

  it("lists nine of the chosen model's provider, then the others local before cloud", () => {
    const layout = pickerLayout(many, "ollama:m3");
    expect(layout.provider).toBe("ollama");
    expect(layout.main.map((m) => m.id)).toEqual(Array.from({ length: 9 }, (_, i) => `ollama:m${i}`));
    expect(layout.others.map((g) => [g.heading, g.provider, g.models.length])).toEqual([
      ["ЛОКАЛЬНЫЕ", "quorvanta", 1],
      ["ЛОКАЛЬНЫЕ", "lmstudio", 2],
      ["ЛОКАЛЬНЫЕ", "ollama", 2],
      ["ОБЛАЧНЫЕ", "api", 1],
      ["ОБЛАЧНЫЕ", "codex", 1],
    ]);
    expect(pickerLayout(many, null).provider).toBe("quorvanta");
  });

  it("finds only models holding every word, and tells shared names apart by their path", () => {
    expect(pickerHits(many, "qwen 32").map((m) => m.id)).toEqual(["qwen3-32b-instruct"]);
    expect(pickerHits(many, "ollama").length).toBe(9);
    const names = pickerNames(many);
    expect([names.get("lmstudio:a/x"), names.get("lmstudio:b/x"), names.get("codex:gpt")]).toEqual(["a/x", "b/x", "gpt"]);
  });

  it("picks with a number key, marks loaded models and searches past nine", async () => {
    const picked: string[] = [];
    const few = [model("ollama", "ollama:a", "a"), model("ollama", "ollama:b", "b", { status: "loaded" })];
    const c = mountInto(<ModelPicker models={few} value="ollama:a" status="connected" onChange={(id) => picked.push(id)} onRefresh={() => {}} />);
    act(() => c.querySelector<HTMLButtonElement>("[data-testid=model-picker]")!.click());
    expect(c.querySelector("[role=option][aria-selected=false]")?.textContent).toBe("2bв памяти");
    await act(async () => c.querySelector("[role=listbox]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "2", bubbles: true })));
    expect(picked).toEqual(["ollama:b"]);

    act(() => root!.render(<ModelPicker models={many} value={null} status="connected" onChange={(id) => picked.push(id)} onRefresh={() => {}} />));
    act(() => c.querySelector<HTMLButtonElement>("[data-testid=model-picker]")!.click());
    const search = c.querySelector<HTMLInputElement>("input[placeholder='Найти модель']")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "нет такой");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(c.textContent).toContain("Ничего не найдено");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "qwen 32");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(c.textContent).toContain("Найдено");
    await act(async () => search.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(picked).toEqual(["ollama:b", "qwen3-32b-instruct"]);
  });
});
