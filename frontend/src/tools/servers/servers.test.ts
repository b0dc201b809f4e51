import { describe, expect, it } from "vitest";
import { projectTool, relativeInside } from "./projectServer";
import { dispatchTool } from "./toolTable";

describe("project paths", () => {
  it.each([
    ["src/a.ts", "src/a.ts"],
    ["./src/../b.ts", "b.ts"],
    ["/work/p/c.ts", "c.ts"],
    ["/work/p", ""],
    ["../secret", null],
    ["/work/pother/x", null],
    ["/etc/passwd", null],
  ])("%s -> %s", (path, expected) => {
    expect(relativeInside("/work/p", path)).toBe(expected);
  });
});

describe("project tools", () => {
  const bridge = {
    projectListDir: async () => [
      { path: "src", dir: true, size: null },
      { path: "a.txt", dir: false, size: 12 },
    ],
    projectReadFile: async (_f: string, rel: string, range?: { start?: number; count?: number }) =>
      rel === "bin"
        ? { binary: true, size: 4 }
        : range
          ? { binary: false, size: 10, sha256: "ab", total_lines: 3, start_line: 2, end_line: 3, next_line: null, content: "     2\ttwo\n     3\tthree" }
          : { binary: false, size: 10, sha256: "ab", total_lines: 1, content: "hello" },
  };
  const text = (r: { content: Array<{ text: string }> }) => r.content[0].text;

  it("lists a folder", async () => {
    expect(text(await projectTool(bridge, "/p", "project_list_files", {}))).toBe("src/\na.txt  (12 Б)");
  });

  it("reads whole files and numbered ranges", async () => {
    expect(text(await projectTool(bridge, "/p", "project_read_file", { path: "a.txt" }))).toBe("a.txt (10 байт, sha256=ab, строк: 1)\n\nhello");
    const ranged = text(await projectTool(bridge, "/p", "project_read_file", { path: "a.txt", start_line: 2, line_count: 5000 }));
    expect(ranged).toContain("строки 2–3 из 3)");
    expect(ranged).toContain("     2\ttwo\n     3\tthree");
  });

  it.each([
    [null, "project_read_file", { path: "a" }, /^У этого чата нет папки проекта/],
    ["/p", "project_read_file", {}, /^Не указан путь к файлу \(параметр path\)\.$/],
    ["/p", "project_read_file", { path: "../x" }, /^Файлы этого проекта живут в \/p\./],
    ["/p", "project_read_file", { path: "bin" }, /^bin: двоичный файл, 4 байт — прочитать как текст нельзя\.$/],
  ])("refuses with its text (%s %s %j)", async (folder, name, args, pattern) => {
    const result = await projectTool(bridge, folder, name, args);
    expect(result.isError).toBe(true);
    expect(text(result)).toMatch(pattern);
  });
});

describe("dispatch", () => {
  it("hands the core's honest error for an unbuilt native side to the model", async () => {
    const bridge = { webSearch: async () => Promise.reject(new Error("not_built: web search")) };
    expect(await dispatchTool(bridge, "velquin-web", "web_search", { query: "x" }, {})).toEqual({ isError: true, content: [{ type: "text", text: "not_built: web search" }] });
    expect(await dispatchTool({}, "velquin-mail", "mail_accounts", {}, {})).toMatchObject({ isError: true, content: [{ text: "not_built: mail_request" }] });
  });

  it("answers a built-in server without a handler, and sends plugins to the MCP client", async () => {
    expect(await dispatchTool({}, "velquin-lex", "lex_overview", {}, {})).toMatchObject({ content: [{ text: "Инструмент ещё не готов — повтори через секунду." }] });
    const sent: unknown[] = [];
    await dispatchTool({ mcpCallTool: async (...a: unknown[]) => sent.push(a.slice(0, 3)) }, "github", "search", { q: 1 }, {});
    expect(sent).toEqual([["github", "search", { q: 1 }]]);
  });
});
