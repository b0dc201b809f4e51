// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { branchChat, chatMarkdown, exportFileName, findRanges, hasPausedRun, isFindShortcut, lastAnswer, saveChatMarkdown, slashMatches, textMatches } from "./chatActions";
import type { ChatMessage } from "./history";

const msg = (role: ChatMessage["role"], content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id: Math.random().toString(36).slice(2),
  role,
  content,
  timestamp: 1,
  ...extra,
});

describe("slash commands", () => {
  it.each([
    ["/", ["/plan", "/compact", "/review", "/attach"]],
    ["/p", ["/plan"]],
    ["/RE", ["/review"]],
    ["/x", []],
    ["/plan ", null],
    ["text /plan", null],
    [" /plan", null],
    ["", null],
  ])("%j offers %j", (text, names) => expect(slashMatches(text)?.map((c) => c.name) ?? null).toEqual(names));

  it("inserts the exact texts, and /attach inserts nothing", () => {
    const all = slashMatches("/")!;
    expect(all.map((c) => [c.label, c.insert])).toEqual([
      ["Сначала составить план", "Составь пошаговый план и выдели риски: "],
      ["Сжать контекст диалога", "Сожми текущий контекст и оставь только важные решения, риски и следующие шаги."],
      ["Проверить код и риски", "Проведи инженерное ревью: найди ошибки, риски, регрессии и недостающие проверки."],
      ["Добавить файл в контекст", undefined],
    ]);
  });
});

describe("branching", () => {
  it("copies the messages up to the chosen one and the session's fields except its own", () => {
    const messages = [msg("user", "a"), msg("assistant", "b"), msg("user", "c"), msg("assistant", "d")];
    const old = {
      id: "chat-1", title: "План", createdAt: 1, updatedAt: 2, state: "failed", pullRequest: { n: 1 }, archived: true,
      pinned: true, projectId: "p1", projectName: "Проект", worktreePath: "/w", modelId: "m",
    };
    const { fields, messages: copied } = branchChat(old, messages, 2);
    expect(copied).toEqual(messages.slice(0, 3));
    expect(fields).toEqual({ title: "План · ветка", pinned: true, projectId: "p1", projectName: "Проект", worktreePath: "/w", modelId: "m" });
  });

  it("names a branch of an unsaved chat after a new chat", () => {
    expect(branchChat(null, [msg("user", "a")], 0).fields).toEqual({ title: "Новый чат · ветка" });
  });
});

describe("the Markdown export", () => {
  it("writes each message with text under its speaker, answers without markup", () => {
    const text = chatMarkdown("Отчёт", [
      msg("user", "Привет"),
      msg("assistant", "<think>скрыто</think>Ответ **жирный**"),
      msg("compaction", "сводка"),
      msg("assistant", "<velquin-exec>x</velquin-exec>"),
      msg("user", "Ещё"),
    ]);
    expect(text).toBe("# Отчёт\n\n**Вы:**\n\nПривет\n\n---\n\n**Velquin:**\n\nОтвет **жирный**\n\n---\n\n**Вы:**\n\nЕщё\n");
  });

  it("calls an untitled chat a new chat", () => expect(chatMarkdown("  ", [])).toBe("# Новый чат\n\n"));

  it.each([
    ["План: шаги/риски?", "План шаги риски.md"],
    ["", "Чат.md"],
    ['<>:"/\\|?*', "Чат.md"],
    ["..", "Чат.md"],
    ["я".repeat(100), "я".repeat(80) + ".md"],
  ])("names %j as %j", (title, name) => expect(exportFileName(title)).toBe(name));

  it.each<[string, unknown, string]>([
    ["the saved path", "/home/u/Downloads/Отчёт 2.md", "/home/u/Downloads/Отчёт 2.md"],
    ["no path", null, "Загрузки / Отчёт.md"],
  ])("saves the export as UTF-8 into Downloads and names %s", async (_n, answer, shown) => {
    const calls: Array<[string, string]> = [];
    const markdown = "# Отчёт\n\n**Вы:**\n\nпривет 👋";
    const where = await saveChatMarkdown("Отчёт.md", markdown, async (name, data) => {
      calls.push([name, data]);
      return answer;
    });
    expect(where).toBe(shown);
    expect(calls.map(([name]) => name)).toEqual(["Отчёт.md"]);
    expect(new TextDecoder().decode(Uint8Array.from(atob(calls[0][1]), (c) => c.charCodeAt(0)))).toBe(markdown);
  });

  it("passes the core's refusal on", async () => {
    await expect(saveChatMarkdown("x.md", "x", async () => Promise.reject(new Error("File name is required")))).rejects.toThrow("File name is required");
  });

  it("copies the last answer that did not fail", () => {
    expect(lastAnswer([msg("assistant", "первый"), msg("user", "?"), msg("assistant", "сбой", { isError: true })])).toBe("первый");
    expect(lastAnswer([msg("user", "?")])).toBeNull();
  });
});

