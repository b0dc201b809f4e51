import { afterEach, describe, expect, it, vi } from "vitest";
import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MessageList, PlainAnswerBody, WINDOW } from "./MessageList";
import { ChatAnswer } from "./ChatAnswer";
import type { ChatMessage } from "../session/history";
import { currentMark, RAIL_MARKS, railWindow, turnMarks } from "./turnNav";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const turns = (n: number): ChatMessage[] =>
  Array.from({ length: n }, (_, i): ChatMessage[] => [
    { id: `user-${i}`, role: "user", content: `q${i}`, timestamp: i },
    { id: `asst-${i}`, role: "assistant", content: `a${i}`, timestamp: i },
  ]).flat();

describe("message list", () => {
  it("renders the newest messages of a long chat and older ones on request", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={turns(500)} streamingId={null} loading={false} />));
    const rows = () => container.querySelectorAll("[data-testid^=message-]").length;
    expect(rows()).toBe(WINDOW);
    expect(container.querySelector("[data-testid=message-user]")?.textContent).toBe(`q${500 - WINDOW / 2}`);
    const earlier = [...container.querySelectorAll("button")].find((b) => b.textContent === "Показать предыдущие сообщения")!;
    act(() => earlier.click());
    expect(rows()).toBe(2 * WINDOW);
  });
  it("shows a streaming answer without its actions and a failed one with its error once", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const messages: ChatMessage[] = [
      { id: "user-1", role: "user", content: "q", timestamp: 1 },
      { id: "asst-2", role: "assistant", content: "part\n\nОшибка: boom", isError: true, errorMessage: "boom", timestamp: 2 },
      { id: "asst-3", role: "assistant", content: "<think>x</think>stream", timestamp: 3 },
    ];
    act(() => root!.render(<MessageList messages={messages} streamingId="asst-3" loading={false} />));
    const answers = container.querySelectorAll("[data-testid=message-assistant]");
    expect(answers[0].textContent).toBe("partОшибка: boomКопировать");
    expect(answers[1].getAttribute("data-streaming")).toBe("true");
    expect(answers[1].textContent).toBe("stream");
  });
});

describe("branching from an answer", () => {
  it("offers a new chat from each settled answer; a turn's start and end take the offer away and back without rendering the settled rows", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    let bodies = 0;
    const Body = ({ message }: { message: ChatMessage }) => (bodies++, <div>{message.content}</div>);
    const branched: string[] = [];
    const onBranch = (id: string) => void branched.push(id);
    const messages = turns(3);
    const list = (branch?: (id: string) => void) => <MessageList messages={messages} streamingId={null} loading={false} AnswerBody={Body} onBranch={branch} />;
    act(() => root!.render(list(onBranch)));
    const offers = () => container.querySelectorAll<HTMLButtonElement>("[data-testid=answer-branch]");
    expect(offers()).toHaveLength(3);
    bodies = 0;
    act(() => root!.render(list(undefined)));
    expect(offers()).toHaveLength(0);
    act(() => root!.render(list(onBranch)));
    expect(bodies).toBe(0);
    act(() => offers()[1].click());
    act(() => container.querySelector<HTMLButtonElement>("[data-testid=answer-branch-new]")!.click());
    expect(branched).toEqual(["asst-1"]);
    expect(container.querySelector("[data-testid=answer-branch-new]")).toBeNull();
  });
});

