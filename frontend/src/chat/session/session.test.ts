import { beforeEach, describe, expect, it, vi } from "vitest";
import { ChatStore, IMPORT_BATCH_CHARS, messageKey, nativeKey } from "./chatStore";
import { decide, hostCommandRequest, normaliseRules, type ToolEntry } from "../approvals/policy";
import { ApprovalQueue } from "../approvals/queue";
import { createToolExecutor, type ApprovalPayload, type ExecutorBridge } from "../approvals/toolExecutor";
import { ChatSessionController, ControllerRegistry, SAVE_ERROR, type Scheduler, type TurnInputs } from "./sessionController";
import { doneWorkNote, modelHistory, plainAnswer, titleFrom, withoutFailedRepeats, type ChatMessage } from "./history";
import type { ModelClient } from "../../model/modelClient";

beforeEach(() => localStorage.clear());

const tick = () => new Promise((r) => setTimeout(r, 0));

function nativeBridge() {
  const db = new Map<string, unknown[]>();
  const calls = { read: 0, write: 0, imports: [] as Array<Array<{ chatId: string }>> };
  let gate: Promise<void> | null = null;
  let failWrites = false;
  return {
    db,
    calls,
    hold() {
      let open!: () => void;
      gate = new Promise((r) => (open = r));
      return () => {
        gate = null;
        open();
      };
    },
    failWrites(v: boolean) {
      failWrites = v;
    },
    bridge: {
      chatStoreRead: async (a: string, c: string) => {
        calls.read++;
        return db.get(`${a}/${c}`) ?? [];
      },
      chatStoreWrite: async (a: string, c: string, m: unknown[]) => {
        calls.write++;
        const fail = failWrites;
        if (gate) await gate;
        if (fail) throw new Error("disk full");
        db.set(`${a}/${c}`, m);
      },
      chatStoreList: async () => [...db.keys()].map((k) => ({ chatId: k.split("/")[1], updatedAt: 1, messageCount: 1 })),
      chatStoreClear: async () => db.clear(),
      chatStoreImport: async (a: string, chats: Array<{ chatId: string; messages: unknown[] }>) => {
        calls.imports.push(chats);
        for (const c of chats) db.set(`${a}/${c.chatId}`, c.messages);
        return chats.map((c) => c.chatId);
      },
    },
  };
}

describe("chat store", () => {
  it.each([
    ["velquin-desktop.chat.local.x.y", { account: "local.x", chatId: "y" }],
    ["velquin-desktop.chat.acc.chat-1-abc", { account: "acc", chatId: "chat-1-abc" }],
    ["velquin-desktop.chat.nodot", null],
    ["velquin-desktop.chat..lead", null],
    ["velquin-desktop.chat.trail.", null],
    ["velquin-desktop.side-chat.a.b", null],
  ])("splits %s", (key, expected) => {
    expect(nativeKey(key)).toEqual(expected);
  });

  it("keeps the last 24 chats cached; the 25th back is read again", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    for (let i = 0; i < 30; i++) await store.readChat(messageKey("a", `c${i}`));
    expect(n.calls.read).toBe(30);
    expect(store.isCached(messageKey("a", "c6"))).toBe(true);
    expect(store.isCached(messageKey("a", "c5"))).toBe(false);
    await store.readChat(messageKey("a", "c29"));
    expect(n.calls.read).toBe(30);
    await store.readChat(messageKey("a", "c5"));
    expect(n.calls.read).toBe(31);
  });

  it("three quick writes make at most two native writes and all callers get the last one's result", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    await store.migrateLocalChats("a");
    const release = n.hold();
    const key = messageKey("a", "c");
    const w1 = store.writeChat(key, [{ v: 1 }]);
    await tick();
    n.failWrites(true);
    const w2 = store.writeChat(key, [{ v: 2 }]);
    const w3 = store.writeChat(key, [{ v: 3 }]);
    release();
    expect(await Promise.all([w1, w2, w3])).toEqual([true, false, false]);
    expect(n.calls.write).toBe(2);
    n.failWrites(false);
    expect(await store.writeChat(key, [{ v: 4 }])).toBe(true);
    expect(n.db.get("a/c")).toEqual([{ v: 4 }]);
  });

  it("a chat cleared while a write is in flight ends empty, and its cache with it", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    const key = messageKey("a", "c");
    await store.migrateLocalChats("a");
    const release = n.hold();
    const writing = store.writeChat(key, [{ id: "m" }]);
    await tick();
    const clearing = store.clearChat(key);
    release();
    expect(await Promise.all([writing, clearing])).toEqual([true, true]);
    expect(n.db.get("a/c")).toEqual([]);
    expect(store.readChatSync(key)).toEqual([]);
  });

  it("without the native store, writes go to localStorage and an empty list removes the key", async () => {
    const store = new ChatStore(() => ({}));
    const key = messageKey("a", "c");
    expect(await store.writeChat(key, [{ id: 1 }])).toBe(true);
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual([{ id: 1 }]);
    expect(await store.clearChat(key)).toBe(true);
    expect(localStorage.getItem(key)).toBeNull();
  });

  it("moves local histories over in batches, a history past the batch size alone, and removes what was taken", async () => {
    const n = nativeBridge();
    // past 4,194,304 characters: sent as soon as it is in the batch (jsdom's storage holds 5 M)
    localStorage.setItem(messageKey("a", "big"), JSON.stringify(["x".repeat(IMPORT_BATCH_CHARS)]));
    localStorage.setItem(messageKey("a", "small"), JSON.stringify([{ id: 1 }]));
    localStorage.setItem(messageKey("a", "broken"), "{nope");
    localStorage.setItem(messageKey("a", "x.y"), JSON.stringify([{ id: 2 }]));
    const store = new ChatStore(() => n.bridge);
    expect(await store.readChat(messageKey("a", "small"))).toEqual([{ id: 1 }]);
    expect(n.calls.imports.map((b) => b.map((c) => c.chatId))).toEqual([["big"], ["small"]]);
    expect(localStorage.getItem(messageKey("a", "big"))).toBeNull();
    expect(localStorage.getItem(messageKey("a", "broken"))).toBe("{nope");
    expect(localStorage.getItem(messageKey("a", "x.y"))).not.toBeNull();
    // once per account and page
    await store.readChat(messageKey("a", "other"));
    expect(n.calls.imports.length).toBe(2);
  });
});

