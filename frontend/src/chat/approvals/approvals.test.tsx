import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ApprovalDialog } from "./ApprovalDialog";
import { MailGrants } from "./mailApproval";
import { noticeTitle, WaitingNotices } from "./waitingNotice";
import { normaliseRules, type AccessMode, type ToolEntry } from "./policy";
import { ApprovalQueue } from "./queue";
import { createToolExecutor, type ApprovalPayload, type ExecutorBridge } from "./toolExecutor";
import { readToolRules, TOOL_RULES_KEY } from "./toolRules";

const tick = () => new Promise((r) => setTimeout(r, 0));
const text = (r: unknown) => (r as { content: Array<{ text: string }> }).content[0].text;
const mail = (name: string): ToolEntry => ({ serverId: "velquin-mail", mcpName: name, annotations: { readOnlyHint: name === "mail_list" } });

const LETTER = { id: "m1", subject: "Счёт за май", from: { name: "Бухгалтерия", email: "buh@example.com" } };
const DELIVERY = { status: "prepared", preview: { from: "me@example.com", to: ["a@example.com"], cc: ["c@example.com"], bcc: [], subject: "Отчёт", body: "Текст письма" } };

function setup(mode: AccessMode, bridge: ExecutorBridge, binding = { value: "model-a" }, folder: { value: string | null } = { value: "/proj" }) {
  const queue = new ApprovalQueue<ApprovalPayload>();
  const grants = new MailGrants();
  const ran: string[] = [];
  const executor = createToolExecutor(
    {
      queue,
      bridge: () => bridge,
      mode: () => mode,
      rules: () => normaliseRules({}),
      saveRules: () => {},
      account: () => "acc",
      chatFolder: () => folder.value,
      chatTitle: () => "Чат",
      handlers: new Map([["velquin-mail", async (e: ToolEntry) => (ran.push(e.mcpName), { content: [{ type: "text" as const, text: "done" }] })]]),
      builtInServers: new Set(["velquin-mail", "velquin-project"]),
      mailGrant: { has: () => grants.has("chat", binding.value), grant: () => grants.grant("chat", binding.value) },
    },
    { signal: new AbortController().signal, projectPath: "/proj", chatId: "c1" },
  );
  return { queue, executor, ran, binding };
}

describe("a background run's tool decisions", () => {
  const stored = `${TOOL_RULES_KEY}:acc`;
  afterEach(() => localStorage.removeItem(stored));
  const tools: ToolEntry[] = [
    { serverId: "velquin-project", mcpName: "project_read_file", annotations: { readOnlyHint: true } },
    { serverId: "velquin-project", mcpName: "project_write_file", annotations: { destructiveHint: true } },
    { serverId: "notes", mcpName: "note_delete", annotations: null },
    { serverId: "notes", mcpName: "note_find", annotations: { readOnlyHint: true } },
  ];
  // a Start asks for every tool at once, as the kernel's routes are made
  const start = (mode: AccessMode) => {
    const executor = createToolExecutor(
      {
        queue: new ApprovalQueue<ApprovalPayload>(),
        bridge: () => ({}),
        mode: () => mode,
        rules: () => readToolRules("acc"),
        saveRules: () => {},
        account: () => "acc",
        chatTitle: () => "Чат",
        handlers: new Map(),
        builtInServers: new Set(),
      },
      { signal: new AbortController().signal, projectPath: "/proj", chatId: "c1" },
    );
    return () => tools.map((t) => executor.backgroundDecision(t));
  };

  it.each<[string, AccessMode, string | null, string[]]>([
    ["no rules stored", "manual", null, ["allow", "ask", "ask", "allow"]],
    ["stored text that is no JSON counts as none", "manual", "{", ["allow", "ask", "ask", "allow"]],
    ["a deny rule wins over read-only", "manual", JSON.stringify({ deny: ["notes:note_find"] }), ["allow", "ask", "ask", "deny"]],
    ["a server's wildcard denies all its tools", "auto", JSON.stringify({ deny: ["notes:*"] }), ["allow", "allow", "deny", "deny"]],
    ["an allow list refuses what it does not name", "auto", JSON.stringify({ allow: ["velquin-project:*"] }), ["allow", "allow", "deny", "deny"]],
    ["always allowed tools and the changes rule", "manual", JSON.stringify({ alwaysAllow: ["notes:note_delete", "velquin-project:apply-changes", "velquin-project:project_write_file"] }), ["allow", "allow", "allow", "allow"]],
    ["always allowed without the changes rule still asks for a write", "manual", JSON.stringify({ alwaysAllow: ["velquin-project:project_write_file"] }), ["allow", "ask", "ask", "allow"]],
  ])("%s", (_name, mode, text, decisions) => {
    if (text !== null) localStorage.setItem(stored, text);
    expect(start(mode)()).toEqual(decisions);
  });

  it("sees a rule written between two Starts, as another tab writes it", async () => {
    const decisions = start("auto");
    expect(decisions()).toEqual(["allow", "allow", "ask", "allow"]);
    localStorage.setItem(stored, JSON.stringify({ deny: ["velquin-project:project_read_file"], alwaysAllow: ["notes:note_delete"] }));
    await Promise.resolve();
    expect(decisions()).toEqual(["deny", "allow", "allow", "allow"]);
    localStorage.removeItem(stored);
    await tick();
    expect(decisions()).toEqual(["allow", "allow", "ask", "allow"]);
  });
});

