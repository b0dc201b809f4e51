import { beforeEach, describe, expect, it } from "vitest";
import { clearProfile, deleteItem, emptyProfile, memoryItems, normaliseProfile, PROFILE_LIMITS, readProfile, userContextFor, userContextText, withEntry, type MemoryEntry } from "./memoryProfile";
import { memoryTool, memoryTools } from "../servers/memoryServer";

const NOW = new Date("2026-03-01T10:00:00Z");
const text = (r: { content: Array<{ text: string }> }) => r.content.map((c) => c.text).join("\n");

describe("memory profile entries", () => {
  const saved = (...entries: MemoryEntry[]) => entries.reduce((p, e) => withEntry(p, e, NOW), emptyProfile());

  it.each([
    ["a repeated line is kept once, at its newest place", saved({ section: "preferences", text: "Короткие ответы" }, { section: "preferences", text: "Код на TypeScript" }, { section: "preferences", text: "  короткие   ответы " }).fixed.preferences, ["Код на TypeScript", "короткие ответы"]],
    ["sections stay apart", saved({ section: "profile", text: "Живёт в Казани" }).fixed.preferences, []],
    ["a topic of the same title is replaced", saved({ section: "topic", title: "Отпуск", text: "в мае" }, { section: "topic", title: "отпуск", text: "в июне" }).topics.map((t) => t.text), ["в июне"]],
  ])("%s", (_name, got, expected) => {
    expect(got).toEqual(expected);
  });

  it("stays bounded: the oldest lines and topics go first, long texts are cut", () => {
    let p = emptyProfile();
    for (let i = 0; i < PROFILE_LIMITS.fixedEntries + 5; i += 1) p = withEntry(p, { section: "profile", text: "факт " + i }, NOW);
    for (let i = 0; i < PROFILE_LIMITS.topics + 3; i += 1) p = withEntry(p, { section: "topic", title: "тема " + i, text: "x".repeat(PROFILE_LIMITS.topicChars + 50) }, NOW);
    expect(p.fixed.profile).toHaveLength(PROFILE_LIMITS.fixedEntries);
    expect(p.fixed.profile[0]).toBe("факт 5");
    expect(p.topics).toHaveLength(PROFILE_LIMITS.topics);
    expect(p.topics[0].title).toBe("тема 3");
    expect(p.topics[0].text).toHaveLength(PROFILE_LIMITS.topicChars);
    expect(userContextText(p).length).toBeLessThanOrEqual(PROFILE_LIMITS.contextChars);
  });

  it.each([null, "text", 5, { fixed: "x", topics: "y" }, { fixed: { preferences: [1, "", "ok"] }, topics: [{ title: "", text: "a" }, { title: "t", text: 2 }, { title: "t", text: "b" }] }])(
    "a stored value of another shape reads as a usable profile: %j",
    (raw) => {
      const p = normaliseProfile(raw);
      expect(Array.isArray(p.fixed.preferences) && Array.isArray(p.fixed.profile) && Array.isArray(p.topics)).toBe(true);
      if (raw && typeof raw === "object" && "topics" in raw && Array.isArray(raw.topics)) {
        expect(p.fixed.preferences).toEqual(["ok"]);
        expect(p.topics.map((t) => t.text)).toEqual(["b"]);
      }
    },
  );
});

describe("the user context text", () => {
  it("is empty when nothing is known", () => {
    expect(userContextText(emptyProfile(), { work: " ", uses: [], instructions: "" })).toBe("");
  });

  it("names the settings and the remembered lines, the newest topic first", () => {
    let p = withEntry(emptyProfile(), { section: "preferences", text: "Отвечай кратко" }, NOW);
    p = withEntry(p, { section: "topic", title: "Старый проект", text: "на Go" }, NOW);
    p = withEntry(p, { section: "topic", title: "Новый проект", text: "на Rust" }, NOW);
    const text = userContextText(p, { work: "Дизайн", uses: ["Учёба"], instructions: "Пиши по-русски" });
    expect(text).toContain("Род занятий пользователя: Дизайн.");
    expect(text).toContain("Пользуется Velquin для: Учёба.");
    expect(text).toContain("Постоянные указания пользователя:\nПиши по-русски");
    expect(text).toContain("- Отвечай кратко");
    expect(text.indexOf("Новый проект")).toBeLessThan(text.indexOf("Старый проект"));
  });
});

