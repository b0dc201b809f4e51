import { describe, expect, it } from "vitest";
import { projectTool, relativeInside, type ProjectBridge } from "./projectServer";
import { stripReadHeader } from "./projectWrite";
import { commandResult } from "./projectCommand";
import { ChatToolState } from "./toolState";

const text = (r: { content: Array<{ text: string }> }) => r.content.map((c) => c.text).join("\n");

describe("project paths", () => {
  it.each([
    ["src/a.ts", "src/a.ts"],
    ["./src/../b.ts", "b.ts"],
    ["/work/p/c.ts", "c.ts"],
    ["/work/p", ""],
    ["../secret", null],
    ["/work/pother/x", null],
    ["/etc/passwd", null],
    ["a\u0000b", null],
  ])("%s -> %s", (path, expected) => {
    expect(relativeInside("/work/p", path)).toBe(expected);
  });
});

// A small in-memory project that answers like the core: sha256 only for whole reads, a full
// overwrite of an existing file only against its current digest.
async function sha256(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function fakeProject(files: Record<string, string>) {
  const writes: Array<{ rel: string; contents: string; mode: string | null; expected: string | null }> = [];
  const bridge: ProjectBridge = {
    projectListDir: async (_f, rel) =>
      Object.keys(files)
        .filter((p) => (rel ? p.startsWith(rel + "/") : !p.includes("/")))
        .map((p) => ({ path: p, name: p.slice(p.lastIndexOf("/") + 1), dir: false, size: files[p].length })),
    projectReadFile: async (_f, rel, range) => {
      if (!(rel in files)) throw new Error("файл не найден");
      const content = files[rel];
      const size = new TextEncoder().encode(content).length;
      const lines = content.split("\n");
      if (!range) return { binary: false, size, sha256: await sha256(content), content, truncated: false, total_lines: lines.length };
      const start = range.start ?? 1;
      const count = Math.min(range.count ?? 2000, 2000);
      const taken = lines.slice(start - 1, start - 1 + count);
      const next = start + taken.length <= lines.length ? start + taken.length : null;
      return {
        binary: false, size, sha256: await sha256(content), total_lines: lines.length, start_line: start, end_line: start + taken.length - 1, next_line: next,
        content: taken.map((l, i) => String(start + i).padStart(6) + "\t" + l).join("\n"),
      };
    },
    projectWriteFile: async (folder, rel, contents, mode, expected) => {
      writes.push({ rel, contents, mode: mode ?? null, expected: expected ?? null });
      const exists = rel in files;
      if (expected === "absent" && exists) throw new Error('Файл уже существует; expected_sha256="absent" его не заменяет.');
      if (expected && expected !== "absent" && (!exists || (await sha256(files[rel])) !== expected)) throw new Error("Файл изменился после чтения.");
      files[rel] = mode === "append" ? (files[rel] ?? "") + contents : contents;
      return { path: rel, full: folder + "/" + rel, bytes: new TextEncoder().encode(contents).length, sha256: mode === "append" ? null : await sha256(contents), change: mode === "append" ? { added: 1, removed: 0 } : null };
    },
    projectEditFile: async (folder, rel, oldText, newText) => {
      files[rel] = files[rel].replace(oldText, newText);
      return { path: rel, full: folder + "/" + rel, replaced: 1, change: { added: 1, removed: 1 } };
    },
    projectSearch: async (_f, query) => ({ matches: [{ path: "a.txt", line: 1, text: query }], limited: true }),
    projectMakeDir: async (folder, rel) => ({ path: rel, full: folder + "/" + rel }),
  };
  return { bridge, files, writes };
}

const chat = (state = new ChatToolState(), scope = "chat:1") => ({ folder: "/p", state, scope });

describe("project reads", () => {
  it("reads a whole file with its header and remembers the version", async () => {
    const { bridge } = fakeProject({ "a.txt": "hello" });
    const ctx = chat();
    const answer = text(await projectTool(bridge, ctx, "project_read_file", { file_path: "a.txt" }));
    expect(answer).toBe("a.txt (5 байт, sha256=" + (await sha256("hello")) + ", строк: 1)\n\nhello");
    expect(ctx.state.fileVersions.get(ChatToolState.versionKey("chat:1", "/p", "a.txt"))).toBe(await sha256("hello"));
    expect(ctx.state.filesSeen.has("a.txt")).toBe(true);
  });

  it("numbers a window, never more than 2000 lines, and says where to go on", async () => {
    const body = Array.from({ length: 2500 }, (_, i) => "line " + (i + 1)).join("\n");
    const { bridge } = fakeProject({ "big.txt": body });
    const answer = text(await projectTool(bridge, chat(), "project_read_file", { path: "big.txt", start_line: 1, line_count: 5000 }));
    expect(answer.split("\n")[0]).toMatch(/^big\.txt \(\d+ байт, sha256=[0-9a-f]{64}, строки 1–2000 из 2500, next_line=2001\)$/);
    expect(answer).toContain("(в начале каждой строки — номер и TAB; это не часть файла)");
    expect(answer).toContain("  2000\tline 2000");
    expect(answer).not.toContain("line 2001");
  });

  it("names similar files when the path is wrong", async () => {
    const { bridge } = fakeProject({ "src/main.ts": "x", "src/main.test.ts": "y" });
    const result = await projectTool(bridge, chat(), "project_read_file", { path: "src/mian.ts" });
    expect(result.isError).toBe(true);
    expect(text(result)).toBe("Файла src/mian.ts нет. Посмотри, что есть, через project_list_files.");
    const near = await projectTool(bridge, chat(), "project_read_file", { path: "src/main.tsx" });
    expect(text(near)).toBe("Файла src/main.tsx нет. Похожие: src/main.ts, src/main.test.ts — исправь путь и повтори вызов.");
  });

  it("lists, searches and makes folders with the texts the model reads", async () => {
    const { bridge } = fakeProject({ "a.txt": "twelve bytes" });
    expect(text(await projectTool(bridge, chat(), "project_list_files", {}))).toBe("a.txt  (12 Б)");
    expect(text(await projectTool(bridge, chat(), "project_search", { q: "hi" }))).toBe("a.txt:1  hi\n…(показаны первые 200 совпадений)");
    expect(text(await projectTool(bridge, chat(), "project_make_dir", { path: "docs/new" }))).toBe("Создана папка: /p/docs/new");
  });

  it.each([
    [null, "project_read_file", { path: "a" }, /^У этого чата нет папки проекта/],
    ["/p", "project_read_file", {}, /^Не указан путь к файлу \(параметр path\)\.$/],
    ["/p", "project_read_file", { path: "../x" }, /^Файлы этого проекта живут в \/p\. Укажи путь внутри этой папки, относительно неё\.$/],
    ["/p", "project_write_file", { path: "/etc/passwd", content: "x" }, /^Файлы этого проекта живут в \/p\./],
    ["/p", "project_job_status", { job_id: "j" }, /^Фоновые процессы есть только у задач агентного ядра\./],
    ["/p", "project_frobnicate", { path: "a" }, /^Неизвестный инструмент project_frobnicate\.$/],
  ])("refuses with its text (%s %s %j)", async (folder, name, args, pattern) => {
    const { bridge } = fakeProject({ bin: "" });
    const result = await projectTool(bridge, { ...chat(), folder }, name, args);
    expect(result.isError).toBe(true);
    expect(text(result)).toMatch(pattern);
  });

  it("says a binary file cannot be read as text", async () => {
    const bridge: ProjectBridge = { projectReadFile: async () => ({ binary: true, size: 4 }) };
    expect(text(await projectTool(bridge, chat(), "project_read_file", { path: "bin" }))).toBe("bin: двоичный файл, 4 байт — прочитать как текст нельзя.");
  });
});

describe("project writes", () => {
  const long = "x".repeat(1000);

  it("replaces a file only after a whole read of this chat", async () => {
    const { bridge, files } = fakeProject({ "a.txt": "old text" });
    const ctx = chat();
    const refused = await projectTool(bridge, ctx, "project_write_file", { path: "a.txt", content: "new" });
    expect(text(refused)).toBe("Нет проверенной версии файла для этого чата. Прочитай файл через project_read_file перед полной заменой.");
    expect(files["a.txt"]).toBe("old text");
    // another chat's read does not count
    const other = chat(ctx.state, "chat:2");
    await projectTool(bridge, other, "project_read_file", { path: "a.txt" });
    expect((await projectTool(bridge, ctx, "project_write_file", { path: "a.txt", content: "new" })).isError).toBe(true);
    await projectTool(bridge, ctx, "project_read_file", { path: "a.txt" });
    const saved = await projectTool(bridge, ctx, "project_write_file", { path: "a.txt", content: "new text" });
    expect(text(saved)).toBe("Сохранено: /p/a.txt (8 байт).");
    expect(files["a.txt"]).toBe("new text");
    // the written version is the verified one now: a second overwrite needs no new read
    expect((await projectTool(bridge, ctx, "project_write_file", { path: "a.txt", content: "third" })).isError).toBeUndefined();
  });

  it.each([
    ["a new file needs no read", { path: "new.txt", content: "hi" }, false, "absent"],
    ["a stale expected_sha256 is refused", { path: "a.txt", content: "hi", expected_sha256: "0".repeat(64) }, true, null],
    ["a ranged read is no verified version", { path: "a.txt", content: "hi" }, true, null],
  ])("%s", async (_name, args, refused, expected) => {
    const { bridge, writes } = fakeProject({ "a.txt": "old\ntext" });
    const ctx = chat();
    await projectTool(bridge, ctx, "project_read_file", { path: "a.txt", start_line: 1, line_count: 1 });
    const result = await projectTool(bridge, ctx, "project_write_file", args);
    expect(result.isError === true).toBe(refused);
    if (expected) expect(writes.at(-1)?.expected).toBe(expected);
  });

  it("refuses to shrink a long file below 30 % unless asked to", async () => {
    const { bridge, files } = fakeProject({ "big.txt": long });
    const ctx = chat();
    await projectTool(bridge, ctx, "project_read_file", { path: "big.txt" });
    const result = await projectTool(bridge, ctx, "project_write_file", { path: "big.txt", content: "y".repeat(200) });
    expect(result.isError).toBe(true);
    expect(text(result)).toMatch(/30 %.*overwrite_smaller/);
    expect(files["big.txt"]).toBe(long);
    expect((await projectTool(bridge, ctx, "project_write_file", { path: "big.txt", content: "y".repeat(200), overwrite_smaller: true })).isError).toBeUndefined();
    expect(files["big.txt"]).toBe("y".repeat(200));
    // a short file may shrink freely
    const short = fakeProject({ "s.txt": "z".repeat(399) });
    await projectTool(short.bridge, ctx, "project_read_file", { path: "s.txt" });
    expect((await projectTool(short.bridge, ctx, "project_write_file", { path: "s.txt", content: "z" })).isError).toBeUndefined();
  });

  it("refuses more than 32 KiB in one call and says how to write in parts", async () => {
    const { bridge, writes } = fakeProject({});
    const content = "я".repeat(20000); // 40000 bytes of UTF-8
    const result = await projectTool(bridge, chat(), "project_write_file", { path: "big.txt", content });
    expect(text(result)).toBe('Слишком большое содержимое за один вызов (40 КБ, лимит 32 КБ). Запиши файл частями: первый вызов mode="overwrite", следующие — mode="append".');
    expect(writes).toHaveLength(0);
  });

  it("appends with a change summary and returns the change", async () => {
    const { bridge, files } = fakeProject({ "log.txt": "a\n" });
    const result = await projectTool(bridge, chat(), "project_write_file", { path: "log.txt", text: "b\n", mode: "append" });
    expect(text(result)).toBe("Сохранено: /p/log.txt (2 байт).\nИзменения: +1 −0 строк.");
    expect(result.change).toEqual({ added: 1, removed: 0 });
    expect(files["log.txt"]).toBe("a\nb\n");
  });

  it("edits and forgets the verified version of the edited file", async () => {
    const { bridge } = fakeProject({ "a.txt": "one two" });
    const ctx = chat();
    await projectTool(bridge, ctx, "project_read_file", { path: "a.txt" });
    expect(text(await projectTool(bridge, ctx, "project_edit_file", { path: "a.txt", old_text: "one", new_text: "1" }))).toBe("Изменено: /p/a.txt (замен: 1).\nИзменения: +1 −1 строк.");
    expect((await projectTool(bridge, ctx, "project_write_file", { path: "a.txt", content: "x" })).isError).toBe(true);
  });

  it.each([
    ["a header with its hash", "a.txt (5 байт, sha256=" + "a".repeat(64) + ", строк: 1)\n\nhello", "hello"],
    ["a window header and its note", "/p/a.txt (5 байт, строки 1–1 из 1)\n(в начале каждой строки — номер и TAB; это не часть файла)\n\nhello", "hello"],
    ["another file's header stays", "b.txt (5 байт)\n\nhello", "b.txt (5 байт)\n\nhello"],
    ["a header later in the text stays", "x\na.txt (5 байт)\n\nhello", "x\na.txt (5 байт)\n\nhello"],
  ])("strips %s", (_name, content, expected) => {
    expect(stripReadHeader(content, ["a.txt", "/p/a.txt"])).toBe(expected);
  });
});

describe("command results", () => {
  it.each([
    [{ command: "ls", exit_code: 0, timed_out: false, seconds: 0.26, output: "a\n" }, "$ ls\n(код выхода 0, 0.3 с)\na\n", undefined],
    [{ command: "false", exit_code: 1, timed_out: false, seconds: 0, output: "" }, "$ false\n(код выхода 1, 0.0 с)\n(команда ничего не вывела)", true],
    [{ command: "sleep 9", exit_code: null, timed_out: true, seconds: 5, output: "" }, "$ sleep 9\n(остановлена по таймауту через 5.0 с)\n(команда ничего не вывела)", true],
    [
      { command: "make -j8", exit_code: null, timed_out: false, limitReason: "остановлена по пределу памяти: процессы команды вместе заняли больше 3 ГиБ", seconds: 2, output: "cc ...\n" },
      "$ make -j8\n(остановлена по пределу памяти: процессы команды вместе заняли больше 3 ГиБ, 2.0 с)\ncc ...\n",
      true,
    ],
  ])("%j", (run, expected, isError) => {
    const result = commandResult(run, "?");
    expect(text(result)).toBe(expected);
    expect(result.isError).toBe(isError);
    expect(result.structuredContent).toMatchObject({ command: run.command, exit_code: run.exit_code, timed_out: run.timed_out });
  });

  it("hints where a sandboxed command may write", () => {
    expect(text(commandResult({ exit_code: 1, output: "touch: /etc/x: Read-only file system" }, "touch /etc/x"))).toMatch(/только в папку проекта и \$TMPDIR/);
  });
});
