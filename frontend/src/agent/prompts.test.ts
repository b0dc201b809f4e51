import { describe, expect, it } from "vitest";
import {
  basePrompt,
  capabilitiesOf,
  explicitReadSources,
  KERNEL_LOOP_NOTE,
  NO_TOOLS_NOTE,
  russianDate,
  systemPromptMessages,
  workspaceSnapshot,
} from "./prompts";
import { ToolRegistry } from "./toolRegistry";

const registry = new ToolRegistry();
registry.register("velquin-project", [{ name: "project_read_file" }]);
registry.register("velquin-web", [{ name: "web_search" }]);
registry.register("github", [{ name: "issues" }], { external: true });
const capabilities = capabilitiesOf(registry);
const now = new Date(2026, 11, 15, 12);

describe("system prompt messages", () => {
  it("names the model without its provider prefix and with the provider's label", () => {
    expect(basePrompt("ollama:qwen3:8b", "ollama")).toContain("Сейчас отвечает модель qwen3:8b (Ollama, на этом компьютере).");
    expect(basePrompt("m", "other")).toContain("(other)");
    expect(basePrompt("m", undefined)).toContain("(Velquin Runtime, на этом компьютере)");
  });

  it("writes the date in Russian", () => {
    expect(russianDate(now)).toBe("вторник, 15 декабря 2026");
  });

  it("derives capabilities and the installed plugins from the registry", () => {
    expect(capabilities).toMatchObject({ any: true, project: true, web: true, browser: false, installedPlugins: ["github"] });
  });

  it.each([
    ["kernel", true, true, "Авторизованные области: project, web, plugins."],
    ["kernel without tools", true, false, NO_TOOLS_NOTE],
    ["own loop", false, true, "Как работать с инструментами:\n1. "],
  ])("%s", (_name, kernel, supportsTools, expected) => {
    const messages = systemPromptMessages({
      model: "m", provider: "api", kernel, supportsTools, capabilities, now, projectPath: "/p", agentsMd: "be nice", skill: "",
    });
    expect(messages).toHaveLength(3);
    expect(messages[1].content).toContain(expected);
    expect(messages[2].content).toBe("Инструкции этого проекта (файл AGENTS.md). Следуй им:\n\nbe nice");
    expect(messages.map((m) => m.content).join("")).not.toContain(KERNEL_LOOP_NOTE);
  });

  it("numbers the own-loop rules and ends with the report rule", () => {
    const text = systemPromptMessages({ model: "m", kernel: false, supportsTools: true, capabilities, now }).at(-1)?.content ?? "";
    expect(text).toContain("У этого чата нет папки проекта.");
    expect(text).toContain("Создавать и менять файлы здесь нельзя.");
    expect(text.trimEnd().split("\n").at(-1)).toMatch(/^\d+\. Заверши коротким отчётом/);
  });
});

describe("explicit read sources", () => {
  it.each([
    ["Прочитай /data/report.pdf и `./notes/a.md`.", [], ["/data/report.pdf", "/chat/notes/a.md"]],
    ["Посмотри ../shared/x.txt", [], ["/shared/x.txt"]],
    ["Не читай /secret/file. Открой /ok/file", [], ["/ok/file"]],
    ["```\ncat /etc/passwd\n```\n> /quoted/line\nhttps://example.com/a/b", [], []],
    ["смотри вложение", ["/att/a.docx"], ["/att/a.docx"]],
    ["Открой /x/../y/z и ../../../../etc", [], ["/y/z", "/etc"]],
  ])("%j", (text, attachments, expected) => {
    expect(explicitReadSources(text, attachments, "/chat").map((s) => s.path)).toEqual(expected);
  });

  it("drops relative paths when the chat has no folder: the kernel takes only absolute ones", () => {
    expect(explicitReadSources("Открой ./a.md и /b.md", ["c.txt"], null).map((s) => s.path)).toEqual(["/b.md"]);
  });

  it("keeps at most 16", () => {
    const text = Array.from({ length: 20 }, (_, i) => "/d/f" + i).join(" ");
    expect(explicitReadSources(text, [])).toHaveLength(16);
  });
});

describe("workspace snapshot", () => {
  it("lists folders first, points at plan files and the LEX plan", () => {
    const text = workspaceSnapshot(
      "/p",
      [{ name: "b.txt", directory: false }, { name: "src", directory: true }, { name: "plan.md", directory: false }],
      { title: "Сайт", count: 2, steps: ["Макет", "Вёрстка"] },
    );
    expect(text).toContain("Корень папки (3): src/, b.txt, plan.md.");
    expect(text).toContain("Похоже на план в файлах: plan.md.");
    expect(text).toContain("План LEX: «Сайт» (последний из 2), этапы: 1) Макет; 2) Вёрстка. Продолжай по нему;");
  });

  it("says when the folder is empty and stays within its size", () => {
    expect(workspaceSnapshot("/p", [], null)).toContain("Папка проекта пуста.\nПлан LEX для этого проекта/чата пока не создан.");
    const many = Array.from({ length: 100 }, (_, i) => ({ name: "file-with-a-long-name-" + i + ".txt", directory: false }));
    const text = workspaceSnapshot("/p", many);
    expect(text.length).toBeLessThanOrEqual(2400);
    expect(text).toContain("Корень папки (100, показано 60)");
  });
});

describe("the LEX planning hint", () => {
  it("binds the map to the chat's project or its own store, in both engines, and only where LEX plans", async () => {
    const { turnPrompts } = await import("./turnPrompts");
    const withLex = new ToolRegistry();
    withLex.register("velquin-lex", [{ name: "lex_plan_read" }, { name: "lex_overview" }]);
    const setup = (lexScope?: "project" | "chat") => ({ settings: { model: "m" }, cwd: "/p", now: () => now, lexScope });
    const text = async (registry: ToolRegistry, kernel: boolean, lexScope?: "project" | "chat") => (await turnPrompts(setup(lexScope), registry, kernel, {})).messages.map((m) => m.content).join("\n");
    expect(await text(withLex, true)).toContain("LEX привязан к проекту этого чата. Многошаговую задачу начинай с lex_plan_read");
    expect(await text(withLex, true, "chat")).toContain("LEX привязан к отдельному хранилищу этого чата.");
    const own = await text(withLex, false);
    expect(own).toMatch(/LEX привязан к проекту этого чата\..*Вопросы о проекте .* начни с lex_overview и lex_explain по ID/);
    expect(await text(registry, true)).not.toContain("LEX");
  });
});
