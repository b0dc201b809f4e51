import { describe, expect, it } from "vitest";
import { findSkill, shortAbout, skillTool, skillTools, type SkillsBridge } from "./skillsServer";
import { inAppServers } from "./inAppServers";
import { ChatToolState } from "./toolState";

const SKILLS = [
  { id: "pdf-tools", name: "PDF", description: "Работа с PDF." },
  { id: "release-notes", name: "Release notes", description: "Пишет заметки к выпуску." },
  { id: "notes", name: "Заметки", description: "" },
];
const text = (r: { content: Array<{ text: string }> }) => r.content.map((c) => c.text).join("\n");

describe("skills", () => {
  it.each([
    ["PDF", "pdf-tools"],
    ["notes", "notes"],
    ["release", "release-notes"],
    ["заметки", "notes"],
    ["nothing", undefined],
    ["  ", undefined],
  ])("%j finds %s: the exact name or id before a containing one", (asked, id) => {
    expect(findSkill(SKILLS, asked)?.id).toBe(id);
  });

  it("lists at most 30 skills with descriptions cut at a sentence end", () => {
    expect(shortAbout("Первое предложение. " + "x".repeat(300))).toBe("Первое предложение.");
    expect(shortAbout("y".repeat(300))).toBe("y".repeat(200) + "…");
    const many = Array.from({ length: 33 }, (_, i) => ({ id: "s" + i, name: "skill-" + i, description: "d" }));
    const description = skillTools(many)[0].description;
    expect(description).toContain("- skill-29: d");
    expect(description).not.toContain("skill-30");
    expect(description).toContain("(и ещё 3)");
  });

  it("opens a skill with its folder's absolute path and its files", async () => {
    const bridge: SkillsBridge = {
      skillsRead: async (id) => "# " + id,
      skillsFolder: async () => ({ path: "/home/u/.agents/skills/pdf", files: [{ path: "SKILL.md" }, { path: "scripts/split.py" }] }),
    };
    const answer = text(await skillTool(bridge, SKILLS, null, "skill_use", { name: "pdf" }));
    expect(answer).toContain("Папка навыка: /home/u/.agents/skills/pdf");
    expect(answer).toContain("Файлы: SKILL.md, scripts/split.py");
    expect(answer).toMatch(/\n\n# pdf-tools$/);
  });

  it("reads several files within one budget and names those that did not fit", async () => {
    const asked: string[] = [];
    const bridge: SkillsBridge = {
      skillsReadFile: async (_id, path) => (asked.push(path), path === "bin" ? { binary: true, size: 9 } : { content: (path + "\n").repeat(path === "big" ? 31000 : 3) }),
    };
    const small = text(await skillTool(bridge, SKILLS, null, "skill_read_file", { name: "PDF", paths: ["a", "bin"], start_line: 2, line_count: 1 }));
    expect(small).toContain("=== a ===\na\n\n=== bin ===\nдвоичный файл, 9 байт");
    const big = text(await skillTool(bridge, SKILLS, null, "skill_read_file", { name: "PDF", paths: ["big", "big", "c"], path: "d" }));
    expect(big).toContain("…остальные файлы не поместились: c, d");
    expect(big.length).toBeLessThan(125000);
    expect((await skillTool(bridge, SKILLS, null, "skill_read_file", { name: "PDF", paths: Array.from({ length: 9 }, (_, i) => "f" + i) })).isError).toBe(true);
  });

  it("saves a new skill into the personal skills", async () => {
    const sent: unknown[] = [];
    const bridge: SkillsBridge = { skillCreate: async (r) => (sent.push(r), { name: "Отчёт", folder: "/home/u/.agents/skills/otchet" }) };
    const answer = await skillTool(bridge, SKILLS, "/p", "skill_save", { name: "Отчёт", description: "Как писать отчёт", body: "# Шаги" });
    expect(sent).toEqual([{ name: "Отчёт", description: "Как писать отчёт", body: "# Шаги", scope: "personal", replace: false }]);
    expect(text(answer)).toContain("/home/u/.agents/skills/otchet");
    expect((await skillTool(bridge, SKILLS, null, "skill_save", { name: "x" })).isError).toBe(true);
  });

  it("is a server of the chat only while there are enabled skills", () => {
    const setup = (list: typeof SKILLS) => ({
      bridge: { skillsRead: async () => "" },
      folder: null,
      chatId: "c",
      account: "a",
      state: new ChatToolState(),
      memory: { generate: false, searchChats: false, chatMemory: false },
      extract: async () => Promise.reject(new Error("none")),
      binding: () => ({ account: "a", model: "m" }),
      skills: { list, projectPath: null },
    });
    expect(inAppServers(setup(SKILLS)).map((s) => s.serverId)).toContain("velquin-skills");
    expect(inAppServers(setup([])).map((s) => s.serverId)).not.toContain("velquin-skills");
  });
});
