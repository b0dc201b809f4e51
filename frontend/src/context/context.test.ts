import { beforeEach, describe, expect, it } from "vitest";
import {
  accountKeyOf,
  accountRequestError,
  initialStep,
  markSetupDone,
  needsSetup,
  normaliseUser,
  parseAuthError,
  writePersistedState,
} from "./appState";
import { commitSession, normaliseStoredSessions, removeSession, trashSession, updateSession, type ChatSession } from "../chat/session/chatSessions";
import { loadAccountLists, removeLegacyHistory, saveSessions } from "./sessionStore";
import { firstMessageTitle } from "../chat/session/history";
import { clampWidth, dateGroupLabel, groupByDate, parseStoredWidth, sidebarProjects, unreadBadge } from "../sidebar/sidebarModel";

beforeEach(() => localStorage.clear());

describe("onboarding state", () => {
  it.each([
    [{ step: "workspace" }, false, "workspace"],
    [{}, true, "workspace"],
    [{ step: "setup", user: { id: "u" }, authSession: {} }, false, "setup"],
    [{ step: "setup", user: { id: "u" } }, false, "welcome"],
    [{ step: "signin" }, false, "welcome"],
  ] as const)("%j (local-only %s) starts at %s", (stored, localOnly, step) => {
    expect(initialStep(stored as never, localOnly)).toBe(step);
  });

  it("asks for setup only for new accounts without chats", () => {
    expect(needsSetup("u1")).toBe(true);
    markSetupDone("u1");
    expect(needsSetup("u1")).toBe(false);
    localStorage.setItem("velquin_desktop_chat_sessions_v1:u2", JSON.stringify({ sessions: [{ id: "c" }] }));
    expect(needsSetup("u2")).toBe(false);
    expect(needsSetup("local")).toBe(false);
  });

  it.each([
    [{ id: "7", email: "a@b" }, "7"],
    [{ email: "a@b" }, "a@b"],
    [{ name: "x" }, "local"],
    [null, null],
  ])("account key of %j is %s", (user, key) => {
    expect(accountKeyOf(user)).toBe(key);
  });

  it("keeps the session's tokens out of localStorage", () => {
    writePersistedState({
      step: "workspace",
      mode: "normal",
      user: { id: "u", email: "a@b" },
      authSession: { provider: "velquin", authenticatedAt: 1, token: { access_token: "secret-access", refresh_token: "secret-refresh" } },
    });
    const text = localStorage.getItem("velquin_desktop_state") ?? "";
    expect(text).not.toContain("secret");
    expect(JSON.parse(text).authSession).toEqual({ provider: "velquin", authenticatedAt: 1, token: null });
  });
});

describe("sign-in session", () => {
  it("reads error codes and account errors", () => {
    expect(parseAuthError("Error invoking remote method 'x': Error: reauth: Сессия истекла")).toEqual({ code: "reauth", message: "Сессия истекла" });
    expect(parseAuthError("Просто текст")).toEqual({ code: null, message: "Просто текст" });
    expect(accountRequestError("HTTP 401: nope")).toMatchObject({ status: 401, message: "Сессия Velquin ID истекла, войдите заново" });
    expect(accountRequestError("HTTP 503: down")).toMatchObject({ status: 503, message: "down" });
    expect(accountRequestError("offline")).toMatchObject({ status: 0, message: "offline" });
  });

  it("normalises a user from nested answers", () => {
    const user = normaliseUser({ data: { user: { sub: "42", mail: "ann@x.org", picture: "//img/a.png" } }, provider: "velquin" });
    expect(user).toMatchObject({ id: "42", email: "ann@x.org", login: "ann", name: "ann", avatarUrl: "https://img/a.png", provider: "velquin" });
    expect(() => normaliseUser({ id: 1 })).toThrow("Ответ авторизации не содержит email пользователя");
    expect(normaliseUser({ email: "a@b", avatar: "javascript:alert(1)" }).avatarUrl).toBeUndefined();
  });
});