const entry = (serverId: string, mcpName: string, annotations?: ToolEntry["annotations"]): ToolEntry => ({ serverId, mcpName, annotations });
const rules = (r: Partial<{ allow: string[]; deny: string[]; alwaysAllow: string[] }> = {}) => normaliseRules(r);

describe("approval decisions", () => {
  const destructive = entry("plugin", "wipe", { destructiveHint: true });
  const bare = entry("plugin", "thing");
  const readOnly = entry("plugin", "look", { readOnlyHint: true });
  const command = entry("velquin-project", "project_run_command");
  const write = entry("velquin-project", "project_write_file");
  it.each([
    ["no entry", null, "auto", {}, "deny"],
    ["destructive in auto", destructive, "auto", {}, "ask"],
    ["destructive in bypass", destructive, "bypass", {}, "allow"],
    ["a whole-server deny in bypass", destructive, "bypass", { deny: ["plugin:*"] }, "deny"],
    ["a deny rule beats alwaysAllow", readOnly, "bypass", { deny: ["plugin:look"], alwaysAllow: ["plugin:look"] }, "deny"],
    ["a deny rule beats the memory server", entry("velquin-memory", "remember"), "bypass", { deny: ["velquin-memory:*"] }, "deny"],
    ["outside a non-empty allow list", readOnly, "bypass", { allow: ["other:*"] }, "deny"],
    ["no annotation counts as destructive in auto", bare, "auto", {}, "ask"],
    ["no annotation in plan", bare, "plan", {}, "ask"],
    ["destructiveHint false in auto", entry("plugin", "x", { destructiveHint: false }), "auto", {}, "allow"],
    ["read-only in manual", readOnly, "manual", {}, "allow"],
    ["read-only that also says destructive", entry("plugin", "x", { readOnlyHint: true, destructiveHint: true }), "auto", {}, "ask"],
    ["a command in manual", command, "manual", {}, "ask"],
    ["a command in acceptEdits", command, "acceptEdits", {}, "ask"],
    ["a command in auto", command, "auto", {}, "allow"],
    ["a command always-allowed in manual is still asked", command, "manual", { alwaysAllow: ["velquin-project:project_run_command"] }, "ask"],
    ["a file write in acceptEdits", write, "acceptEdits", {}, "allow"],
    ["a file write in manual", write, "manual", {}, "ask"],
    ["a file write in manual, always-allowed by its own rule", write, "manual", { alwaysAllow: ["velquin-project:project_write_file"] }, "ask"],
    ["a file write in manual with apply-changes", write, "manual", { alwaysAllow: ["velquin-project:project_write_file", "velquin-project:apply-changes"] }, "allow"],
    ["mail send in auto", entry("velquin-mail", "mail_send"), "auto", {}, "ask"],
    ["mail in bypass", entry("velquin-mail", "mail_send"), "bypass", {}, "allow"],
    ["an unknown mode reads as manual", bare, "weird", {}, "ask"],
  ])("%s", (_, e, mode, r, expected) => {
    expect(decide(e, { mode, rules: rules(r) })).toBe(expected);
  });

  it.each([
    [{ command: "ls", timeout_seconds: 2 }, 5],
    [{ command: "ls", timeout_seconds: 5000 }, 900],
    [{ cmd: "ls" }, 120],
    [{ script: " ls ", timeout: "30" }, 30],
  ])("command request %o runs with %i s", (args, secs) => {
    expect(hostCommandRequest(entry("velquin-project", "project_run_command"), args, "/p")).toEqual({ path: "/p", command: "ls", timeoutSecs: secs });
  });
  it("a job may run up to eight hours", () => {
    expect(hostCommandRequest(entry("velquin-project", "project_job_start"), { command: "x", timeout_seconds: 99_999 }, "/p")?.timeoutSecs).toBe(28_800);
  });
});

describe("approval queue", () => {
  it("shows one item at a time, first in first out, and answers each once", async () => {
    const q = new ApprovalQueue<string>();
    const a = q.enqueue("a");
    const b = q.enqueue("b");
    expect(q.current?.payload).toBe("a");
    q.answer(q.current!.id, "once");
    q.answer(1, "deny");
    expect(await a).toBe("once");
    expect(q.current?.payload).toBe("b");
    q.cancelAll();
    expect(await b).toBe("aborted");
    expect(q.size).toBe(0);
  });
  it("an aborted signal answers aborted, at once or later", async () => {
    const q = new ApprovalQueue<string>();
    const done = new AbortController();
    done.abort();
    expect(await q.enqueue("x", [done.signal])).toBe("aborted");
    const later = new AbortController();
    const p = q.enqueue("y", [later.signal]);
    later.abort();
    expect(await p).toBe("aborted");
  });
});

