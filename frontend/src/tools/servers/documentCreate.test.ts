// @vitest-environment node
// document_create: real PDFs made with the shipped fonts and read back by the app's own PDF reader;
// free names next to existing files, and the refusals.
import { describe, expect, it } from "vitest";
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import fs from "node:fs";

import { getDocument } from "../../documents/pdfjsForTests";
import { extractBytes } from "../../documents/extractBytes";
import { openWith } from "../../documents/pdf";
import { findArtifacts } from "../../chat/artifacts/artifacts";
import { documentCreate, pdfBaseName, type DocumentBridge } from "./documentCreate";
import type { PdfFonts } from "./markdownPdf";
import type { McpToolResult } from "./toolResult";

const FONTS = "node_modules/dejavu-fonts-ttf/ttf/";
const font = (name: string) => new Uint8Array(fs.readFileSync(FONTS + name));
const fonts = async (): Promise<PdfFonts> => ({ regular: font("DejaVuSans.ttf"), bold: font("DejaVuSans-Bold.ttf"), italic: font("DejaVuSans-Oblique.ttf"), mono: font("DejaVuSansMono.ttf") });
const text = (r: McpToolResult) => r.content.map((c) => c.text).join("\n");
const openPdf = (data: Uint8Array) => openWith(getDocument as never, data);