describe("chat sessions", () => {
  const s = (id: string, extra: Partial<ChatSession> = {}): ChatSession => ({ id, title: id, createdAt: 1, updatedAt: 1, ...extra });

  it("orders pinned first, then newest, through every change", () => {
    let list = [s("a", { updatedAt: 5 }), s("b", { updatedAt: 9 })];
    list = updateSession(list, "a", { pinned: true }, false);
    expect(list.map((x) => x.id)).toEqual(["a", "b"]);
    expect(list[0].updatedAt).toBe(5);
    list = commitSession(list, "c", {}, 100).sessions;
    expect(list.find((x) => x.id === "c")?.title).toBe("Новый чат");
  });

  it("moves the active chat off a trashed one and deletes only trashed chats", () => {
    const list = [s("a", { updatedAt: 2 }), s("b", { archived: true }), s("c")];
    expect(removeSession(list, "a", "a")).toBeNull();
    const trashed = trashSession(list, "a", "a", 50);
    expect(trashed.activeId).toBe("c");
    expect(trashed.sessions.find((x) => x.id === "a")).toMatchObject({ trashed: true, deletedAt: 50, pinned: false });
    expect(commitSession(trashed.sessions, "a", { title: "x" }).active).toBe(false);
    expect(removeSession(trashed.sessions, "a", "a")?.sessions.map((x) => x.id)).toEqual(["b", "c"]);
  });

  it("keeps an untitled chat only when something holds its messages", () => {
    const stored = { sessions: [s("empty", { title: "Новый чат" }), s("native", { title: " " }), s("kept", { title: "Новый чат" }), { title: "no id" }] };
    const messages = (id: string) => (id === "empty" ? false : id === "kept" ? true : null);
    expect(normaliseStoredSessions(stored, messages, false).map((x) => x.id)).toEqual(["kept"]);
    expect(normaliseStoredSessions(stored, messages, true).map((x) => x.id)).toEqual(["native", "kept"]);
  });
});