describe("tool executor", () => {
  function setup(mode: "manual" | "auto" = "manual", bridge: ExecutorBridge = {}) {
    const queue = new ApprovalQueue<ApprovalPayload>();
    let saved = rules();
    const abort = new AbortController();
    const calls: unknown[][] = [];
    const full: ExecutorBridge = {
      projectAuthorizeCommand: async (...a: unknown[]) => (calls.push(["authorize", ...a]), "p".repeat(43)),
      projectRunCommand: async (...a: unknown[]) => (calls.push(["run", ...a]), "exit 0"),
      ...bridge,
    };
    const ex = createToolExecutor(
      {
        queue,
        bridge: () => full,
        mode: () => mode,
        rules: () => saved,
        saveRules: (r) => (saved = r),
        account: () => "acc",
        chatTitle: () => "Чат",
        handlers: new Map([["plugin", async () => ({ content: [{ type: "text" as const, text: "plugin ran" }] })]]),
        builtInServers: new Set(["velquin-project"]),
      },
      { signal: abort.signal, projectPath: "/proj", chatId: "c1" },
    );
    return { queue, ex, abort, calls, rules: () => saved };
  }
  const command = entry("velquin-project", "project_run_command");
  const text = (r: unknown) => (r as { content: Array<{ text: string }> }).content[0].text;

  it("an approved command gets its permit and runs with it", async () => {
    const s = setup();
    const p = s.ex.callTool(command, { command: "ls" });
    await tick();
    expect(s.queue.current?.payload.hostCommand).toEqual({ path: "/proj", command: "ls", timeoutSecs: 120 });
    s.queue.answer(s.queue.current!.id, "once");
    expect(text(await p)).toBe("exit 0");
    expect(s.calls).toEqual([
      ["authorize", "/proj", "ls", 120],
      ["run", "/proj", "ls", 120, "p".repeat(43), expect.any(String)],
    ]);
  });
  it.each(["deny", "always"] as const)("a command answered %s does not run", async (answer) => {
    const s = setup();
    const p = s.ex.callTool(command, { command: "rm -rf /" });
    await tick();
    s.queue.answer(s.queue.current!.id, answer);
    expect(text(await p)).toBe("Пользователь не разрешил системную команду. Она не запущена.");
    expect(s.calls).toEqual([]);
  });
  it("a call the kernel already had approved runs with that permit and asks nothing", async () => {
    const s = setup("manual");
    expect(text(await s.ex.callTool(command, { command: "ls" }, { approved: true, permit: "k".repeat(43) }))).toBe("exit 0");
    expect(s.queue.current).toBeFalsy();
    expect(s.calls).toEqual([["run", "/proj", "ls", 120, "k".repeat(43), expect.any(String)]]);
    // no permit came with the answer: the command does not run and no new one is asked for
    expect(text(await s.ex.callTool(command, { command: "ls" }, { approved: true }))).toBe("Системная команда не получила разрешение.");
    expect(text(await s.ex.callTool(entry("plugin", "x"), {}, { approved: true }))).toBe("plugin ran");
    expect(s.calls).toHaveLength(1);
  });
  describe("a permit asked for ahead, while the step that made the call is recorded", () => {
    it("is the one the call runs with, and no other is asked for", async () => {
      const s = setup("auto");
      expect(s.ex.permitAhead(command, { command: "ls" })).toBe(true);
      expect(s.calls).toEqual([["authorize", "/proj", "ls", 120]]);
      expect(text(await s.ex.callTool(command, { command: "ls" }))).toBe("exit 0");
      expect(text(await s.ex.callTool(command, { command: "ls" }))).toBe("exit 0");
      // taken once: the second call asked for its own
      expect(s.calls.map((c) => c[0])).toEqual(["authorize", "run", "authorize", "run"]);
    });
    it.each([
      ["a call the person is asked about", "manual" as const, command, { command: "ls" }],
      ["a tool with no permit", "auto" as const, entry("plugin", "x"), {}],
      ["a call with no command", "auto" as const, command, {}],
    ])("is not asked for %s", async (_what, mode, tool, args) => {
      const s = setup(mode);
      expect(s.ex.permitAhead(tool, args)).toBe(false);
      expect(s.queue.current).toBeFalsy();
      expect(s.calls).toEqual([]);
    });
    it("that was refused is asked for again by the call, whose answer stands", async () => {
      const answers = [Promise.reject(new Error("core busy")), Promise.resolve("q".repeat(43))];
      const s = setup("auto", { projectAuthorizeCommand: () => answers.shift() });
      s.ex.permitAhead(command, { command: "ls" });
      expect(text(await s.ex.callTool(command, { command: "ls" }))).toBe("exit 0");
      expect(s.calls).toEqual([["run", "/proj", "ls", 120, "q".repeat(43), expect.any(String)]]);
      // refused at the call as well: the call says so and nothing runs
      const refusing = setup("auto", { projectAuthorizeCommand: () => Promise.reject(new Error("core busy")) });
      refusing.ex.permitAhead(command, { command: "ls" });
      expect(text(await refusing.ex.callTool(command, { command: "ls" }))).toBe("Системная команда не получила разрешение.");
      expect(refusing.calls).toEqual([]);
    });
    it("is not taken by a call of another command", async () => {
      const s = setup("auto", { projectAuthorizeCommand: async (_p: unknown, c: unknown) => (s.calls.push(["authorize", c]), `${c}`.padEnd(43, "x")) });
      s.ex.permitAhead(command, { command: "ls" });
      await s.ex.callTool(command, { command: "pwd" });
      expect(s.calls.at(-1)).toEqual(["run", "/proj", "pwd", 120, "pwd".padEnd(43, "x"), expect.any(String)]);
    });
  });
  it("a permit that is not a string stops the command", async () => {
    const s = setup("auto", { projectAuthorizeCommand: async () => "" });
    expect(text(await s.ex.callTool(command, { command: "ls" }))).toBe("Системная команда не получила разрешение.");
    expect(s.calls).toEqual([]);
  });
  describe("a project folder removed after it was chosen", () => {
    const GONE = "Папка проекта не найдена: /proj. Её удалили или переместили после выбора; команда не запущена. Выберите папку проекта заново.";
    const gone = async () => Promise.reject(new Error("папка проекта не найдена"));
    const there = async () => [];

    it("is said before anything is asked, on the chat's own road and the kernel's", async () => {
      const s = setup("manual", { projectListDir: gone });
      expect(text(await s.ex.callTool(command, { command: "ls" }))).toBe(GONE);
      expect(s.queue.current).toBeFalsy();
      // the kernel's approval item is let through without a permit; the call then says why it did not run
      expect(await s.ex.callTool(command, { command: "ls" }, { approvalOnly: true })).toEqual({ approved: true });
      expect(s.queue.current).toBeFalsy();
      expect(text(await s.ex.callTool(command, { command: "ls" }, { approved: true }))).toBe(GONE);
      expect(s.calls).toEqual([]);
    });

    it.each([
      ["the chat's own road", {}, (r: unknown) => expect(text(r)).toBe(GONE)],
      ["an approval item of the kernel", { approvalOnly: true }, (r: unknown) => expect(r).toEqual({ approved: true })],
    ])("is said when it went while the dialog was open: %s", async (_road, opts, check) => {
      const s = setup("manual", { projectListDir: there, projectAuthorizeCommand: gone });
      const p = s.ex.callTool(command, { command: "ls" }, opts);
      await tick();
      s.queue.answer(s.queue.current!.id, "once");
      check(await p);
      expect(s.calls).toEqual([]);
    });

    it.each([
      ["the chat's own road", {}, (r: unknown) => expect(text(r)).toBe(GONE)],
      ["an approval item of the kernel", { approvalOnly: true }, (r: unknown) => expect(r).toEqual({ approved: true })],
    ])("is said by the permit when nothing is asked: %s", async (_road, opts, check) => {
      const listed: unknown[] = [];
      const s = setup("auto", { projectListDir: async (...a: unknown[]) => (listed.push(a), []), projectAuthorizeCommand: gone });
      check(await s.ex.callTool(command, { command: "ls" }, opts));
      expect(s.queue.current).toBeFalsy();
      expect(s.calls).toEqual([]);
      // the permit's own check stands in for listing the folder
      expect(listed).toEqual([]);
    });

    it("a folder that is there is asked about as before", async () => {
      const s = setup("manual", { projectListDir: there });
      const p = s.ex.callTool(command, { command: "ls" });
      await tick();
      s.queue.answer(s.queue.current!.id, "once");
      expect(text(await p)).toBe("exit 0");
    });
  });

  it("closing the chat while a dialog waits ends the call with an abort", async () => {
    const s = setup();
    const p = s.ex.callTool(command, { command: "ls" });
    await tick();
    s.abort.abort();
    await expect(p).rejects.toMatchObject({ name: "AbortError" });
  });
  it("stopping the run while an approved command runs stops that command and ends the call at once", async () => {
    const cancelled: unknown[] = [];
    let runId: unknown;
    const s = setup("auto", {
      // the command never answers by itself
      projectRunCommand: (...a: unknown[]) => ((runId = a[4]), new Promise(() => {})),
      projectCancelCommand: async (id: unknown) => void cancelled.push(id),
    });
    const call = new AbortController();
    const p = s.ex.callTool(command, { command: "sleep 600" }, { signal: call.signal });
    await tick();
    expect(typeof runId).toBe("string");
    call.abort();
    await expect(p).rejects.toMatchObject({ name: "AbortError" });
    expect(cancelled).toEqual([runId]);
  });
  it("a write whose preview cannot be made still asks", async () => {
    const s = setup("manual", { projectReadFile: async () => { throw new Error("gone"); } });
    const p = s.ex.callTool(entry("velquin-project", "project_edit_file"), { path: "a.txt", old_text: "x", new_text: "y" });
    await tick();
    expect(s.queue.current?.payload.preview).toBeNull();
    s.queue.answer(s.queue.current!.id, "deny");
    expect(text(await p)).toBe("Пользователь отклонил вызов project_edit_file.");
  });
  it("a refused file change names its file", async () => {
    const s = setup("manual", { projectReadFile: async () => ({ content: "old" }) });
    const p = s.ex.callTool(entry("velquin-project", "project_write_file"), { path: "a.txt", content: "new" });
    await tick();
    expect(s.queue.current?.payload.preview).toEqual({ path: "a.txt", isNew: false, before: "old", after: "new" });
    s.queue.answer(s.queue.current!.id, "deny");
    expect(text(await p)).toContain("Пользователь не применил изменения в a.txt.");
  });
  it("answering always for a plugin tool adds one rule and later calls run without a dialog", async () => {
    const s = setup();
    const tool = entry("plugin", "thing");
    const p = s.ex.callTool(tool, {});
    await tick();
    s.queue.answer(s.queue.current!.id, "always");
    expect(text(await p)).toBe("plugin ran");
    expect(s.rules().alwaysAllow).toEqual(["plugin:thing"]);
    expect(text(await s.ex.callTool(tool, {}))).toBe("plugin ran");
    expect(s.queue.size).toBe(0);
  });
  it("a denied tool gets the policy text", async () => {
    const s = setup();
    expect(text(await s.ex.callTool(null, {}))).toBe("Инструмент ? запрещён политикой.");
  });
});