describe("a failed answer's error line", () => {
  const exec = '<velquin-exec>{"id":"t","kind":"tool","command":"project_read_file","status":"failed","output":"нет файла"}</velquin-exec>';
  // [what failed, stored content, errorMessage, the line the row shows once, the prose it keeps]
  const cases: Array<[string, string, string | undefined, string, string]> = [
    ["before its first word", "Ошибка: boom", "boom", "Ошибка: boom", ""],
    ["after some prose", "part\n\nОшибка: boom", "boom", "Ошибка: boom", "part"],
    ["a kernel run after its work", exec + "\n\nОшибка: Выполнение задачи завершилось с ошибкой.", "Выполнение задачи завершилось с ошибкой.", "Ошибка: Выполнение задачи завершилось с ошибкой.", ""],
    ["with a message of several lines", "Ошибка: runtime chat: 500\nupstream down", "runtime chat: 500\nupstream down", "Ошибка: runtime chat: 500\nupstream down", ""],
    ["in an older record without its message", "part\n\nОшибка: boom", undefined, "Ошибка: boom", "part"],
  ];
  const bodies = [["plain", PlainAnswerBody], ["rendered", ChatAnswer]] as const;
  it.each(bodies.flatMap(([name, body]) => cases.map(([what, ...c]) => [name, what, body, ...c] as const)))(
    "%s body, %s: the error shows once",
    (_name, _what, body, content, errorMessage, errorLine, prose) => {
      const container = document.createElement("div");
      document.body.append(container);
      root = createRoot(container);
      const messages: ChatMessage[] = [
        { id: "user-1", role: "user", content: "q", timestamp: 1 },
        { id: "asst-2", role: "assistant", content, isError: true, ...(errorMessage === undefined ? {} : { errorMessage }), timestamp: 2 },
      ];
      act(() => root!.render(<MessageList messages={messages} streamingId={null} loading={false} AnswerBody={body} />));
      const row = container.querySelector("[data-testid=message-assistant]")!;
      const text = row.textContent ?? "";
      expect(text.split("Ошибка:").length - 1).toBe(1);
      expect(row.querySelector(".chat-error-text")?.textContent).toBe(errorLine);
      if (prose) expect(text).toContain(prose);
    },
  );
  it("a plain answer that quotes an error keeps it, a load failure keeps its record text, a task waiting for input says so once", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const messages: ChatMessage[] = [
      { id: "user-1", role: "user", content: "q", timestamp: 1 },
      { id: "asst-2", role: "assistant", content: "Компилятор пишет:\n\nОшибка: нет точки с запятой", timestamp: 2 },
      { id: "user-3", role: "user", content: "q", timestamp: 3 },
      { id: "asst-4", role: "assistant", content: "Ошибка загрузки модели", isError: true, errorMessage: "runtime load: out of memory", timestamp: 4 },
      { id: "user-5", role: "user", content: "q", timestamp: 5 },
      { id: "asst-6", role: "assistant", content: "Прочитал план.\n\nНужен ваш ответ: какой файл менять?", isError: true, errorMessage: "Нужен ваш ответ: какой файл менять?", timestamp: 6 },
    ];
    act(() => root!.render(<MessageList messages={messages} streamingId={null} loading={false} />));
    const rows = container.querySelectorAll("[data-testid=message-assistant]");
    expect(rows[0].textContent).toContain("Ошибка: нет точки с запятой");
    expect(rows[0].querySelector(".chat-error-text")).toBeNull();
    expect(rows[1].textContent).toContain("Ошибка загрузки модели");
    expect(rows[1].querySelector(".chat-error-text")?.textContent).toBe("Ошибка: runtime load: out of memory");
    expect(rows[2].textContent?.split("какой файл менять?").length).toBe(2);
    expect(rows[2].querySelector(".chat-error-text")).toBeNull();
  });
});

describe("copying an answer", () => {
  it.each([
    ["a failed answer copies the text before its error line", { content: "part\n\nОшибка: boom", isError: true, errorMessage: "boom" }, "part"],
    ["an answer that quotes an error copies it whole", { content: "Компилятор пишет:\n\nОшибка: нет точки с запятой" }, "Компилятор пишет:\n\nОшибка: нет точки с запятой"],
    ["reasoning and work lines are left out", { content: "<think>план</think>Готово<velquin-usage>{}</velquin-usage>" }, "Готово"],
  ])("%s", async (_name, fields, copied) => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void written.push(t) } });
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const messages: ChatMessage[] = [
      { id: "user-1", role: "user", content: "q", timestamp: 1 },
      { id: "asst-2", role: "assistant", timestamp: 2, ...fields },
    ];
    act(() => root!.render(<MessageList messages={messages} streamingId={null} loading={false} />));
    const copy = [...container.querySelectorAll("button")].find((b) => b.textContent === "Копировать")!;
    act(() => copy.click());
    expect(written).toEqual([copied]);
  });
});