describe("session list at load", () => {
  const chatKey = (rest: string) => "velquin-desktop.chat." + rest;
  const put = (key: string, value: unknown) => localStorage.setItem(key, JSON.stringify(value));

  it("makes this account's histories of older key forms chats of their own, and leaves the rest", () => {
    const NOW = Date.now();
    put(chatKey("acc"), [{ id: "u", role: "user", content: "  Как   настроить\nсборку?  ", timestamp: 100 }, { id: "a", role: "assistant", content: "Так.", timestamp: NOW + 60_000 }]);
    put(chatKey("acc.old-7"), [{ id: "a", role: "assistant", content: "без вопроса", timestamp: 50 }]);
    put(chatKey("acc.empty"), []);
    put(chatKey("acc.chat-1-abc123"), [{ id: "u", role: "user", content: "текущий", timestamp: 1 }]);
    put(chatKey("session.chat-2-abc123"), [{ id: "u", role: "user", content: "старый", timestamp: 1 }]);
    put(chatKey("other"), [{ id: "u", role: "user", content: "чужой", timestamp: 1 }]);
    put("velquin_desktop_chat_sessions_v1:acc", { activeChatId: "x", sessions: [{ id: "chat-1-abc123", title: "Текущий", createdAt: 1, updatedAt: 1 }] });
    const { sessions } = loadAccountLists("acc", false);
    const imported = sessions.filter((x) => x.id !== "chat-1-abc123");
    expect(imported.map((x) => x.title).sort()).toEqual(["Импортированный чат", "Как настроить сборку?"]);
    const titled = imported.find((x) => x.title === "Как настроить сборку?")!;
    expect(titled).toMatchObject({ createdAt: 100, updatedAt: NOW + 60_000 });
    expect(imported.find((x) => x.title === "Импортированный чат")!.updatedAt).toBeGreaterThanOrEqual(NOW);
    for (const x of imported) expect(JSON.parse(localStorage.getItem(chatKey("acc." + x.id))!)).not.toHaveLength(0);
    expect([chatKey("acc"), chatKey("acc.old-7")].map((k) => localStorage.getItem(k))).toEqual([null, null]);
    for (const kept of ["acc.empty", "acc.chat-1-abc123", "session.chat-2-abc123", "other"]) expect(localStorage.getItem(chatKey(kept))).not.toBeNull();
  });

  const chat = (id: string, extra: Partial<ChatSession> = {}): ChatSession => ({ id, title: id, createdAt: 1, updatedAt: 1, ...extra });
  it.each<[string, ChatSession[], boolean]>([
    ["reopens the chat the window had open", [chat("chat-1-abc123", { title: "В работе" })], true],
    ["leaves a chat moved to the trash closed", [chat("chat-1-abc123", { title: "В работе", trashed: true, deletedAt: 5 })], false],
    ["opens a new chat when the window had a new, empty one", [chat("chat-9-abc123", { title: "Другой" })], false],
  ])("a reload %s", (_name, sessions, reopened) => {
    saveSessions("acc", "chat-1-abc123", sessions);
    const { activeChatId } = loadAccountLists("acc", true);
    expect(activeChatId === "chat-1-abc123").toBe(reopened);
    // a start with a fresh window shows a new chat
    sessionStorage.clear();
    expect(loadAccountLists("acc", true).activeChatId).not.toBe("chat-1-abc123");
  });

  it("a deleted chat takes every older copy of its history with it", () => {
    const id = "chat-5-abcdef";
    const gone = [chatKey("acc." + id), chatKey("session." + id), "velquin-quorvanta.chat.session." + id, "velquin-quorvanta.chat.acc." + id, chatKey("old-account." + id)];
    const kept = [chatKey("acc.chat-5-abcdeff"), chatKey("acc.chat-6-abcdef"), "velquin-desktop.side-chat.acc." + id];
    for (const k of [...gone, ...kept]) put(k, [1]);
    removeLegacyHistory(id);
    expect(gone.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    expect(kept.filter((k) => localStorage.getItem(k) !== null)).toEqual(kept);
  });

  it.each([
    ["  первый   вопрос ", [], "первый вопрос"],
    ["", [{ name: "отчёт.pdf" }], "отчёт.pdf"],
    [" ", [{ name: " " }, { name: "схема.png" }], "схема.png"],
    ["", [], "Новый чат"],
    ["x".repeat(60), [{ name: "a" }], "x".repeat(51) + "..."],
  ])("a first message %j with %j names the chat %j", (text, attachments, title) => expect(firstMessageTitle(text, attachments)).toBe(title));
});

describe("sidebar model", () => {
  const now = new Date(2026, 11, 15, 10, 0);
  it.each([
    [new Date(2026, 11, 15, 0, 1), "Сегодня"],
    [new Date(2026, 11, 14, 23, 59), "Вчера"],
    [new Date(2026, 11, 9, 12, 0), "Последние 7 дней"],
    [new Date(2026, 11, 7, 12, 0), "декабрь 2026 г."],
  ])("%s is grouped under %s", (when, label) => {
    expect(dateGroupLabel(when.getTime(), now, "ru-RU")).toBe(label);
  });

  it("keeps the order of the chats inside groups", () => {
    const chats = [1, 3, 2].map((h) => ({ id: `c${h}`, title: "", createdAt: 0, updatedAt: new Date(2026, 11, 15, h).getTime() }));
    expect(groupByDate(chats, now, "ru-RU")[0].chats.map((c) => c.id)).toEqual(["c3", "c2", "c1"]);
  });

  it.each([
    [600, 532],
    [100, 252],
    [352, 352],
  ])("width %i is clamped to %i", (w, out) => {
    expect(clampWidth(w)).toBe(out);
  });

  it("reads the stored width", () => {
    expect(parseStoredWidth(null)).toBe(352);
    expect(parseStoredWidth("abc")).toBe(352);
    expect(parseStoredWidth("900")).toBe(532);
  });

  it.each([
    [150, "99+"],
    [99, "99"],
    [0, ""],
  ])("unread %i shows %s", (n, text) => {
    expect(unreadBadge(n)).toBe(text);
  });

  it("lists project names used by chats as folders without a menu", () => {
    const projects = sidebarProjects(
      [{ id: "project-1-a", name: "Beta", createdAt: 0, path: null, pinned: false }],
      [
        { id: "c", title: "", createdAt: 0, updatedAt: 0, projectName: "Alpha" },
        { id: "d", title: "", createdAt: 0, updatedAt: 0, projectName: "alpha" },
        { id: "e", title: "", createdAt: 0, updatedAt: 0, projectName: "Gone", trashed: true },
      ],
    );
    expect(projects.map((p) => [p.id, p.stored])).toEqual([
      ["name:alpha", false],
      ["project-1-a", true],
    ]);
  });
});
