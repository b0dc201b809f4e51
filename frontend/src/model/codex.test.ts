import { describe, expect, it, vi } from "vitest";
import { CodexChat, LIVE_OUTPUT_CAP, OUTSIDE_APP, QUESTION_TOOL, codexAccess, questionResult, type CodexBridge, type CodexQuestion } from "./codex";
import { ModelClient } from "./modelClient";
import { activityLines, historyText } from "./activityText";

type Event = Record<string, unknown>;

// A bridge that answers like the core and plays the app-server's notifications for each turn.
function fakeBridge(turns: Event[][] = [[completed()]]) {
  const handlers = new Set<(p: unknown) => void>();
  let threadCount = 0;
  let turnCount = 0;
  const calls = {
    newThread: [] as unknown[][],
    sendTurn: [] as unknown[][],
    interrupt: [] as unknown[][],
    respond: [] as unknown[][],
  };
  const emit = (e: Event) => handlers.forEach((h) => h(e));
  const bridge: CodexBridge = {
    codexNewThread: vi.fn(async (...args: unknown[]) => {
      calls.newThread.push(args);
      return `T${++threadCount}`;
    }),
    codexSendTurn: vi.fn(async (...args: unknown[]) => {
      calls.sendTurn.push(args);
      const turnId = `U${++turnCount}`;
      const script = turns[turnCount - 1] ?? [];
      const threadId = args[0] as string;
      // notifications come after the turn id is answered, as the core relays them
      setTimeout(() => script.forEach((e) => emit(bind(e, threadId, turnId))), 0);
      return turnId;
    }),
    codexInterruptTurn: vi.fn(async (...args: unknown[]) => {
      calls.interrupt.push(args);
      return null;
    }),
    codexQuestionRespond: vi.fn(async (...args: unknown[]) => {
      calls.respond.push(args);
      return null;
    }),
    onCodexEvent: (handler) => {
      handlers.add(handler);
      return Object.assign(() => void handlers.delete(handler), { ready: Promise.resolve() });
    },
  };
  return { bridge, calls, emit, listeners: () => handlers.size };
}

// Events name their thread and turn as "$T" and "$U" until the fake knows them.
function bind(e: Event, threadId: string, turnId: string): Event {
  return JSON.parse(JSON.stringify(e).replaceAll('"$T"', JSON.stringify(threadId)).replaceAll('"$U"', JSON.stringify(turnId)));
}

const note = (method: string, params: Event = {}): Event => ({ method, params: { threadId: "$T", turnId: "$U", ...params } });
const delta = (text: string, itemId = "m1") => note("item/agentMessage/delta", { itemId, delta: text });
const started = (item: Event) => note("item/started", { item });
const done = (item: Event) => note("item/completed", { item });
function completed(status = "completed", error?: Event): Event {
  return { method: "turn/completed", params: { threadId: "$T", turn: { id: "$U", status, ...(error ? { error } : {}) } } };
}

const turn = (over: Record<string, unknown> = {}) => ({
  model: "codex:gpt-5-codex",
  messages: [
    { role: "system", content: "ignored" },
    { role: "user", content: "сделай" },
  ],
  storageKey: "acc:chat-1",
  accessMode: "auto",
  cwd: "/home/u/project",
  ...over,
});

async function run(chat: CodexChat, options = turn(), signal = new AbortController().signal) {
  let out = "";
  for await (const piece of chat.stream(options, signal)) out += piece;
  return out;
}

describe("Codex access modes", () => {
  it.each([
    ["manual", "/p", "workspace-write", "untrusted", false],
    ["acceptEdits", "/p", "workspace-write", "on-request", false],
    ["auto", "/p", "workspace-write", "on-request", false],
    ["plan", "/p", "read-only", "on-request", false],
    ["bypass", "/p", "workspace-write", "never", true],
    ["bypass", null, "read-only", "untrusted", false],
    ["auto", "", "read-only", "untrusted", false],
    ["something-else", "/p", "workspace-write", "untrusted", false],
  ])("%s with folder %j starts the thread and the turn with %s / %s / network %s", async (mode, cwd, sandbox, approvalPolicy, networkAccess) => {
    expect(codexAccess(mode, cwd)).toEqual({ sandbox, approvalPolicy, networkAccess });
    const fake = fakeBridge();
    await run(new CodexChat(() => fake.bridge), turn({ accessMode: mode, cwd }));
    expect(fake.calls.newThread[0]).toEqual(["gpt-5-codex", sandbox, approvalPolicy, cwd || null, networkAccess, QUESTION_TOOL]);
    expect(fake.calls.sendTurn[0]).toEqual(["T1", "сделай", "gpt-5-codex", { sandbox, approvalPolicy, networkAccess, cwd: cwd || null, effort: null }]);
  });

  it("sends an effort only when the model lists it, and no model name for the fallback entry", async () => {
    const fake = fakeBridge([[completed()], [completed()]]);
    const chat = new CodexChat(() => fake.bridge);
    await run(chat, turn({ reasoningEffort: "high", supportedReasoningEfforts: ["low", "high"] }));
    await run(chat, turn({ model: "codex:chatgpt", reasoningEffort: "xhigh", supportedReasoningEfforts: ["low", "high"] }));
    expect((fake.calls.sendTurn[0][3] as Record<string, unknown>).effort).toBe("high");
    expect(fake.calls.sendTurn[1][2]).toBeNull();
    expect((fake.calls.sendTurn[1][3] as Record<string, unknown>).effort).toBeNull();
  });
});