describe("agent questions in the list", () => {
  const asking = (answered: boolean): ChatMessage[] => [
    { id: "user-1", role: "user", content: "Сделай", timestamp: 1 },
    {
      id: "asst-1",
      role: "assistant",
      content: "Нужно уточнить.",
      timestamp: 2,
      agentRun: {
        questions: [{ id: "q1", question: "Какую базу взять?", options: ["SQLite", "Postgres"], ...(answered ? { answer: "SQLite" } : {}) }],
        interaction: answered ? null : { status: "pending", questionId: "q1" },
      },
    },
  ];

  it("sends the chosen option as the answer to the waiting question", async () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const sent: string[] = [];
    const onAnswer = async (text: string) => (sent.push(text), true);
    act(() => root!.render(<MessageList messages={asking(false)} streamingId={null} loading={false} onAnswer={onAnswer} />));
    const send = () => container.querySelector<HTMLButtonElement>("[data-testid=question-send]")!;
    expect(send().disabled).toBe(true);
    const second = container.querySelectorAll<HTMLInputElement>("[data-testid=question-card] input[type=radio]")[1];
    act(() => second.click());
    await act(async () => send().click());
    expect(sent).toEqual(["Postgres"]);
  });

  it("says a refused answer was not sent and keeps the card", async () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={asking(false)} streamingId={null} loading={false} onAnswer={async () => false} />));
    const free = container.querySelector<HTMLTextAreaElement>("[data-testid=question-free]")!;
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(free, "Своя база");
      free.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => container.querySelector<HTMLButtonElement>("[data-testid=question-send]")!.click());
    expect(container.querySelector("[role=alert]")?.textContent).toBe("Ответ не отправлен. Проверьте состояние задачи и повторите.");
  });

  it("shows an answered question with its answer and nothing to send", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={asking(true)} streamingId={null} loading={false} onAnswer={async () => true} />));
    const card = container.querySelector("[data-testid=question-card]")!;
    expect(card.textContent).toContain("Ответ получен");
    expect(card.textContent).toContain("SQLite");
    expect(card.querySelector("[data-testid=question-send]")).toBeNull();
  });

  it("shows each summary with what it folded, and where the model's part begins after the newest", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const messages: ChatMessage[] = [
      { id: "compact-1", role: "compaction", content: "раньше", replacedCount: 6, focus: null, timestamp: 1 },
      ...turns(2),
      { id: "compact-2", role: "compaction", content: "Сводка: решили X.", replacedCount: 10, focus: "пути", timestamp: 9 },
      { id: "user-9", role: "user", content: "дальше", timestamp: 10 },
    ];
    act(() => root!.render(<MessageList messages={messages} streamingId={null} loading={false} />));
    const cards = [...container.querySelectorAll("[data-testid=message-compaction]")];
    expect(cards.map((c) => c.querySelector("summary")?.textContent)).toEqual(["Сжатая история · свёрнуто сообщений: 6", "Сжатая история · свёрнуто сообщений: 10"]);
    expect(cards[1].textContent).toContain("Фокус: пути");
    expect(cards[1].textContent).toContain("Сводка: решили X.");
    expect(cards[0].textContent).not.toContain("Фокус");
    const dividers = container.querySelectorAll("[data-testid=compaction-divider]");
    expect(dividers).toHaveLength(1);
    expect(cards[1].contains(dividers[0])).toBe(true);
  });
});