describe("memory_save", () => {
  beforeEach(() => localStorage.clear());

  it("keeps what it saves in the account's profile key, and the next turn's context has it", async () => {
    const r = await memoryTool({}, "user@x", "c1", "memory_save", { section: "preferences", text: "Любит таблицы" });
    expect(r.isError).toBeUndefined();
    expect(JSON.parse(localStorage.getItem("velquin-desktop.memory.user%40x") as string).fixed.preferences).toEqual(["Любит таблицы"]);
    expect(readProfile("other").fixed.preferences).toEqual([]);
    const settings: Record<string, unknown> = { "profile.uses": ["code", "unknown"] };
    const context = userContextFor("user@x", (path) => settings[path]);
    expect(context).toContain("Любит таблицы");
    expect(context).toContain("Пользуется Velquin для: Программирование.");
  });

  it.each([
    [{ section: "secrets", text: "x" }, "Раздел памяти"],
    [{ section: "topic", text: "x" }, "заголовок"],
    [{ section: "profile", text: "  " }, "Не указано"],
  ])("refuses %j and stores nothing", async (args, message) => {
    const r = await memoryTool({}, "a", "c1", "memory_save", args);
    expect(r.isError).toBe(true);
    expect(text(r)).toContain(message);
    expect(localStorage.length).toBe(0);
  });

  it("forbids sensitive topics in its description unless the settings allow them", () => {
    const description = (sensitive: boolean) => memoryTools({ generate: true, sensitive, searchChats: false, chatMemory: true })[0].description;
    expect(description(false)).toMatch(/Не сохраняй чувствительное — здоровье, религию, политику, интимную жизнь/);
    expect(description(true)).not.toMatch(/Не сохраняй чувствительное/);
    expect(description(true)).toMatch(/разрешил хранить и чувствительные/);
  });
});

describe("the memory the settings show", () => {
  beforeEach(() => localStorage.clear());
  const recall = (settings: Record<string, unknown> = {}) => userContextFor("u1", (path) => settings[path]);

  it("deletes one item by its place, and the next turn no longer recalls it", async () => {
    for (const args of [
      { section: "preferences", text: "Любит таблицы" },
      { section: "preferences", text: "Пишет на Go" },
      { section: "topic", title: "Отпуск", text: "в мае" },
    ])
      await memoryTool({}, "u1", "c1", "memory_save", args);
    const items = memoryItems(readProfile("u1"));
    expect(items.map((i) => i.text)).toEqual(["Любит таблицы", "Пишет на Go", "в мае"]);
    const left = deleteItem("u1", items[0]);
    expect(memoryItems(left).map((i) => i.text)).toEqual(["Пишет на Go", "в мае"]);
    expect(recall()).not.toContain("Любит таблицы");
    expect(recall()).toContain("Пишет на Go");
    deleteItem("u1", memoryItems(readProfile("u1")).find((i) => i.section === "topic")!);
    expect(recall()).not.toContain("Отпуск");
    clearProfile("u1");
    expect(recall()).toBe("");
  });

  it("is not recalled while memory is off, and comes back when it is on again", async () => {
    await memoryTool({}, "u1", "c1", "memory_save", { section: "profile", text: "Живёт в Казани" });
    expect(recall({ "memory.generate": false, "profile.instructions": "Кратко" })).not.toContain("Казани");
    expect(recall({ "memory.generate": false, "profile.instructions": "Кратко" })).toContain("Кратко");
    expect(recall({ "memory.generate": true })).toContain("Казани");
  });
});