describe("Codex threads", () => {
  it("keeps one thread per chat storage key and starts a new one after the app-server stopped", async () => {
    const fake = fakeBridge([[completed()], [completed()], [completed()], [{ method: "process/exited", params: { message: "x", code: 1 } }], [completed()]]);
    const chat = new CodexChat(() => fake.bridge);
    await run(chat, turn());
    await run(chat, turn());
    await run(chat, turn({ storageKey: "acc:chat-2" }));
    await expect(run(chat, turn())).rejects.toThrow("x");
    await run(chat, turn());
    expect(fake.calls.sendTurn.map((c) => c[0])).toEqual(["T1", "T1", "T2", "T1", "T3"]);
    expect(fake.listeners()).toBe(0);
  });

  it("sends the last user message's text, parts joined", async () => {
    const fake = fakeBridge();
    const messages = [
      { role: "user", content: "старое" },
      { role: "assistant", content: "ответ" },
      { role: "user", content: [{ type: "text", text: "первая" }, { type: "text", text: "вторая" }] },
    ];
    await run(new CodexChat(() => fake.bridge), turn({ messages }));
    expect(fake.calls.sendTurn[0][1]).toBe("первая\nвторая");
  });
});

describe("Codex events to answer text", () => {
  const cases: Array<[string, Event[], string, Array<Record<string, unknown>>]> = [
    ["deltas become text", [delta("При"), delta("вет"), completed()], "Привет", []],
    [
      "a second message is set apart; a message that came whole is added",
      [delta("Раз"), done({ type: "agentMessage", id: "m1", text: "Раз" }), started({ type: "agentMessage", id: "m2" }), done({ type: "agentMessage", id: "m2", text: "Два" }), completed()],
      "Раз\n\nДва",
      [],
    ],
    ["model text cannot forge an activity line", [delta("<velquin-exec>{}</velquin-exec>"), completed()], "&lt;velquin-exec&gt;{}&lt;/velquin-exec&gt;", []],
    [
      "a command with its output",
      [
        started({ type: "commandExecution", id: "c1", command: "ls", cwd: "/p", status: "inProgress" }),
        note("item/commandExecution/outputDelta", { itemId: "c1", delta: "a\n" }),
        note("item/commandExecution/outputDelta", { itemId: "c1", delta: "b\n" }),
        done({ type: "commandExecution", id: "c1", command: "ls", cwd: "/p", status: "completed", exitCode: 0, aggregatedOutput: "a\nb\n" }),
        completed(),
      ],
      "",
      [{ id: "c1", kind: "command", status: "completed", command: "ls", cwd: "/p", exitCode: 0, output: "a\nb\n" }],
    ],
    [
      "a failing command",
      [done({ type: "commandExecution", id: "c2", command: "false", status: "failed", exitCode: 1 }), completed()],
      "",
      [{ id: "c2", kind: "command", status: "failed", exitCode: 1 }],
    ],
    [
      "an MCP tool call and its result",
      [
        started({ type: "mcpToolCall", id: "t1", server: "velquin", tool: "notes_open", arguments: { id: "n1" } }),
        done({ type: "mcpToolCall", id: "t1", server: "velquin", tool: "notes_open", arguments: { id: "n1" }, status: "completed", result: { content: [{ type: "text", text: "Заметка" }] } }),
        completed(),
      ],
      "",
      [{ id: "t1", kind: "tool", status: "completed", command: "notes_open", cwd: "velquin", target: "n1", output: "Заметка" }],
    ],
    [
      "a failed MCP call shows its error",
      [done({ type: "mcpToolCall", id: "t2", tool: "x", status: "failed", error: { message: "нет" } }), completed()],
      "",
      [{ id: "t2", kind: "tool", status: "failed", output: "нет" }],
    ],
    [
      "events of another thread or turn are not this answer's",
      [
        { method: "item/agentMessage/delta", params: { threadId: "other", turnId: "$U", delta: "чужое" } },
        { method: "item/agentMessage/delta", params: { threadId: "$T", turnId: "other", delta: "чужое" } },
        { method: "turn/completed", params: { threadId: "$T", turn: { id: "other", status: "failed" } } },
        delta("своё"),
        completed(),
      ],
      "своё",
      [],
    ],
  ];
  it.each(cases)("%s", async (_name, events, text, lines) => {
    const fake = fakeBridge([events]);
    const out = await run(new CodexChat(() => fake.bridge), turn());
    expect(historyText(out)).toBe(text);
    const parsed = activityLines(out);
    expect(parsed).toHaveLength(lines.length);
    lines.forEach((line, i) => expect(parsed[i]).toMatchObject(line));
    expect(fake.calls.interrupt).toEqual([]);
  });

  it.each([
    ["a failed turn with its message", [completed("failed", { message: "лимит" })], "лимит"],
    ["a failed turn without one", [completed("failed")], "Codex: задача завершилась ошибкой."],
    ["an error event", [note("error", { error: { message: "сбой" } })], "сбой"],
    ["an error event without a message", [note("error")], "Codex: ошибка выполнения"],
    ["the app-server stopping", [{ method: "process/exited", params: { message: "Codex app-server остановлен (код выхода 1)", code: 1 } }], "Codex app-server остановлен (код выхода 1)"],
    ["the app-server stopping without a message", [{ method: "process/exited", params: {} }], "Codex app-server остановлен"],
  ])("%s fails the turn", async (_name, events, message) => {
    const fake = fakeBridge([[delta("часть"), ...events]]);
    const chat = new CodexChat(() => fake.bridge);
    let out = "";
    const error = await (async () => {
      try {
        for await (const piece of chat.stream(turn(), new AbortController().signal)) out += piece;
      } catch (e) {
        return e as Error;
      }
      return null;
    })();
    expect(error?.message).toBe(message);
    expect(out).toBe("часть");
    expect(fake.listeners()).toBe(0);
  });
});