describe("undo of a finished run's file edits", () => {
  const answer = (state: string, fileCheckpoint: Record<string, unknown> | null): ChatMessage[] => [
    { id: "user-1", role: "user", content: "поправь", timestamp: 1 },
    { id: "asst-2", role: "assistant", content: "Готово.", timestamp: 2, agentRun: { runId: "r1", state, fileCheckpoint } },
  ];
  const files = [{ path: "a.txt", restored: true }, { path: "src/b.ts", restored: false }];
  function mount(messages: ChatMessage[], onUndo?: (id: string) => Promise<boolean>, streamingId: string | null = null) {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={messages} streamingId={streamingId} loading={false} onUndo={onUndo} />));
    return container;
  }

  it.each<[string, string, Record<string, unknown> | null, string | null]>([
    ["a completed run with files", "completed", { id: "c1", status: "available", fileCount: 2 }, "Отменить"],
    ["a failed run with files", "failed", { id: "c1", status: "available", fileCount: 1 }, "Отменить"],
    ["a partly undone run", "completed", { id: "c1", status: "undoing", fileCount: 2, restoredCount: 1, files }, "Продолжить отмену"],
    ["a run still going", "running", { id: "c1", status: "available", fileCount: 2 }, null],
    ["a run without changed files", "completed", { id: "c1", status: "available", fileCount: 0 }, null],
    ["a run without a checkpoint", "completed", null, null],
  ])("%s offers %j", (_name, state, checkpoint, offered) => {
    const container = mount(answer(state, checkpoint), async () => true);
    expect(container.querySelector("[data-testid=undo-files-open]")?.textContent ?? null).toBe(offered);
  });

  it("asks first, restores on the second click and shows the files it left alone", async () => {
    const asked: string[] = [];
    let finish!: (ok: boolean) => void;
    const container = mount(answer("completed", { id: "c1", status: "available", fileCount: 2 }), (id) => {
      asked.push(id);
      return new Promise((r) => (finish = r));
    });
    act(() => container.querySelector<HTMLButtonElement>("[data-testid=undo-files-open]")!.click());
    const card = container.querySelector("[data-testid=undo-files]")!;
    expect(card.textContent).toContain("Вернуть файлы к состоянию до этого ответа? Новые файлы будут удалены.");
    expect(card.textContent).toContain("Только встроенные файловые правки · 2. Команды, внешние действия и созданные папки не отменяются.");
    expect(asked).toEqual([]);
    const confirm = container.querySelector<HTMLButtonElement>("[data-testid=undo-files-confirm]")!;
    await act(async () => confirm.click());
    expect(asked).toEqual(["asst-2"]);
    expect(confirm.textContent).toBe("Восстанавливаем…");
    await act(async () => finish(true));
    act(() => root!.render(<MessageList messages={answer("completed", { id: "c1", status: "undoing", fileCount: 2, restoredCount: 1, files })} streamingId={null} loading={false} onUndo={async () => true} />));
    const partial = container.querySelector("[data-testid=undo-files]")!;
    expect(partial.textContent).toContain("Восстановлено 1 из 2 файлов.");
    expect([...partial.querySelectorAll("[data-testid=undo-conflicts] li")].map((li) => li.textContent)).toEqual(["src/b.ts"]);
    act(() => root!.render(<MessageList messages={answer("completed", { id: "c1", status: "undone", fileCount: 2, restoredCount: 2 })} streamingId={null} loading={false} onUndo={async () => true} />));
    expect(container.querySelector("[data-testid=undo-files]")?.textContent).toBe("Правки файлов отменены");
  });

  it("keeps the question open when the undo did not happen", async () => {
    const container = mount(answer("completed", { id: "c1", status: "available", fileCount: 1 }), async () => false);
    act(() => container.querySelector<HTMLButtonElement>("[data-testid=undo-files-open]")!.click());
    await act(async () => container.querySelector<HTMLButtonElement>("[data-testid=undo-files-confirm]")!.click());
    expect(container.querySelector<HTMLButtonElement>("[data-testid=undo-files-confirm]")?.textContent).toBe("Отменить правки файлов");
  });
});

