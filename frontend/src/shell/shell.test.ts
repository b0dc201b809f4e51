import { beforeEach, describe, expect, it } from "vitest";
import { createWorkShell, normaliseWorkShell } from "./workShell";
import { emptyHistory, goBack, goForward, pushEntry } from "./history";
import { queryVariants, resolveSection, searchSections, ALL_SECTIONS, type GroupDef } from "./sections";
import { shellCommand } from "./keyboard";

beforeEach(() => localStorage.clear());

describe("work-shell record", () => {
  it.each([
    [{ service: "messenger" }, "quorvanta", "chat"],
    [{ service: "id", mode: "work" }, "quorvanta", "chat"],
    [{ service: "worker", mode: "work" }, "quorvanta", "chat"],
    [{ service: "notes", mode: "work" }, "notes", "notion"],
    [{ service: "notes" }, "quorvanta", "chat"],
    [{ service: "draw", view: "draw" }, "draw", "draw"],
    [{ view: "models" }, "models", "models"],
    [{ view: "lex", service: "design", mode: "work" }, "quorvanta", "lex"],
    [{ view: "settings", service: "inbox", mode: "work" }, "inbox", "settings"],
    [{ view: "service", service: "notes", mode: "work" }, "quorvanta", "chat"],
    [{ view: "nonsense" }, "quorvanta", "chat"],
    [null, "quorvanta", "chat"],
  ])("%j loads as %s / %s", (stored, service, view) => {
    const s = normaliseWorkShell(stored);
    expect([s.service, s.view]).toEqual([service, view]);
    expect(s.mode).toBe(service === "quorvanta" ? "cowork" : "work");
  });

  it("refuses soon services and views without a service, and stores every change", () => {
    const shell = createWorkShell({});
    shell.setService("worker");
    expect(shell.get().service).toBe("quorvanta");
    shell.setView("service");
    expect(shell.get().view).toBe("chat");
    shell.setService("plugins");
    expect(shell.get()).toMatchObject({ service: "plugins", view: "plugins", mode: "work" });
    shell.setMode("work");
    expect(shell.get().service).toBe("plugins");
    shell.setMode("cowork");
    expect(shell.get()).toMatchObject({ service: "quorvanta", view: "chat" });
    shell.rememberUrl("id", "https://x/account");
    expect(JSON.parse(localStorage.getItem("velquin-desktop.work-shell.v1") ?? "{}").urls).toEqual({ id: "https://x/account" });
  });
});

describe("navigation history", () => {
  it("adds only changes, goes back and forward, and drops the forward entries", () => {
    let h = pushEntry(emptyHistory(), "chat", "c1");
    expect(goBack(h)).toBeNull();
    h = pushEntry(h, "chat", "c1");
    expect(h.entries).toHaveLength(1);
    h = pushEntry(h, "chat", "c2");
    h = pushEntry(h, "settings", "c2");
    h = pushEntry(h, "models");
    const back = goBack(goBack(h)!.history)!;
    expect(back.entry).toEqual({ view: "chat", chatId: "c2" });
    expect(goForward(back.history)?.entry).toEqual({ view: "settings" });
    const branched = pushEntry(back.history, "notion");
    expect(branched.entries.map((e) => e.view)).toEqual(["chat", "chat", "notion"]);
    expect(goForward(branched)).toBeNull();
  });

  it("keeps at most 50 entries", () => {
    let h = emptyHistory();
    for (let i = 0; i < 60; i++) h = pushEntry(h, "chat", `c${i}`);
    expect(h.entries).toHaveLength(50);
    expect(h.index).toBe(49);
    expect(h.entries[0].chatId).toBe("c10");
  });
});

describe("settings sections and search", () => {
  const content = (id: string): GroupDef[] =>
    id === "code"
      ? [{ heading: "Внешний вид кода", rows: [{ id: "theme", text: "Тема подсветки" }, { id: "font", text: "Шрифт кода" }] }]
      : id === "local-models"
        ? [{ heading: "Мои модели", rows: [{ id: "gguf", text: "Импорт GGUF" }] }]
        : [{ heading: "Разное", rows: [{ id: "x", text: "Строка" }] }];
  const find = (q: string) => searchSections(ALL_SECTIONS, content, q);

  it.each([
    ["орб", "general"],
    ["Ёлка", null],
    ["тема", "code"],
    ["gguf", "local-models"],
    ["АПИ", "local-api"],
  ])("searching %s finds %s", (q, id) => {
    const ids = find(q).map((s) => s.id);
    if (id) expect(ids).toContain(id);
    else expect(ids).toEqual([]);
  });

  it("keeps only matching rows of a section that does not match as a whole", () => {
    expect(find("тема").find((s) => s.id === "code")?.groups[0].rows).toEqual(["theme"]);
    expect(find("")).toHaveLength(19);
  });

  it("offers Latin variants of Russian words", () => {
    expect(queryVariants("  Гитхаб   токен ")).toEqual(["гитхаб токен", "github токен"]);
  });

  it.each([
    ["memory", "personalization"],
    ["profile-sign-in", "profile"],
    ["privacy", "capabilities"],
    ["desktop", "desktop"],
    ["unknown", "general"],
    [null, "general"],
  ])("section name %s opens %s", (name, id) => {
    expect(resolveSection(name)).toBe(id);
  });
});

describe("shell shortcuts", () => {
  const key = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean; code: string }> = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    [key("[", { ctrlKey: true }), false, "back"],
    [key("х", { ctrlKey: true, code: "BracketRight" }), false, "forward"],
    [key("и", { ctrlKey: true }), false, "toggle-sidebar"],
    [key("n", { metaKey: true }), true, "new-chat"],
    [key("n", { ctrlKey: true }), true, null],
    [key(",", { ctrlKey: true }), false, "settings"],
    [key("r", { ctrlKey: true, altKey: true, code: "KeyR" }), false, "rename-chat"],
    [key("A", { ctrlKey: true, shiftKey: true, code: "KeyA" }), false, "archive-chat"],
    [key("n", { ctrlKey: true, shiftKey: true }), false, null],
    [key("л", { ctrlKey: true }), false, "search-chats"],
  ])("%j on mac=%s gives %s", (input, mac, command) => {
    expect(shellCommand(input, mac)).toBe(command);
  });
});
