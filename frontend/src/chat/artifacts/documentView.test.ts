import { strToU8, zipSync } from "fflate";
import { describe, expect, it } from "vitest";
import { extractBytes } from "../../documents/extractBytes";
import { cardPreview, cellPosition, documentView, DocumentViewError, SHEET_VIEW_LIMITS } from "./documentView";

const TYPES = strToU8('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>');
const read = (bytes: Uint8Array, name: string) => extractBytes(bytes, name);

function workbook(cells: string, extraSheet = false): Uint8Array {
  return zipSync({
    "[Content_Types].xml": TYPES,
    "xl/workbook.xml": strToU8(
      '<workbook><sheets><sheet name="Итоги" sheetId="1" r:id="rId1"/>' + (extraSheet ? '<sheet name="Скрыт" sheetId="2" state="hidden" r:id="rId2"/>' : "") + "</sheets></workbook>",
    ),
    "xl/_rels/workbook.xml.rels": strToU8('<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/></Relationships>'),
    "xl/sharedStrings.xml": strToU8("<sst><si><t>Выручка</t></si></sst>"),
    "xl/worksheets/sheet1.xml": strToU8(`<worksheet><sheetData>${cells}</sheetData></worksheet>`),
    "xl/worksheets/sheet2.xml": strToU8('<worksheet><sheetData><row r="1"><c r="A1"><v>7</v></c></row></sheetData></worksheet>'),
  });
}

function slides(texts: string[], notes: Record<number, string> = {}): Uint8Array {
  const files: Record<string, Uint8Array> = { "[Content_Types].xml": TYPES, "ppt/presentation.xml": strToU8("<p:presentation/>") };
  texts.forEach((t, i) => {
    files[`ppt/slides/slide${i + 1}.xml`] = strToU8(`<p:sld><a:p><a:r><a:t>${t}</a:t></a:r></a:p></p:sld>`);
  });
  for (const [n, t] of Object.entries(notes)) files[`ppt/notesSlides/notesSlide${n}.xml`] = strToU8(`<p:notes><a:p><a:r><a:t>${t}</a:t></a:r></a:p></p:notes>`);
  return zipSync(files);
}

describe("cell references", () => {
  it.each([
    ["A1", { row: 0, column: 0 }],
    ["B12", { row: 11, column: 1 }],
    ["AA3", { row: 2, column: 26 }],
    ["a1", null],
    ["A0", null],
    ["1A", null],
    ["", null],
  ])("%s", (ref, expected) => expect(cellPosition(ref)).toEqual(expected));
});