describe("turn navigation", () => {
  it("gives each question a mark with its answer and files", () => {
    const messages: ChatMessage[] = [
      { id: "u1", role: "user", content: "  Сравни\nэти   таблицы " + "и".repeat(80), timestamp: 1, attachments: ["a.csv", "b.csv", "c.csv", "d.csv", "e.csv"].map((name) => ({ name })) },
      { id: "a1", role: "assistant", content: "<think>x</think>" + "Готово. ".repeat(30), timestamp: 2 },
      { id: "u2", role: "user", content: "", timestamp: 3, attachments: [{ name: "фото.png" }] },
      { id: "a2", role: "assistant", content: "<think>только размышления</think>", timestamp: 4 },
      { id: "u3", role: "user", content: "", timestamp: 5 },
      { id: "a3", role: "assistant", content: "пишу…", timestamp: 6 },
    ];
    const marks = turnMarks(messages, "a3");
    expect(marks.map((m) => m.question.length <= 72)).toEqual([true, true, true]);
    expect(marks[0].question.startsWith("Сравни эти таблицы и")).toBe(true);
    expect(marks[0].answer.length).toBe(132);
    expect(marks[0].files).toEqual(["a.csv", "b.csv", "c.csv"]);
    expect(marks[0].moreFiles).toBe(2);
    expect(marks.slice(1).map((m) => [m.question, m.answer])).toEqual([
      ["Контекст добавлен", "Ответ без текста"],
      ["Новый запрос", "Ответ ещё формируется"],
    ]);
  });

  it.each([
    ["the last question above the line", [{ id: "a", top: -400 }, { id: "b", top: 150 }, { id: "c", top: 400 }], false, "b"],
    ["the first when all are below", [{ id: "a", top: 300 }, { id: "b", top: 900 }], false, "a"],
    ["the last at the end of the list", [{ id: "a", top: -400 }, { id: "b", top: 150 }, { id: "c", top: 400 }], true, "c"],
  ])("the current mark is %s", (_, tops, atBottom, expected) => {
    expect(currentMark(tops, atBottom)).toBe(expected);
  });

  it("shows marks only with more than one question, and feedback toggles through the row", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const votes: string[] = [];
    act(() => root!.render(<MessageList messages={turns(1)} streamingId={null} loading={false} onFeedback={(id, v) => votes.push(`${id}:${v}`)} />));
    expect(container.querySelector("[data-testid=turn-nav]")).toBeNull();
    // drawn as the app's icons: an emoji shows as an empty box where no emoji font is installed
    for (const v of ["up", "down"]) {
      const button = container.querySelector(`[data-testid=feedback-${v}]`)!;
      expect([button.textContent, !!button.querySelector("svg.icon path")]).toEqual(["", true]);
    }
    act(() => container.querySelector<HTMLButtonElement>("[data-testid=feedback-down]")!.click());
    expect(votes).toEqual(["asst-0:down"]);
    act(() => root!.render(<MessageList messages={turns(3)} streamingId={null} loading={false} />));
    expect(container.querySelectorAll("[data-testid=turn-mark]")).toHaveLength(3);
    expect(container.querySelector("[data-testid=turn-mark]")?.getAttribute("title")).toBe("q0\na0");
  });

  it.each([
    ["a short chat whole", 5, -1, [0, 5]],
    ["the newest marks while none is current", 100, -1, [100 - RAIL_MARKS, 100]],
    ["the current mark in the middle", 100, 50, [50 - RAIL_MARKS / 2, 50 + RAIL_MARKS / 2]],
    ["the first marks for an early question", 100, 3, [0, RAIL_MARKS]],
    ["the last marks for a late question", 100, 98, [100 - RAIL_MARKS, 100]],
  ])("the rail shows %s", (_, total, current, [start, end]) => {
    expect(railWindow(total, current)).toEqual({ start, end });
  });

  it("keeps a long chat's rail short and brings an unrendered question into the list", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={turns(300)} streamingId={null} loading={false} />));
    const marks = () => [...container.querySelectorAll<HTMLButtonElement>("[data-testid=turn-mark]")];
    expect(marks()).toHaveLength(RAIL_MARKS);
    expect(marks().at(-1)?.getAttribute("title")).toBe("q299\na299");
    expect(marks().at(-1)?.getAttribute("aria-current")).toBe("true");
    const early = marks()[0];
    expect(early.getAttribute("title")).toBe(`q${300 - RAIL_MARKS}\na${300 - RAIL_MARKS}`);
    expect(container.querySelector(`[data-message-id="user-${300 - RAIL_MARKS}"]`)).toBeNull();
    act(() => early.click());
    expect(container.querySelector(`[data-message-id="user-${300 - RAIL_MARKS}"]`)).not.toBeNull();
  });
});

