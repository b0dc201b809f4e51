import { describe, expect, it } from "vitest";
import { rankTools } from "./toolRanking";
import { ToolRegistry } from "./toolRegistry";

const registry = new ToolRegistry();
registry.register("velquin-project", [
  { name: "project_write_file", description: "Записывает файл проекта" },
  { name: "project_read_file", description: "Читает файл проекта" },
  { name: "project_list_files", description: "Список файлов" },
  { name: "project_run_command", description: "Запускает команду" },
]);
registry.register("velquin-web", [
  { name: "web_search", description: "Поиск в интернете" },
  { name: "web_fetch", description: "Читает страницу" },
]);
registry.register("velquin-plugins", [{ name: "tools_load" }]);

const names = (query: string) => rankTools(registry.list(), query).map((e) => e.safeName);

describe("tool ranking", () => {
  it.each([
    ["прочитай файл", "project_read_file"],
    ["найди в интернете", "web_search"],
    ["запусти команду", "project_run_command"],
    ["web_fetch", "web_fetch"],
    ["listFiles", "project_list_files"],
  ])("%s ranks %s first", (query, first) => {
    expect(names(query)[0]).toBe(first);
  });

  it("ranks reading above writing for a read request", () => {
    const ranked = names("прочитай файл");
    expect(ranked.indexOf("project_read_file")).toBeLessThan(ranked.indexOf("project_write_file"));
  });

  it("finds nothing for a query without terms and never offers tools_load", () => {
    expect(names("?")).toEqual([]);
    expect(names("tools load")).not.toContain("tools_load");
  });
});