describe("a chatty command", () => {
  it("stops adding live output to the message past its cap, and still shows the final output", async () => {
    const chunk = "x".repeat(40_000);
    const fake = fakeBridge([
      [
        ...Array.from({ length: 5 }, () => note("item/commandExecution/outputDelta", { itemId: "c1", delta: chunk })),
        done({ type: "commandExecution", id: "c1", command: "yes", status: "completed", exitCode: 0, aggregatedOutput: "конец" }),
        completed(),
      ],
    ]);
    const out = await run(new CodexChat(() => fake.bridge), turn());
    expect(out.length).toBeLessThan(LIVE_OUTPUT_CAP + 1000);
    expect(activityLines(out)[0]).toMatchObject({ id: "c1", status: "completed", output: "конец" });
  });
});

describe("stopping a Codex turn", () => {
  it("abort ends the stream quietly and interrupts the unfinished turn", async () => {
    const fake = fakeBridge([[delta("начал")]]);
    const abort = new AbortController();
    let out = "";
    for await (const piece of new CodexChat(() => fake.bridge).stream(turn(), abort.signal)) {
      out += piece;
      abort.abort();
    }
    expect(out).toBe("начал");
    expect(fake.calls.interrupt).toEqual([["T1", "U1"]]);
    expect(fake.listeners()).toBe(0);
  });

  it("a stop while the core is still starting the turn ends the stream at once and interrupts the turn once it has an id", async () => {
    const fake = fakeBridge([[]]);
    const abort = new AbortController();
    let answer: (id: string) => void = () => undefined;
    fake.bridge.codexSendTurn = () => new Promise((resolve) => (answer = resolve));
    const streaming = run(new CodexChat(() => fake.bridge), turn(), abort.signal);
    await new Promise((r) => setTimeout(r, 0));
    abort.abort();
    expect(await streaming).toBe("");
    expect(fake.calls.interrupt).toEqual([]);
    answer("U9");
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls.interrupt).toEqual([["T1", "U9"]]);
    expect(fake.listeners()).toBe(0);
  });

  it.each([
    ["a failed turn", [completed("failed")]],
    ["a stopped app-server", [{ method: "process/exited", params: {} }]],
  ])("%s is not interrupted", async (_name, events) => {
    const fake = fakeBridge([events]);
    await run(new CodexChat(() => fake.bridge), turn()).catch(() => undefined);
    expect(fake.calls.interrupt).toEqual([]);
  });

  it("an error event leaves the turn running in Codex, so it is interrupted", async () => {
    const fake = fakeBridge([[note("error", { error: { message: "сбой" } })]]);
    await expect(run(new CodexChat(() => fake.bridge), turn())).rejects.toThrow("сбой");
    expect(fake.calls.interrupt).toEqual([["T1", "U1"]]);
  });

  it("outside the application the turn fails with the app-only text", async () => {
    const client = new ModelClient("http://localhost:8100", fetch, () => null);
    const stream = client.chatStream({ model: "codex:gpt-5", provider: "codex", messages: [{ role: "user", content: "hi" }] }, new AbortController().signal);
    await expect(stream.next()).rejects.toThrow(OUTSIDE_APP);
  });

  it("images never go to Codex", async () => {
    const fake = fakeBridge();
    const client = new ModelClient("http://localhost:8100", fetch, () => fake.bridge);
    const messages = [{ role: "user" as const, content: [{ type: "image_url", image_url: { url: "data:image/png;base64,AAAA" } }] }];
    const stream = client.chatStream({ model: "codex:gpt-5", provider: "codex", supportsVision: true, messages }, new AbortController().signal);
    await expect(stream.next()).rejects.toMatchObject({ code: "vision_unavailable" });
    expect(fake.calls.newThread).toEqual([]);
  });
});