describe("scrolling the list", () => {
  // a box the reader has scrolled far from its end, as the layout would report it
  const scrolledUp = (box: HTMLElement) => {
    Object.defineProperty(box, "scrollHeight", { value: 2000, configurable: true });
    Object.defineProperty(box, "clientHeight", { value: 500, configurable: true });
    box.dispatchEvent(new Event("wheel"));
    box.dispatchEvent(new Event("scroll"));
  };

  it("measures no row and renders nothing while it follows its end; once the reader scrolled up it keeps its place", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    let commits = 0;
    act(() =>
      root!.render(
        <Profiler id="list" onRender={() => void commits++}>
          <MessageList messages={turns(1)} streamingId={null} loading={false} />
        </Profiler>,
      ),
    );
    const box = container.querySelector<HTMLElement>("[data-testid=chat-messages]")!;
    commits = 0;
    const measured = vi.spyOn(Element.prototype, "getBoundingClientRect");
    act(() => {
      for (let i = 0; i < 5; i++) box.dispatchEvent(new Event("scroll"));
    });
    expect(measured).not.toHaveBeenCalled();
    expect(commits).toBe(0);
    act(() => scrolledUp(box));
    expect(measured).toHaveBeenCalled();
    expect(container.querySelector("[data-testid=to-bottom]")).not.toBeNull();
    measured.mockRestore();
  });

  it("measures no row for the rail while the list follows its end, as a new turn and its pieces come; the turn's mark is current as the turn is drawn", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    let commits = 0;
    const list = (messages: ChatMessage[], streamingId: string | null) => (
      <Profiler id="list" onRender={() => void commits++}>
        <MessageList messages={messages} streamingId={streamingId} loading={false} />
      </Profiler>
    );
    act(() => root!.render(list(turns(3), null)));
    const measured = vi.spyOn(Element.prototype, "getBoundingClientRect");
    const next = [...turns(3), { id: "user-3", role: "user", content: "q3", timestamp: 3 }, { id: "asst-3", role: "assistant", content: "", timestamp: 3 }] as ChatMessage[];
    commits = 0;
    act(() => root!.render(list(next, "asst-3")));
    expect(commits).toBe(1);
    act(() => root!.render(list(next.map((m) => (m.id === "asst-3" ? { ...m, content: "a3" } : m)), "asst-3")));
    expect(measured).not.toHaveBeenCalled();
    expect(container.querySelector("[data-testid=turn-mark][aria-current=true]")?.getAttribute("title")).toBe("q3\nОтвет ещё формируется");
    measured.mockRestore();
  });

  it("moves the rail's current question as the list scrolls", () => {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<MessageList messages={turns(3)} streamingId={null} loading={false} />));
    const current = () => container.querySelector("[data-testid=turn-mark][aria-current=true]")?.getAttribute("title");
    expect(current()).toBe("q2\na2");
    for (const [i, top] of [0, 900, 1800].entries()) {
      const row = container.querySelector<HTMLElement>(`[data-message-id="user-${i}"]`)!;
      row.getBoundingClientRect = () => ({ top, bottom: top + 100 }) as DOMRect;
    }
    act(() => scrolledUp(container.querySelector<HTMLElement>("[data-testid=chat-messages]")!));
    expect(current()).toBe("q0\na0");
  });
});