describe("mail changes and sends are shown as the mailbox has them", () => {
  const mailbox = (answers: Record<string, unknown>, asked: unknown[] = []): ExecutorBridge => ({
    requestMail: async (payload: { action: string }) => (asked.push(payload), answers[payload.action]),
  });

  it.each([
    ["an unknown change", "mail_update", { mailboxId: "b", messageId: "m1", action: "delete_forever" }, { message: LETTER }, "Неизвестное изменение письма"],
    ["a letter the mailbox does not confirm", "mail_update", { mailboxId: "b", messageId: "m2", action: "archive" }, { message: LETTER }, "Не удалось подтвердить выбранное письмо"],
    ["a mailbox that fails", "mail_update", { mailboxId: "b", messageId: "m1", action: "archive" }, {}, "Не удалось подтвердить выбранное письмо"],
    ["a delivery already sent", "mail_send", { mailboxId: "b", deliveryId: "d" }, { send_status: { status: "accepted" } }, "Письмо уже отправлено, срок черновика истёк или результат неизвестен. Проверьте mail_send_status."],
    ["a prepared delivery without its preview", "mail_send", { mailboxId: "b", deliveryId: "d" }, { send_status: { status: "prepared" } }, "Письмо уже отправлено, срок черновика истёк или результат неизвестен. Проверьте mail_send_status."],
  ])("%s is refused before anything is asked", async (_, tool, args, answers, refusal) => {
    const s = setup("auto", mailbox(answers));
    expect(text(await s.executor.callTool(mail(tool), args))).toBe(refusal);
    expect(s.queue.size).toBe(0);
    expect(s.ran).toEqual([]);
  });

  it("asks with the letter read back, then changes it once allowed", async () => {
    const asked: unknown[] = [];
    const s = setup("auto", mailbox({ message: LETTER }, asked));
    const call = s.executor.callTool(mail("mail_update"), { mailboxId: "b", messageId: "m1", action: "archive" });
    await tick();
    expect(asked).toEqual([expect.objectContaining({ account: "acc", action: "message", mailboxId: "b", messageId: "m1" })]);
    expect(s.queue.current?.payload.mailChangePreview).toEqual({ action: "archive", label: "Перенести в архив", subject: "Счёт за май", from: "Бухгалтерия <buh@example.com>" });
    s.queue.answer(s.queue.current!.id, "once");
    expect(text(await call)).toBe("done");
    expect(s.ran).toEqual(["mail_update"]);
  });

  it("asks before a send with the prepared delivery", async () => {
    const s = setup("auto", mailbox({ send_status: DELIVERY }));
    const call = s.executor.callTool(mail("mail_send"), { mailboxId: "b", deliveryId: "d" });
    await tick();
    expect(s.queue.current?.payload.mailPreview).toEqual({ from: "me@example.com", to: ["a@example.com"], cc: ["c@example.com"], bcc: [], subject: "Отчёт", body: "Текст письма" });
    s.queue.answer(s.queue.current!.id, "deny");
    expect(text(await call)).toBe("Пользователь отклонил вызов mail_send.");
    expect(s.ran).toEqual([]);
  });

  it("allowing mail in this chat lets reads run until the model changes; sends are always asked", async () => {
    const s = setup("manual", mailbox({ send_status: DELIVERY }));
    const first = s.executor.callTool(mail("mail_list"), { mailboxId: "b" });
    await tick();
    s.queue.answer(s.queue.current!.id, "always");
    expect(text(await first)).toBe("done");
    expect(text(await s.executor.callTool(mail("mail_list"), { mailboxId: "b" }))).toBe("done");
    // asked, and refused: what waits is the call named
    const askedFor = async (tool: string, args: Record<string, unknown>) => {
      const call = s.executor.callTool(mail(tool), args);
      await tick();
      const asked = s.queue.current?.payload.entry.mcpName ?? null;
      if (s.queue.current) s.queue.answer(s.queue.current.id, "deny");
      await call;
      return asked;
    };
    expect(await askedFor("mail_send", { mailboxId: "b", deliveryId: "d" })).toBe("mail_send");
    s.binding.value = "model-b";
    expect(await askedFor("mail_list", { mailboxId: "b" })).toBe("mail_list");
    // the grant does not come back with the first model (another box: the one declined above stays declined)
    s.binding.value = "model-a";
    expect(await askedFor("mail_list", { mailboxId: "c" })).toBe("mail_list");
  });
});