// A folder of files by relative path, as the core's list, read and write members see it.
function folderBridge(files: string[], options: { listing?: "fails" | "missing" } = {}) {
  const stored = new Map<string, Uint8Array>(files.map((f) => [f, new Uint8Array([1])]));
  const bridge: DocumentBridge = {
    projectListDir: async (_root, dir) => {
      if (options.listing === "fails") throw new Error("permission denied");
      const inDir = [...stored.keys()].filter((p) => (dir ? p.startsWith(dir + "/") && !p.slice(dir.length + 1).includes("/") : !p.includes("/")));
      if (options.listing === "missing" || (dir && inDir.length === 0)) throw new Error("Папка не найдена");
      return inDir.map((p) => ({ path: p, name: p.slice(p.lastIndexOf("/") + 1), dir: false }));
    },
    projectReadBytes: async (_root, rel) => {
      if (!stored.has(rel)) throw new Error("Файл не найден: " + rel);
      return { base64: "AQ==" };
    },
    projectWriteBytes: async (root, rel, base64) => {
      stored.set(rel, Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
      return { full: root + "/" + rel };
    },
    documentsFolder: async () => "/home/u/Documents/Velquin",
  };
  return { bridge, stored };
}

function create(bridge: DocumentBridge, args: Record<string, unknown>, folder: string | null = "/p") {
  const opened: Array<[string, string]> = [];
  return documentCreate(args, { bridge, folder, fonts, open: (path, root) => opened.push([path, root]) }).then((result) => ({ result, opened }));
}

describe("document_create", { timeout: 30_000 }, () => {
  it("writes a PDF whose text the PDF reader gets back, opens it and names it as a file card", async () => {
    const { bridge, stored } = folderBridge([]);
    const markdown = "# Отчёт за квартал\n\nВыручка выросла на **12 %**, расходы — *без изменений*.\n\n- Москва\n- Казань\n\n| Город | Сумма |\n|---|---|\n| Пермь | 100 ₽ |\n\n```\nconst итог = 1;\n```\n";
    const { result, opened } = await create(bridge, { path: "reports/q1.pdf", markdown, title: "Отчёт Q1" });
    expect(text(result)).toBe("Создан PDF: /p/reports/Отчёт Q1.pdf (1 стр.).\nОн открыт у пользователя в боковой панели.");
    expect(opened).toEqual([["reports/Отчёт Q1.pdf", "/p"]]);
    const bytes = stored.get("reports/Отчёт Q1.pdf") as Uint8Array;
    const read = await extractBytes(bytes, "q1.pdf", { openPdf });
    // the reader puts blanks where drawn pieces meet; what matters is the words and their order
    const all = read.blocks.map((b) => b.text).join("\n").replace(/\s+/g, " ");
    for (const piece of ["Отчёт за квартал", "Выручка выросла на 12 %", "Москва", "Казань", "Пермь", "100 ₽", "const итог = 1;"]) expect(all).toContain(piece);
    expect(read.metadata).toMatchObject({ pages: 1 });
    expect(findArtifacts([{ id: "x", kind: "tool", command: "document_create", status: "completed", output: text(result) } as never])).toMatchObject([
      { kind: "file", id: "/p/reports/Отчёт Q1.pdf" },
    ]);
  });

  it("counts the pages of a long document", async () => {
    const { bridge, stored } = folderBridge([]);
    const markdown = Array.from({ length: 120 }, (_, i) => "Абзац " + (i + 1) + ". " + "слово ".repeat(60)).join("\n\n");
    const { result } = await create(bridge, { path: "long.pdf", markdown });
    const pages = Number(/\((\d+) стр\.\)/.exec(text(result))?.[1]);
    expect(pages).toBeGreaterThan(5);
    const read = await extractBytes(stored.get("long.pdf") as Uint8Array, "long.pdf", { openPdf });
    expect(read.metadata).toMatchObject({ pages });
    expect(read.blocks.map((b) => b.text).join(" ")).toContain("Абзац 120.");
  });

  const names: Array<[string, string[], Record<string, unknown>, string, "fails" | undefined]> = [
    ["the next free number after existing ones", ["report.pdf", "report-2.pdf"], {}, "report-3.pdf", undefined],
    ["the path's name without a title", [], { title: undefined, path: "out/summary.pdf" }, "out/summary.pdf", undefined],
    ["unsafe characters made safe", [], { title: "a/b:c*?" }, "a-b-c--.pdf", undefined],
    ["a folder that does not exist yet", [], { path: "new/deep/x.pdf", title: "report" }, "new/deep/report.pdf", undefined],
    ["names checked one by one when the folder cannot be listed", ["report.pdf"], {}, "report-2.pdf", "fails"],
  ];
  it.each(names)("picks %s", async (_label, files, extra, expected, listing) => {
    const { bridge, stored } = folderBridge(files, { listing });
    const { result } = await create(bridge, { path: "report.pdf", markdown: "Текст", title: "report", ...extra });
    expect(result.isError).toBeUndefined();
    expect([...stored.keys()].filter((k) => !files.includes(k))).toEqual([expected]);
    for (const f of files) expect(stored.get(f)).toEqual(new Uint8Array([1]));
  });

  it("goes to the documents folder without a project folder", async () => {
    const { bridge } = folderBridge([]);
    const { result, opened } = await create(bridge, { path: "memo.pdf", markdown: "Текст" }, null);
    expect(text(result)).toMatch(/^Создан PDF: \/home\/u\/Documents\/Velquin\/memo\.pdf \(1 стр\.\)\./);
    expect(opened).toEqual([["memo.pdf", "/home/u/Documents/Velquin"]]);
  });

  it.each([
    ["no free name in 50 tries", { title: "full" }, "Не удалось подобрать свободное имя файла."],
    ["another format", { format: "docx" }, "Формат docx пока не поддерживается — сделай pdf."],
    ["no text", { markdown: "  " }, "Не указан текст документа (параметр markdown)."],
    ["no path", { path: undefined }, "Не указан путь к файлу (параметр path)."],
    ["a path outside the folder", { path: "../x.pdf" }, "Файлы этого проекта живут в /p. Укажи путь внутри этой папки, относительно неё."],
    ["too much text", { markdown: "x".repeat(400001) }, "Документ слишком большой: не больше 400000 символов Markdown за один вызов."],
  ])("refuses %s and writes nothing", async (_label, extra, expected) => {
    const taken = ["full.pdf", ...Array.from({ length: 49 }, (_, i) => "full-" + (i + 2) + ".pdf")];
    const { bridge, stored } = folderBridge(taken);
    const { result, opened } = await create(bridge, { path: "doc.pdf", markdown: "Текст", ...extra });
    expect([result.isError, text(result)]).toEqual([true, expected]);
    expect(stored.size).toBe(taken.length);
    expect(opened).toEqual([]);
  });

  it("never overwrites when it cannot tell which names are taken", async () => {
    const { bridge, stored } = folderBridge(["report.pdf"], { listing: "fails" });
    const { result } = await create({ ...bridge, projectReadBytes: undefined }, { path: "report.pdf", markdown: "Текст" });
    expect(text(result)).toBe("Не удалось проверить, свободно ли имя файла.");
    expect(stored.get("report.pdf")).toEqual(new Uint8Array([1]));
  });

  it.each([["Отчёт", "Отчёт"], ["..hidden.pdf", "hidden"], ["  ", "document"], ["a\u0000b", "a-b"]])("file name of %j is %j", (raw, expected) => {
    expect(pdfBaseName(raw)).toBe(expected);
  });
});