describe("history", () => {
  const msg = (id: string, role: ChatMessage["role"], content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role, content, timestamp: 0, ...extra });
  it("starts at the last compaction, drops failed and tiny answers, strips markup", () => {
    const list = [
      msg("u0", "user", "old"),
      msg("k", "compaction", "summary"),
      msg("u1", "user", "q1"),
      msg("a1", "assistant", "<think>hm</think>A long enough answer here<velquin-usage>{}</velquin-usage>"),
      msg("a2", "assistant", "short"),
      msg("a3", "assistant", "failed answer that is long", { isError: true }),
    ];
    expect(modelHistory(list, 10_000)).toEqual([
      { role: "system", content: "Краткое содержание предыдущей части разговора:\n\nsummary" },
      { role: "user", content: "q1" },
      { role: "assistant", content: "A long enough answer here" },
    ]);
  });
  it("keeps a good answer's own paragraph about an error; a failed answer goes whole", () => {
    const good = "Нашёл причину.\n\nОшибка: ENOENT значит, что файла нет — создайте его.";
    const list = [msg("u1", "user", "почему падает?"), msg("a1", "assistant", good), msg("u2", "user", "а так?"), msg("a2", "assistant", "Почти готово\n\nОшибка: boom", { isError: true, errorMessage: "boom" })];
    expect(modelHistory(list, 10_000)).toEqual([
      { role: "user", content: "почему падает?" },
      { role: "assistant", content: good },
      { role: "user", content: "а так?" },
    ]);
  });

  it("replays what was said inside a run, in turn order, before its answer", () => {
    const agentRun = {
      runId: "r1",
      state: "completed",
      questions: [
        { id: "q2", turnIndex: 3, status: "answered", arguments: { question: "Какую ветку?" }, answer: "main" },
        { id: "q1", turnIndex: 0, status: "answered", arguments: { question: "Какой файл?" }, answer: "a.txt" },
        { id: "q3", turnIndex: 4, status: "pending", arguments: { question: "Ещё?" } },
      ],
      steering: { items: [{ id: "s1", text: "и без тестов", turnIndex: 2 }] },
    };
    const list = [msg("u1", "user", "сделай"), msg("a1", "assistant", "Сделано, всё на месте и проверено.", { agentRun })];
    expect(modelHistory(list, 10_000).map((m) => [m.role, m.content])).toEqual([
      ["user", "сделай"],
      ["assistant", "Какой файл?"],
      ["user", "a.txt"],
      ["user", "и без тестов"],
      ["assistant", "Какую ветку?"],
      ["user", "main"],
      ["assistant", "Сделано, всё на месте и проверено."],
    ]);
  });

  it("counts a question sent again once when its earlier answers were runs that failed doing nothing", () => {
    const idle = (id: string, state: string, operationCount = 0) => msg(id, "assistant", "Ошибка: сбой", { isError: true, agentRun: { runId: id, state, operationCount } });
    const list = [
      msg("u1", "user", "собери проект"), idle("a1", "failed"), idle("a1b", "cancelled"),
      msg("u2", "user", "собери проект"), idle("a2", "failed", 3),
      msg("u3", "user", "собери проект", { attachments: [{ id: "f" }] }), idle("a3", "failed"),
      msg("u4", "user", "другое"), idle("a4", "failed"),
    ];
    expect(withoutFailedRepeats(list, "  собери проект ").map((m) => m.id)).toEqual(["u2", "a2", "u3", "a3", "u4", "a4"]);
    expect(withoutFailedRepeats(list, "третье")).toBe(list);
  });

  it("notes the work already done, newest first, without questions or unfinished calls", () => {
    const line = (o: Record<string, unknown>) => "<velquin-exec>" + JSON.stringify(o) + "</velquin-exec>";
    const list = [
      msg("a1", "assistant", line({ id: "1", kind: "tool", status: "completed", command: "project_read_file", output: "строка  один\nдва" }) + "Прочитал.", { isError: true }),
      msg("a2", "assistant",
        line({ id: "2", kind: "command", status: "completed", command: "npm test", cwd: "/p", exitCode: 1 }) +
        line({ id: "3", kind: "question", status: "completed", command: "velquin_question" }) +
        line({ id: "4", kind: "tool", status: "inProgress", command: "web_fetch" }) +
        line({ id: "5", kind: "tool", status: "failed", command: "project_edit", interrupted: true }) +
        line({ id: "6", kind: "command", status: "completed", command: "ls", cwd: "/p", exitCode: 0 }) +
        line({ id: "7", kind: "tool", status: "failed", command: "web_search" })),
    ];
    expect(doneWorkNote(list)).toBe(
      [
        "Что уже выполнено в этом разговоре (свежее — выше):",
        "1. инструмент web_search — с ошибкой",
        "2. команда ls в /p — успешно",
        "3. команда npm test в /p — код возврата 1",
        "4. инструмент project_read_file — успешно",
        "   вывод: строка один два",
      ].join("\n"),
    );
    expect(doneWorkNote([msg("u", "user", "x")])).toBeNull();
  });

  it("shows the newest 12 done entries and counts the rest", () => {
    const line = (i: number) => "<velquin-exec>" + JSON.stringify({ id: String(i), kind: "tool", status: "completed", command: "tool_" + i }) + "</velquin-exec>";
    const note = doneWorkNote([msg("a", "assistant", Array.from({ length: 15 }, (_, i) => line(i)).join(""))])!;
    expect(note.split("\n")[1]).toBe("1. инструмент tool_14 — успешно");
    expect(note.split("\n")[12]).toBe("12. инструмент tool_3 — успешно");
    expect(note.split("\n").at(-1)).toBe("(ещё 3 раньше — не показаны)");
    const long = (i: number) => "<velquin-exec>" + JSON.stringify({ id: String(i), kind: "tool", status: "completed", command: "t".repeat(400) + i }) + "</velquin-exec>";
    const cut = doneWorkNote([msg("a", "assistant", Array.from({ length: 12 }, (_, i) => long(i)).join(""))])!;
    expect(cut.split("\n")).toHaveLength(1 + 9 + 1);
    expect(cut.length).toBeLessThan(4000 + 40);
    expect(cut.split("\n").at(-1)).toBe("(ещё 3 раньше — не показаны)");
  });

  it("cuts from the oldest end and keeps the newest, only its beginning when it alone is too long", () => {
    const list = [msg("u1", "user", "a".repeat(100)), msg("u2", "user", "b".repeat(100))];
    expect(modelHistory(list, 150)).toEqual([{ role: "user", content: "b".repeat(100) }]);
    // a pasted text far over the window no longer fills every later turn
    expect(modelHistory(list, 10)).toEqual([{ role: "user", content: "b".repeat(10) + "\n\n[Сообщение сокращено для окна модели: показаны первые 10 из 100 символов.]" }]);
  });
  it.each([
    ["  a   b  ", "a b"],
    ["x".repeat(54), "x".repeat(54)],
    ["x".repeat(55), `${"x".repeat(51)}...`],
  ])("title of %s", (text, title) => expect(titleFrom(text)).toBe(title));
  it.each([
    ["Hi\n\nОшибка: boom", "Hi\n\nОшибка: boom"],
    ["<think>x</think>Hi", "Hi"],
    ["Hi<velquin-exec>{\"id\":\"1\"", "Hi"],
  ])("plain answer of %j", (text, plain) => expect(plainAnswer(text)).toBe(plain));
});