describe("document views from the reader", () => {
  it("lays sheet cells out on a grid, shows cached formula values and keeps hidden sheets last in their order", async () => {
    const cells =
      '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>5</v></c></row>' +
      '<row r="3"><c r="B3"><f>SUM(C1:C1)</f><v>5</v></c><c r="C3"><f>C1*2</f></c></row>';
    const view = documentView("office", await read(workbook(cells, true), "book.xlsx"));
    expect(view).toEqual({
      kind: "sheet",
      partial: false,
      sheets: [
        { name: "Итоги", hidden: false, clipped: false, rows: [["Выручка", "", "5"], ["", "", ""], ["", "5", "=C1*2"]] },
        { name: "Скрыт", hidden: true, clipped: false, rows: [["7"]] },
      ],
    });
  });

  it("clips a sheet beyond the view's rows and columns and says the view is partial", async () => {
    const far = `<row r="${SHEET_VIEW_LIMITS.rows + 1}"><c r="A${SHEET_VIEW_LIMITS.rows + 1}"><v>1</v></c></row>`;
    const wide = '<row r="1"><c r="A1"><v>1</v></c><c r="ZZ1"><v>2</v></c></row>';
    const view = documentView("office", await read(workbook(wide + far), "big.xlsx"));
    expect(view.kind === "sheet" && view.sheets[0]).toMatchObject({ clipped: true, rows: [["1"]] });
    expect(view.partial).toBe(true);
  });

  it("reads a CSV file as one sheet named after the file", async () => {
    const view = documentView("office", await read(strToU8("a,b\n1,\"x,y\"\n"), "data.csv"));
    expect(view).toMatchObject({ kind: "sheet", sheets: [{ name: "data.csv", rows: [["a", "b"], ["1", "x,y"]] }] });
  });

  it("shows Word paragraphs in order", async () => {
    const body = ["Первый", "", "Второй"].map((p) => `<w:p><w:r><w:t>${p}</w:t></w:r></w:p>`).join("");
    const bytes = zipSync({ "[Content_Types].xml": TYPES, "word/document.xml": strToU8(`<w:document><w:body>${body}</w:body></w:document>`) });
    expect(documentView("docx", await read(bytes, "a.docx"))).toEqual({ kind: "docx", paragraphs: ["Первый", "Второй"], partial: false });
  });

  it("shows every slide with its notes, blank slides included", async () => {
    const view = documentView("presentation", await read(slides(["Заголовок", "", "Итог"], { 1: "Сказать про сроки" }), "deck.pptx"));
    expect(view).toEqual({
      kind: "slides",
      partial: false,
      slides: [
        { slide: 1, text: "Заголовок", notes: "Сказать про сроки" },
        { slide: 2, text: "", notes: "" },
        { slide: 3, text: "Итог", notes: "" },
      ],
    });
  });

  it.each([
    ["a broken package", "docx" as const, strToU8("not a zip"), "x.docx"],
    ["a legacy workbook", "office" as const, new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0]), "old.xls"],
    ["a PDF without its header", "pdf" as const, strToU8("hello"), "a.pdf"],
  ])("turns %s into the reader's own error", async (_n, viewer, bytes, name) => {
    const extraction = await read(bytes, name);
    expect(() => documentView(viewer, extraction)).toThrow(DocumentViewError);
    expect(() => documentView(viewer, extraction)).toThrow(extraction.limitations[0]);
  });

  it("shows a document without text as empty, not as a failure", async () => {
    const bytes = zipSync({ "[Content_Types].xml": TYPES, "word/document.xml": strToU8("<w:document><w:body><w:p/></w:body></w:document>") });
    expect(documentView("docx", await read(bytes, "blank.docx"))).toEqual({ kind: "docx", paragraphs: [], partial: false });
  });
});

describe("document card previews", () => {
  it("shows the first sheet's top-left 12 × 6 cells", async () => {
    const rows = Array.from({ length: 14 }, (_, r) => `<row r="${r + 1}">` + Array.from({ length: 8 }, (_, c) => `<c r="${String.fromCharCode(65 + c)}${r + 1}"><v>${r * 10 + c}</v></c>`).join("") + "</row>").join("");
    const preview = cardPreview("office", await read(workbook(rows, true), "grid.xlsx"));
    expect(preview?.kind).toBe("cells");
    const cells = preview?.kind === "cells" ? preview.rows : [];
    expect([cells.length, cells[0].length, cells[11][5]]).toEqual([12, 6, "115"]);
  });

  it("shows the start of a Word file and nothing for an unreadable one", async () => {
    const body = ["Итоги квартала", "x".repeat(400)].map((p) => `<w:p><w:r><w:t>${p}</w:t></w:r></w:p>`).join("");
    const bytes = zipSync({ "[Content_Types].xml": TYPES, "word/document.xml": strToU8(`<w:document><w:body>${body}</w:body></w:document>`) });
    const preview = cardPreview("docx", await read(bytes, "q.docx"));
    expect(preview).toEqual({ kind: "text", text: ("Итоги квартала\n" + "x".repeat(400)).slice(0, 280) });
    expect(cardPreview("docx", await read(strToU8("junk"), "bad.docx"))).toBeNull();
  });
});