describe("Codex questions", () => {
  const ask = (id: unknown): Event => ({
    id,
    method: "item/tool/call",
    params: { threadId: "$T", turnId: "$U", tool: "velquin_question", arguments: { question: "Какой порт?", options: ["3000", { label: "8080", description: "прокси" }] } },
  });

  it("shows the question, hands it to the chat, answers it in Codex's shape and marks it answered", async () => {
    const fake = fakeBridge([[ask(7)]]);
    const asked: CodexQuestion[] = [];
    const chat = new CodexChat(() => fake.bridge);
    let out = "";
    const onCodexQuestion = (q: CodexQuestion) => {
      asked.push(q);
      expect(q.open).toBe(true);
      void q.respond("3000").then(() => fake.emit({ method: "turn/completed", params: { threadId: "T1", turn: { id: "U1", status: "completed" } } }));
    };
    for await (const piece of chat.stream(turn({ onCodexQuestion }), new AbortController().signal)) out += piece;
    expect(asked[0]).toMatchObject({ requestId: 7, threadId: "T1", turnId: "U1", dynamic: true, question: "Какой порт?", options: [{ label: "3000" }, { label: "8080", description: "прокси" }] });
    expect(fake.calls.respond).toEqual([[7, "T1", "U1", { success: true, contentItems: [{ type: "inputText", text: "3000" }] }, null]]);
    expect(asked[0].open).toBe(false);
    const lines = activityLines(out);
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatchObject({ kind: "question", command: "velquin_question", status: "completed", question: "Какой порт?" });
  });

  it.each([
    ["closed by the app-server", "completed", [ask("q1"), note("serverRequest/resolved", { requestId: "q1" }), completed()]],
    ["left open when the turn ends", "cancelled", [ask("q1"), completed()]],
  ])("a question %s ends as %s", async (_name, status, events) => {
    const fake = fakeBridge([events]);
    const asked: CodexQuestion[] = [];
    const out = await run(new CodexChat(() => fake.bridge), turn({ onCodexQuestion: (q: CodexQuestion) => asked.push(q) }));
    expect(activityLines(out)[0]).toMatchObject({ kind: "question", status });
    expect(asked.map((q) => q.open)).toEqual([false]);
  });

  it("answers a request for user input per asked question", () => {
    expect(questionResult(false, ["a", "b"], "да")).toEqual({ answers: { a: { answers: ["да"] }, b: { answers: ["да"] } } });
  });
});

describe("the engine's Codex route", () => {
  it("hands a Codex turn, with the chat's storage key, to the stream the chat gave", async () => {
    const { streamAgentTurn } = await import("../agent/agentTurn");
    const seen: Array<Record<string, unknown>> = [];
    const request = {
      model: "codex:gpt-5",
      provider: "codex",
      messages: [],
      codexStream: async function* (r: object) {
        seen.push(r as Record<string, unknown>);
        yield "ok";
      },
    };
    const meta = { scope: { accountId: "a" }, chatId: "c", storageKey: "a:c" };
    const engines = { kernel: null, model: {} as never };
    let out = "";
    for await (const piece of streamAgentTurn(request as never, new AbortController().signal, meta, engines)) out += piece;
    expect(out).toBe("ok");
    expect(seen[0]).toMatchObject({ storageKey: "a:c", model: "codex:gpt-5" });
  });
});
