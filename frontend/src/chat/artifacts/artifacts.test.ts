import { describe, expect, it } from "vitest";
import { cardKind, checkNonce, findArtifacts, pickViewer, reattachRefusal, saveConflict, viewerSize } from "./artifacts";
import type { Execution } from "../messages/workStream";

const write = (output: string, extra: Partial<Execution> = {}): Execution => ({
  id: Math.random().toString(36), kind: "tool", command: "project_write_file", status: "completed", output,
  input: JSON.stringify({ relative: "docs/report.md" }), ...extra,
});

describe("finding artifacts", () => {
  it.each([
    ["a write line", [write("Сохранено: /home/u/p/docs/report.md (120 байт).")], ["/home/u/p/docs/report.md"]],
    ["a relative path", [write("Сохранено: docs/report.md (120 байт).")], []],
    ["a JSON write", [write(JSON.stringify({ path: "docs/report.md", full: "/home/u/p/docs/report.md", bytes: 3 }))], ["/home/u/p/docs/report.md"]],
    ["a negative size", [write(JSON.stringify({ path: "a.md", full: "/p/a.md", bytes: -1 }))], []],
    ["a failed write", [write("Сохранено: /home/u/p/docs/report.md (1 байт).", { status: "failed" })], []],
    ["an interrupted write", [write("Сохранено: /home/u/p/docs/report.md (1 байт).", { interrupted: true })], []],
    ["an error object", [write(JSON.stringify({ error: "x", full: "/p/a.md", path: "a.md", bytes: 1 }))], []],
    ["a dot-dot path", [write("Сохранено: /home/u/../p/docs/report.md (1 байт).")], []],
    ["a disallowed extension", [write("Сохранено: /home/u/p/docs/report.exe (1 байт).", { input: '{"relative":"docs/report.exe"}' })], []],
    ["a path that does not end in the tool's path", [write("Сохранено: /home/u/p/other.md (1 байт).")], []],
    ["a Windows path", [write("Сохранено: C:\\u\\p\\docs\\report.md (1 байт).")], ["C:/u/p/docs/report.md"]],
    ["two writes of one file", [write("Сохранено: /p/docs/report.md (1 байт)."), write("Сохранено: /p/docs/report.md (2 байт).")], ["/p/docs/report.md"]],
    [
      "a created PDF",
      [{ id: "d", kind: "tool", command: "velquin-project · document_create", status: "completed", input: '{"path":"out/a.pdf"}', output: "Создан PDF: /w/out/a.pdf (3 стр.)." }],
      ["/w/out/a.pdf"],
    ],
  ] as [string, Execution[], string[]][])("%s", (_name, execs, ids) => {
    expect(findArtifacts(execs).map((a) => a.id)).toEqual(ids);
  });

  it("finds notes and boards", () => {
    const found = findArtifacts([
      { id: "n", kind: "tool", command: "notes_create", status: "completed", output: "Заметка «План» создана (id n1)." },
      { id: "b", kind: "tool", command: "draw_create_diagram", status: "completed", output: "Доска «Схема» создана: 3 фигур и 2 стрелок (id b7)." },
    ]);
    expect(found).toEqual([{ kind: "note", id: "n1", title: "План" }, { kind: "board", id: "b7", title: "Схема" }]);
  });

  it("splits the project folder from the relative path", () => {
    expect(findArtifacts([write("Сохранено: /home/u/p/docs/report.md (1 байт).")])[0]).toMatchObject({
      projectPath: "/home/u/p", path: "docs/report.md", title: "report.md",
    });
  });
});

describe("viewers", () => {
  it.each([
    ["a.pdf", false, "pdf"], ["b.PPTX", false, "presentation"], ["c.csv", false, "office"], ["d.rar", false, "unsupported"],
    ["e.svg", false, "svg"], ["f.md", false, "markdown"], ["g.ts", false, "code"], ["h.bin", true, null], ["Makefile", false, "code"],
  ])("%s", (name, binary, id) => {
    expect(pickViewer(name, binary)?.id ?? null).toBe(id);
  });

  it.each([["a.xlsx", "Excel"], ["a.rtf", "Word"], ["a.odp", "PowerPoint"], ["a.pdf", "PDF"], ["a.json", "JSON"], ["README", "Файл"]])("card %s", (n, label) => {
    expect(cardKind(n).label).toBe(label);
  });

  it.each([[100, "100 Б"], [2048, "2 КБ"], [3 * 1024 * 1024 + 200_000, "3.2 МБ"]])("size %i", (n, t) => {
    expect(viewerSize(n)).toBe(t);
  });
});

describe("re-attaching and saving", () => {
  it.each([
    [{ name: "a.pdf", size: 17 * 1024 * 1024, sha256: "aa" }, "Оригинал больше 16 MB."],
    [{ name: "a (1).pdf", size: 1, sha256: "aa" }, "Выберите оригинал с тем же именем файла."],
    [{ name: "a.pdf", size: 1, sha256: "bb" }, "Этот файл отличается от прежнего вложения. Выберите его исходную версию или прикрепите новую версию отдельным сообщением."],
    [{ name: "a.pdf", size: 1, sha256: "AA" }, null],
  ])("re-attach %#", (chosen, refusal) => {
    expect(reattachRefusal(chosen, { name: "a.pdf", documentFingerprint: "aa" })).toBe(refusal);
  });

  it("sees a file another program changed", () => {
    expect(saveConflict({ content: "a", modified: 1 }, { content: "b", modified: 2 })).toBe(true);
    expect(saveConflict({ content: "a", modified: 1 }, { content: "a", modified: 2 })).toBe(false);
  });

  it("checks frame nonces", () => {
    expect(() => checkNonce("short")).toThrow("Invalid frame nonce");
    expect(() => checkNonce("abc\"onload=x-0123456789")).toThrow("Invalid frame nonce");
    expect(checkNonce("a".repeat(16))).toBe("a".repeat(16));
  });
});