class ManualScheduler implements Scheduler {
  frames: Array<() => void> = [];
  timers: Array<{ fn: () => void; at: number; id: number }> = [];
  t = 1000;
  frame(fn: () => void) {
    this.frames.push(fn);
  }
  private ids = 0;
  timeout(fn: () => void, ms: number) {
    const id = ++this.ids;
    this.timers.push({ fn, at: this.t + ms, id });
    return id as unknown as ReturnType<typeof setTimeout>;
  }
  clear(id: ReturnType<typeof setTimeout>) {
    this.timers = this.timers.filter((x) => x.id !== (id as unknown as number));
  }
  now() {
    return this.t;
  }
  runFrames() {
    const f = this.frames;
    this.frames = [];
    f.forEach((fn) => fn());
  }
  advance(ms: number) {
    this.t += ms;
    const due = this.timers.filter((x) => x.at <= this.t);
    this.timers = this.timers.filter((x) => x.at > this.t);
    due.forEach((x) => x.fn());
  }
}

function fakeClient(pieces: string[], opts: { gate?: Promise<void>; fail?: Error } = {}): ModelClient {
  return {
    async *chatStream() {
      for (const p of pieces) {
        if (opts.gate) await opts.gate;
        yield p;
      }
      if (opts.fail) throw opts.fail;
    },
  } as unknown as ModelClient;
}

const inputs = (client: ModelClient): TurnInputs => ({ client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 });