describe("find in chat", () => {
  it.each([
    ["Кот и кот", "кот", [0, 6]],
    ["aaaa", "aa", [0, 2]],
    ["abc", "", []],
    ["İstanbul", "i", []],
  ])("finds %j in %j", (text, query, offsets) => expect(textMatches(text, query)).toEqual(offsets));

  it("searches rendered text and skips fields, scripts and what is marked not to search", () => {
    document.body.innerHTML =
      '<div id="root"><p>слово <b>слово</b></p><textarea>слово</textarea><script>слово</script>' +
      '<div data-no-search><span>слово</span></div><style>.слово{}</style></div>';
    const ranges = findRanges(document.getElementById("root")!, "СЛОВО");
    expect(ranges.map((r) => [r.startContainer.parentElement!.tagName, r.startOffset])).toEqual([["P", 0], ["B", 0]]);
  });

  it.each([
    [{ key: "f", code: "KeyF", ctrlKey: true }, true],
    [{ key: "а", code: "KeyF", metaKey: true }, true],
    [{ key: "f", code: "KeyF" }, false],
    [{ key: "f", code: "KeyF", ctrlKey: true, shiftKey: true }, false],
    [{ key: "g", code: "KeyG", ctrlKey: true }, false],
  ])("%j opens find: %s", (e, opens) =>
    expect(isFindShortcut({ metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...e })).toBe(opens),
  );
});

describe("skills in the slash menu", () => {
  const skills = [
    { id: "s1", name: "Ревью кода", description: "Проверка изменений" },
    { id: "s2", name: "pdf", description: "Документы" },
  ];
  it.each<[string, string[] | null]>([
    ["/", ["/plan", "/compact", "/review", "/attach", "Ревью кода", "pdf"]],
    ["/re", ["/review"]],
    ["/код", ["Ревью кода"]],
    ["/pd", ["pdf"]],
    ["план /", null],
  ])("%j offers %j", (text, names) => {
    expect(slashMatches(text, skills)?.map((c) => c.name) ?? null).toEqual(names);
  });
});

describe("a paused run in the chat", () => {
  const run = (agentRun: Record<string, unknown> | undefined, after: ChatMessage[] = []): ChatMessage[] => [msg("user", "задача"), msg("assistant", "…", agentRun ? { agentRun } : {}), ...after];
  it.each<[string, ChatMessage[], boolean]>([
    ["paused", run({ state: "running", interruption: { id: "i", status: "paused" } }), true],
    ["resumed already", run({ state: "running", interruption: { id: "i", status: "resumed" } }), false],
    ["finished", run({ state: "completed", interruption: { id: "i", status: "paused" } }), false],
    ["of unknown effect", run({ state: "running", interruption: { id: "i", status: "paused" }, errorCode: "outcome_unknown" }), false],
    ["followed by a plain answer", run({ state: "running", interruption: { id: "i", status: "paused" } }, [msg("user", "ещё"), msg("assistant", "ответ")]), false],
    ["absent", run(undefined), false],
  ])("%s: offers to continue = %s", (_name, messages, expected) => {
    expect(hasPausedRun(messages)).toBe(expected);
  });
});