describe("a file change the user cannot review is asked as a plain call", () => {
  it.each([
    ["a file that cannot be read", "Permission denied (os error 13)", null],
    ["a missing file", "No such file or directory (os error 2)", { path: "a.txt", isNew: true, before: null, after: "new" }],
  ])("%s", async (_, error, preview) => {
    const s = setup("manual", { projectReadFile: async () => Promise.reject(new Error(error)) });
    const call = s.executor.callTool({ serverId: "velquin-project", mcpName: "project_write_file" }, { path: "a.txt", content: "new" });
    await tick();
    expect(s.queue.current?.payload.preview).toEqual(preview);
    s.queue.answer(s.queue.current!.id, "deny");
    await call;
  });
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function show(payload: Partial<ApprovalPayload> & { entry: ToolEntry }, activeChatId = "c1") {
  const queue = new ApprovalQueue<ApprovalPayload>();
  const full: ApprovalPayload = { args: { a: 1 }, hostCommand: null, preview: null, mailPreview: null, mailChangePreview: null, chatId: "c1", chatTitle: "Отчёты", projectPath: "/proj", account: "acc", ...payload };
  const answer = queue.enqueue(full);
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(<ApprovalDialog queue={queue} activeChatId={activeChatId} />));
  const buttons = () => [...container.querySelectorAll("button")].map((b) => b.textContent);
  return { container, answer, buttons, click: (label: string) => act(() => [...container.querySelectorAll("button")].find((b) => b.textContent === label)!.click()) };
}

describe("a system command runs only in the folder its permit was given for", () => {
  const command: ToolEntry = { serverId: "velquin-project", mcpName: "project_run_command" };
  it.each([
    ["the chat keeps its folder", "/proj", ["/proj"], "$ ls"],
    ["the chat moved to another folder while the dialog waited", "/other", [], "Системная команда не запущена: требуется отдельное подтверждение."],
    ["the chat lost its folder while the dialog waited", null, [], "Системная команда не запущена: требуется отдельное подтверждение."],
  ])("%s", async (_, after, ranIn, answer) => {
    const folder = { value: "/proj" as string | null };
    const ran: string[] = [];
    const bridge: ExecutorBridge = {
      projectListDir: async () => [],
      projectAuthorizeCommand: async () => "permit-1",
      projectRunCommand: async (path: string) => (ran.push(path), { exitCode: 0, output: "a.txt", seconds: 0.1 }),
    };
    const s = setup("manual", bridge, undefined, folder);
    const call = s.executor.callTool(command, { command: "ls" });
    await tick();
    expect(s.queue.current?.payload.hostCommand?.path).toBe("/proj");
    folder.value = after;
    s.queue.answer(s.queue.current!.id, "once");
    expect(text(await call)).toContain(answer);
    expect(ran).toEqual(ranIn);
  });
});

describe("a call the person declined", () => {
  const dropTable: ToolEntry = { serverId: "plug", mcpName: "drop_table", annotations: { destructiveHint: true } };
  it("asked again in the same turn with the same arguments is refused without a dialog; other arguments and the next turn ask", async () => {
    const turn = () => {
      const { queue, executor } = setup("manual", {});
      const shown: number[] = [];
      // the person says no to every dialog the turn shows
      queue.subscribe(() => {
        const item = queue.current;
        if (item && !shown.includes(item.id)) {
          shown.push(item.id);
          queue.answer(item.id, "deny");
        }
      });
      return { shown, call: (args: Record<string, unknown>) => executor.callTool(dropTable, args).then(text) };
    };
    const first = turn();
    expect(await first.call({ table: "users", cascade: true })).toBe("Пользователь отклонил вызов drop_table.");
    const refusedAgain = "Пользователь уже отклонил вызов drop_table с теми же аргументами в этой задаче. Он не выполнен; не повторяй его, а спроси пользователя, что сделать иначе.";
    expect(await first.call({ cascade: true, table: "users" })).toBe(refusedAgain);
    expect(first.shown).toHaveLength(1);
    await first.call({ table: "orders" });
    expect(first.shown).toHaveLength(2);
    const next = turn();
    await next.call({ table: "users", cascade: true });
    expect(next.shown).toHaveLength(1);
  });
});

describe("approval dialogs", () => {
  it("a command from another chat names the chat, the sandbox, folder and time limit, and offers no standing permission", async () => {
    const d = show({ entry: { serverId: "velquin-project", mcpName: "project_run_command" }, hostCommand: { path: "/proj", command: "npm test", timeoutSecs: 120 }, chatId: "c2" });
    const t = d.container.textContent!;
    expect(d.container.querySelector("h3")?.textContent).toBe("Разрешить системную команду?");
    expect(t).toContain("Чат: Отчёты · /proj");
    expect(t).toContain("Команда запускается в системной изоляции.");
    expect(t).toContain("/proj · Таймаут: 120 с");
    expect(d.buttons()).toEqual(["Отклонить", "Разрешить один раз"]);
    d.click("Разрешить один раз");
    expect(await d.answer).toBe("once");
  });

  it.each([
    ["mail_send", "Отправить это письмо?", ["Отклонить", "Разрешить один раз"]],
    ["mail_update", "Изменить письмо в почтовом ящике?", ["Отклонить", "Разрешить один раз"]],
    ["mail_list", "Выбранная модель получит данные подключённых ящиков из Входящих.", ["Отклонить", "Разрешить в этом чате", "Разрешить один раз"]],
  ])("%s says what it does and what can be allowed", (tool, reason, buttons) => {
    const d = show({ entry: mail(tool) });
    expect(d.container.textContent).toContain(reason);
    expect(d.buttons()).toEqual(buttons);
  });

  it("a send shows the letter and not its raw arguments", () => {
    const d = show({ entry: mail("mail_send"), args: { deliveryId: "secret-id" }, mailPreview: DELIVERY.preview as ApprovalPayload["mailPreview"] });
    const t = d.container.textContent!;
    expect(t).toContain("me@example.com → a@example.com");
    expect(t).toContain("Cc: c@example.com");
    expect(t).toContain("Текст письма");
    expect(t).not.toContain("secret-id");
  });

  it("a plugin tool names its server and severity, with its arguments", () => {
    const d = show({ entry: { serverId: "github", mcpName: "delete_repo" } });
    expect(d.container.textContent).toContain("Плагин «github» хочет выполнить действие. Может удалить или перезаписать данные");
    expect(d.container.querySelector(".approval-args")?.textContent).toBe('{\n  "a": 1\n}');
    expect(d.buttons()).toEqual(["Отклонить", "Всегда разрешать", "Разрешить один раз"]);
  });

  it("a file review offers apply, always apply and deny", async () => {
    const d = show({ entry: { serverId: "velquin-project", mcpName: "project_edit_file" }, preview: { path: "a.txt", isNew: false, before: null, after: "x" } });
    expect(d.container.textContent).toContain("Файл слишком большой или двоичный — показать разницу нельзя.");
    expect(d.buttons()).toEqual(["Отклонить", "Всегда применять", "Применить"]);
    d.click("Всегда применять");
    expect(await d.answer).toBe("always");
  });
});

describe("the waiting notice", () => {
  it("tells a user who is away about each request once, after it waited past its time", async () => {
    let now = 0;
    let focused = true;
    const sent: string[] = [];
    const notices = new WaitingNotices({ now: () => now, focused: async () => focused, send: async (t, b) => void sent.push(`${t} | ${b}`) }, 1000);
    const a = { key: {}, title: "Отчёты", text: "npm test" };
    const b = { key: {}, title: "Velquin", text: "mail_send" };
    expect(await notices.check([a])).toBe(0);
    now = 1500;
    expect(await notices.check([a, b])).toBe(0);
    focused = false;
    expect(await notices.check([a, b])).toBe(1);
    now = 3000;
    expect(await notices.check([a, b])).toBe(1);
    expect(await notices.check([a, b])).toBe(0);
    expect(sent).toEqual(["Отчёты | Нужно разрешение: npm test", "Velquin | Нужно разрешение: mail_send"]);
  });

  it.each([
    ["Отчёты", "/home/u/site", "Отчёты"],
    ["  ", "/home/u/site/", "site"],
    [null, null, "Velquin"],
    ["я".repeat(100), null, "я".repeat(79) + "…"],
  ])("is titled %j / %j as %j", (title, path, expected) => {
    expect(noticeTitle(title, path)).toBe(expected);
  });
});