describe("session controller", () => {
  it("a local exchange adds the question and its failed answer, and nothing while the chat streams", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 500 });
    expect(c.addLocalExchange("привет", "Модель не выбрана.", { isError: true })).toBe(true);
    expect(c.getState().messages).toEqual([
      { id: "user-500", role: "user", content: "привет", timestamp: 500 },
      { id: "asst-501", role: "assistant", content: "Ошибка: Модель не выбрана.", timestamp: 501, isError: true, errorMessage: "Модель не выбрана." },
    ]);
    let open!: () => void;
    const sending = c.send("ещё", inputs(fakeClient(["a"], { gate: new Promise<void>((r) => (open = r)) })));
    await tick();
    expect(c.addLocalExchange("и ещё", "нет")).toBe(false);
    open();
    await sending;
    expect(c.getState().messages).toHaveLength(4);
  });

  it("gives every record its own id when several are made in one millisecond, next to stored ones", async () => {
    const store = new ChatStore(() => ({}));
    const fixed: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 1000 };
    const c = new ChatSessionController(null, "c", store, fixed);
    (c as unknown as { state: { messages: ChatMessage[] } }).state.messages = [
      { id: "user-1000", role: "user", content: "старое", timestamp: 1000 },
      { id: "asst-1001", role: "assistant", content: "старый ответ", timestamp: 1001 },
    ];
    await c.send("первое", inputs(fakeClient(["a"])));
    await c.send("второе", inputs(fakeClient(["b"])));
    const ids = c.getState().messages.map((m) => m.id);
    expect(ids).toEqual(["user-1000", "asst-1001", "user-1000-2", "asst-1001-2", "user-1000-3", "asst-1001-3"]);
  });

  it("remembers apart from the list only the ids of the last milliseconds, so a long chat does not carry them all", async () => {
    let now = 1000;
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => now });
    for (let i = 0; i < 30; i++, now += 5) await c.send(`вопрос ${i}`, inputs(fakeClient(["a"])));
    now -= 5;
    await c.send("в тот же миг", inputs(fakeClient(["b"])));
    const ids = c.getState().messages.map((m) => m.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.slice(-2)).toEqual([`user-${now}-2`, `asst-${now + 1}-2`]);
    expect((c as unknown as { issued: Map<string, number> }).issued.size).toBeLessThanOrEqual(4);
  });

  it("many pieces in one frame update the screen once after the first one and save on the 1.5 s timer", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    const s = new ManualScheduler();
    const key = messageKey("a", "c");
    await store.readChat(key);
    const c = new ChatSessionController(key, "c", store, s);
    let updates = 0;
    c.subscribe(() => updates++);
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const sending = c.send("hi", inputs(fakeClient(Array.from({ length: 100 }, (_, i) => `${i},`), { gate })));
    await tick();
    const writesBefore = n.calls.write;
    updates = 0;
    open();
    await tick();
    await tick();
    s.runFrames();
    // the first piece was shown as it came
    expect(updates).toBeLessThanOrEqual(3);
    await sending;
    const answer = c.getState().messages[1];
    expect(answer.content).toBe(Array.from({ length: 100 }, (_, i) => `${i},`).join(""));
    expect(n.calls.write - writesBefore).toBeLessThanOrEqual(2);
    expect(c.getState().isStreaming).toBe(false);
  });

  // An agent whose stream waits before each of its steps (the run's update, then each piece) until `step` lets it go on.
  function gatedSend(c: ChatSessionController, pieces: string[], onStart?: (meta: { onRun?: (run: Record<string, unknown>) => void }) => void) {
    const gates: Array<() => void> = [];
    const agent = {
      async *stream(_m: unknown, _s: AbortSignal, meta: { onRun?: (run: Record<string, unknown>) => void }) {
        if (onStart) {
          await new Promise<void>((r) => gates.push(r));
          onStart(meta);
        }
        for (const piece of pieces) {
          await new Promise<void>((r) => gates.push(r));
          yield piece;
        }
      },
      pause: async () => false,
    };
    const sending = c.send("q", { ...inputs(fakeClient([])), agent } as unknown as TurnInputs);
    const step = async () => {
      await tick();
      gates.shift()!();
      await tick();
    };
    return { sending, step };
  }

  it("an answer's first piece is drawn with the next frame, also just after the run's own update; the next ones a frame at least 40 ms later", async () => {
    const s = new ManualScheduler();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), s);
    const shown = () => c.getState().messages[1]?.content;
    const { sending, step } = gatedSend(c, ["Привет", "!", " Как"], (meta) => meta.onRun?.({ runId: "run-1", state: "running" }));
    // the run's update is drawn, and the first piece comes in the same moment
    await step();
    s.runFrames();
    await step();
    s.runFrames();
    expect(shown()).toBe("Привет");
    await step();
    s.runFrames();
    s.advance(39);
    s.runFrames();
    expect(shown()).toBe("Привет");
    s.advance(1);
    s.runFrames();
    expect(shown()).toBe("Привет!");
    await step();
    await tick();
    await sending;
    expect(shown()).toBe("Привет! Как");
  });

  it("a task's answer: its first words are drawn with the next frame also when its phase lines were drawn just before", async () => {
    const s = new ManualScheduler();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), s);
    const line = (status: string) => `<velquin-exec>${JSON.stringify({ id: "phase:run-1:contract", kind: "phase", phase: "contract", command: "velquin_phase", status })}</velquin-exec>\n`;
    const shown = () => c.getState().messages[1]?.content ?? "";
    const { sending, step } = gatedSend(c, [line("inProgress"), line("completed"), "Привет", "!"]);
    await step();
    s.runFrames();
    await step();
    s.advance(40);
    s.runFrames();
    expect(shown()).toContain("completed");
    s.advance(5);
    await step();
    s.runFrames();
    expect(shown()).toContain("Привет");
    await step();
    await tick();
    await sending;
  });

  // a thousand turns of the event loop are slow on a busy machine: it gets more than the default time
  it("100 pieces a second for 10 s: at most 25 screen updates a second and a save every 1.5 s", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    const s = new ManualScheduler();
    const key = messageKey("a", "c");
    await store.readChat(key);
    let resume: () => void = () => {};
    const client = {
      async *chatStream() {
        for (let i = 0; i < 1000; i++) {
          await new Promise<void>((r) => (resume = r));
          yield "x";
        }
      },
    } as unknown as ModelClient;
    const c = new ChatSessionController(key, "c", store, s);
    const sending = c.send("q", inputs(client));
    await tick();
    let updates = 0;
    let last = c.getState().messages;
    c.subscribe(() => {
      if (c.getState().messages !== last) {
        last = c.getState().messages;
        updates++;
      }
    });
    const writes0 = n.calls.write;
    for (let i = 0; i < 1000; i++) {
      resume();
      await tick();
      s.advance(10);
      s.runFrames();
    }
    const streamingWrites = n.calls.write - writes0;
    await sending;
    expect(updates).toBeLessThanOrEqual(25 * 10 + 2);
    expect(updates).toBeGreaterThan(100);
    expect(streamingWrites).toBeGreaterThanOrEqual(6);
    expect(streamingWrites).toBeLessThanOrEqual(7);
    expect(n.db.get("a/c")?.[1]).toMatchObject({ content: "x".repeat(1000) });
  }, 30_000);

  it("leaving a streaming chat saves it at once; away from the screen it saves on the 1.5 s timer", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    const s = new ManualScheduler();
    const key = messageKey("a", "left");
    await store.readChat(key);
    let next: () => void = () => {};
    const client = {
      async *chatStream() {
        for (const piece of ["один ", "два ", "три"]) {
          await new Promise<void>((r) => (next = r));
          yield piece;
        }
      },
    } as unknown as ModelClient;
    const c = new ChatSessionController(key, "left", store, s);
    const leave = c.subscribe(() => {});
    const sending = c.send("q", inputs(client));
    await tick();
    next();
    await tick();
    await tick();
    const writes = n.calls.write;
    leave();
    await tick();
    expect(n.calls.write).toBe(writes + 1);
    expect(n.db.get("a/left")?.[1]).toMatchObject({ content: "один " });
    next();
    await tick();
    await tick();
    expect(n.calls.write).toBe(writes + 1);
    s.advance(1500);
    await tick();
    expect(n.db.get("a/left")?.[1]).toMatchObject({ content: "один два " });
    next();
    await sending;
    expect(n.db.get("a/left")?.[1]).toMatchObject({ content: "один два три" });
  });

  it("a second send while streaming does nothing; a failure lands in the answer", async () => {
    const s = new ManualScheduler();
    const store = new ChatStore(() => ({}));
    const c = new ChatSessionController(messageKey("a", "c"), "c", store, s);
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const first = c.send("one", inputs(fakeClient(["partial"], { gate, fail: new Error("boom") })));
    expect(await c.send("two", inputs(fakeClient(["x"])))).toBe(false);
    open();
    await first;
    const [user, answer] = c.getState().messages;
    expect(user).toMatchObject({ role: "user", content: "one" });
    expect(answer).toMatchObject({ role: "assistant", content: "partial\n\nОшибка: boom", isError: true, errorMessage: "boom" });
    expect(c.getState().error).toBe("boom");
    expect(JSON.parse(localStorage.getItem(messageKey("a", "c"))!)).toHaveLength(2);
  });

  it("a chat deleted while its answer streams is not written again when the answer ends", async () => {
    const store = new ChatStore(() => ({}));
    const key = messageKey("a", "gone");
    const registry = new ControllerRegistry();
    const c = registry.get(key, "gone", () => new ChatSessionController(key, "gone", store, new ManualScheduler()));
    let open!: () => void;
    const sending = c.send("вопрос", inputs(fakeClient(["ответ"], { gate: new Promise<void>((r) => (open = r)) })));
    await tick();
    registry.forgetChat("gone");
    expect(await store.clearChat(key)).toBe(true);
    open();
    await sending;
    expect(localStorage.getItem(key)).toBeNull();
    expect(registry.all()).toEqual([]);
  });

  it("a retry keeps the user record and replaces only its answer", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), new ManualScheduler());
    await c.send("q", inputs(fakeClient(["first"])));
    const userId = c.getState().messages[0].id;
    await c.retry(userId, inputs(fakeClient(["second"])));
    expect(c.getState().messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "q"],
      ["assistant", "second"],
    ]);
  });

  it("a retry of an earlier answer rewrites only that answer and keeps the later turns", async () => {
    const s = new ManualScheduler();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), s);
    await c.send("первый вопрос", inputs(fakeClient(["первый ответ, достаточно длинный"])));
    s.advance(10);
    await c.send("второй вопрос", inputs(fakeClient(["второй ответ"])));
    const [user1, answer1, user2, answer2] = c.getState().messages;
    const seen: unknown[] = [];
    const client = {
      async *chatStream(o: { messages: unknown[] }) {
        seen.push(o.messages);
        yield "новый ответ";
      },
    } as unknown as ModelClient;
    await c.retry(user1.id, inputs(client));
    const after = c.getState().messages;
    expect(after.map((m) => m.id)).toEqual([user1.id, answer1.id, user2.id, answer2.id]);
    expect(after.map((m) => m.content)).toEqual(["первый вопрос", "новый ответ", "второй вопрос", "второй ответ"]);
    expect(seen).toEqual([[{ role: "user", content: "первый вопрос" }]]);
  });

  it("a retry of a question whose answer is gone writes a new answer right after it", async () => {
    const s = new ManualScheduler();
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), s);
    await c.send("вопрос", inputs(fakeClient(["ответ"])));
    s.advance(10);
    await c.send("ещё", inputs(fakeClient(["и ещё"])));
    c.removeMessage(c.getState().messages[1].id);
    s.advance(10);
    await c.retry(c.getState().messages[0].id, inputs(fakeClient(["снова"])));
    expect(c.getState().messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "вопрос"],
      ["assistant", "снова"],
      ["user", "ещё"],
      ["assistant", "и ещё"],
    ]);
  });

  it("a retry that cannot run leaves the chat as it was", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), new ManualScheduler());
    await c.send("q", inputs(fakeClient(["first"])));
    await c.send("q2", inputs(fakeClient(["later"])));
    const before = c.getState().messages.map((m) => [m.role, m.content]);
    expect(await c.retry(c.getState().messages[0].id, null)).toBe(false);
    expect(c.getState().messages.map((m) => [m.role, m.content])).toEqual(before);
    expect(c.getState().error).toBe("Модель не выбрана или не загружена");
  });

  it("a retry waits while the chat's kernel run goes on in the background", async () => {
    const key = messageKey("a", "bg");
    localStorage.setItem(key, JSON.stringify([
      { id: "user-1", role: "user", content: "q", timestamp: 1 },
      { id: "asst-2", role: "assistant", content: "идёт", timestamp: 2, agentRun: { runId: "r1", state: "running", executor: "background-v1" } },
    ]));
    const c = new ChatSessionController(key, "bg", new ChatStore(() => ({})), new ManualScheduler());
    let asked = false;
    const client = { async *chatStream() { asked = true; yield "x"; } } as unknown as ModelClient;
    expect(await c.retry("user-1", inputs(client))).toBe(false);
    expect([asked, c.getState().messages[1].content]).toEqual([false, "идёт"]);
  });

  it("a failed save shows the storage error and a later one clears it", async () => {
    const n = nativeBridge();
    const store = new ChatStore(() => n.bridge);
    const key = messageKey("a", "c");
    await store.readChat(key);
    const c = new ChatSessionController(key, "c", store, new ManualScheduler());
    n.failWrites(true);
    await c.send("q", inputs(fakeClient(["ok answer"])));
    expect(c.getState().error).toBe(SAVE_ERROR);
    n.failWrites(false);
    await c.send("q2", inputs(fakeClient(["ok again"])));
    expect(c.getState().error).toBeNull();
  });

  it("stop cancels the answer and marks it", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), new ManualScheduler());
    const client = {
      async *chatStream(_o: unknown, signal: AbortSignal) {
        yield "a";
        await new Promise((_, reject) => signal.addEventListener("abort", () => reject(Object.assign(new Error("x"), { name: "AbortError" }))));
      },
    } as unknown as ModelClient;
    const p = c.send("q", inputs(client));
    await tick();
    c.stop();
    await p;
    expect(c.getState().messages[1]).toMatchObject({ isCancelled: true, content: "a" });
    expect(c.getState().messages[1].isError).toBeUndefined();
  });
});

describe("chat preferences", () => {
  it("the chat's own value wins, then the caller's, then the account's defaults, then manual", async () => {
    const { readPreferences, writePreferences, preferencesKey } = await import("./chatPreferences");
    expect(preferencesKey("a b", null)).toBe("velquin-desktop.chat-preferences.a%20b/draft");
    expect(readPreferences("a", "c1")).toMatchObject({ permission: "manual", modelId: null });
    localStorage.setItem("velquin-desktop.selected-model", "legacy-model");
    expect(readPreferences("a", "c1").modelId).toBe("legacy-model");
    writePreferences("a", "c1", { permission: "auto", modelId: "m1" });
    expect(readPreferences("a", "c2")).toMatchObject({ permission: "auto", modelId: "m1" });
    expect(readPreferences("a", "c2", { permission: "plan" }).permission).toBe("plan");
    expect(readPreferences("a", "c1", { permission: "plan", modelId: "x" })).toMatchObject({ permission: "auto", modelId: "m1" });
    // a value the chat cannot use is no value: the account's default applies
    localStorage.setItem(preferencesKey("a", "c3"), JSON.stringify({ permission: "nonsense" }));
    expect(readPreferences("a", "c3").permission).toBe("auto");
  });

  it.each([
    ["default", "manual"],
    ["full", "bypass"],
    ["auto", "auto"],
    ["acceptEdits", "acceptEdits"],
    ["nonsense", "manual"],
    [42, "manual"],
  ])("a stored mode %j reads as %s", async (stored, mode) => {
    const { readPreferences, preferencesKey } = await import("./chatPreferences");
    localStorage.setItem(preferencesKey("modes", "c"), JSON.stringify({ permission: stored }));
    expect(readPreferences("modes", "c").permission).toBe(mode);
  });

  it("a write localStorage refuses still reads back, and says it was not stored", async () => {
    const { readPreferences, writePreferences } = await import("./chatPreferences");
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    try {
      expect(writePreferences("quota", "c", { permission: "bypass", modelId: "m9" })).toBe(false);
    } finally {
      setItem.mockRestore();
    }
    expect(localStorage.length).toBe(0);
    expect(readPreferences("quota", "c")).toMatchObject({ permission: "bypass", modelId: "m9" });
    expect(readPreferences("quota", "other")).toMatchObject({ permission: "bypass", modelId: "m9" });
    // once a write goes through, localStorage is what counts again
    expect(writePreferences("quota", "c", { permission: "plan" })).toBe(true);
    localStorage.clear();
    expect(readPreferences("quota", "c").permission).toBe("manual");
  });
});

describe("a chat's limits", () => {
  it("stay with their chat: the account's defaults never take them, an old copy there is dropped", async () => {
    const { readPreferences, writePreferences, preferencesKey } = await import("./chatPreferences");
    const budget = { version: 2, profile: "long-v2", modelRequests: 256, httpAttempts: 768, activeMs: 28_800_000, totalTokens: 32_000_000 };
    const defaults = () => JSON.parse(localStorage.getItem(preferencesKey("a", "$defaults")) ?? "{}");
    localStorage.setItem(preferencesKey("a", "$defaults"), JSON.stringify({ permission: "plan", executionBudget: budget }));
    expect(writePreferences("a", "c1", { executionBudget: budget })).toBe(true);
    expect(readPreferences("a", "c1").executionBudget).toEqual(budget);
    writePreferences("a", "c1", { modelId: "m1", executionBudget: budget });
    expect(defaults()).toEqual({ permission: "plan", modelId: "m1" });
    expect(readPreferences("a", "c2")).toMatchObject({ permission: "plan", modelId: "m1", executionBudget: undefined });
    expect(readPreferences("a", "c1")).toMatchObject({ modelId: "m1", executionBudget: budget });
  });

  it.each([
    ["a version 2 record is kept", { version: 2, profile: "normal-v2", modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000, totalTokens: 4_000_000 }, true],
    ["a version 1 record of counts only is kept", { version: 1, modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000, spendRub: 50 }, true],
    ["a record with too many tokens is dropped", { version: 2, profile: "long-v2", modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000, totalTokens: 1_000_000_001 }, false],
    ["a record of an unknown profile is dropped", { version: 2, profile: "huge", modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000, totalTokens: 1 }, false],
    ["a record of an unknown version is dropped", { version: 3, modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000 }, false],
    ["a text instead of a record is dropped", "64", false],
  ])("stored limits: %s", async (_name, budget, kept) => {
    const { readPreferences, preferencesKey } = await import("./chatPreferences");
    localStorage.setItem(preferencesKey("limits", "c"), JSON.stringify({ executionBudget: budget }));
    expect(readPreferences("limits", "c").executionBudget).toEqual(kept ? budget : undefined);
  });
});

describe("model load before a turn", () => {
  it("a failed load leaves the error record and says why", async () => {
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), new ManualScheduler());
    await c.send("q", {
      ...inputs(fakeClient(["never"])),
      loadModel: async () => {
        throw new Error("runtime load: out of memory");
      },
    });
    expect(c.getState().messages[1]).toMatchObject({ content: "Ошибка загрузки модели", isError: true });
    expect(c.getState().error).toBe("Не удалось загрузить модель: runtime load: out of memory");
    expect(c.getState().isStreaming).toBe(false);
  });
});
