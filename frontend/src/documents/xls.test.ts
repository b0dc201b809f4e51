// Workbooks written by the spreadsheet programs themselves from scripts/xls/book.fods (LibreOffice,
// headless, for Excel 97-2003; Gnumeric's converter for Excel 5.0/95, which LibreOffice no longer
// writes), and hand-built BIFF streams for the versions no program here writes and for what no writer
// produces on purpose.
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import child from "node:child_process";
// @ts-expect-error likewise
import fs from "node:fs";
// @ts-expect-error likewise
import os from "node:os";
// @ts-expect-error likewise
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { extractBytes } from "./extractBytes";
import type { Block } from "./limits";

let dir = "";
const workbook = (name: string) => new Uint8Array(fs.readFileSync(path.join(dir, name)));

beforeAll(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "xls-test-"));
  // the tests run from the front end's folder
  child.execFileSync("/usr/bin/python3", ["scripts/xls/make-workbooks.py", dir], { timeout: 120_000, stdio: "pipe" });
}, 130_000);

afterAll(() => fs.rmSync(dir, { recursive: true, force: true }));

const cells = (blocks: Block[]) => Object.fromEntries(blocks.map((b) => [(b.locator as { sheet: string; cell: string }).sheet + "!" + (b.locator as { cell: string }).cell, b]));

describe("XLS workbooks saved by the spreadsheet program", () => {
  it("reads Russian text, numbers, dates, merged cells, formulas and the hidden sheet", async () => {
    const result = await extractBytes(workbook("book.xls"), "Отчёт.xls");
    expect(result.status).toBe("ok");
    const byCell = cells(result.blocks);
    expect(byCell["Итоги!A1"].text).toBe("Отчёт за квартал");
    // the merged range keeps its text at its first cell only
    expect(byCell["Итоги!B1"]).toBeUndefined();
    expect(byCell["Итоги!C1"]).toBeUndefined();
    expect(byCell["Итоги!A2"].text).toBe("10");
    expect(byCell["Итоги!A3"].text).toBe("20.5");
    expect(byCell["Итоги!A4"].text).toBe("-3");
    expect(byCell["Итоги!B2"].text).toBe("2024-03-15");
    expect(byCell["Итоги!C2"].text).toBe("Выручка");
    expect(byCell["Итоги!A5"]).toMatchObject({ text: "Formula (not evaluated): =SUM(A2:A4)\nCached result (not recalculated): 27.5", formula: "SUM(A2:A4)", cached: "27.5" });
    expect(byCell["Итоги!B5"]).toMatchObject({ formula: 'CONCATENATE("Итого: ",A5)', cached: "Итого: 27.5" });
    expect(byCell["Итоги!C5"]).toMatchObject({ formula: "IF(A5>20,ROUND(A5*2,0),-1)", cached: "55" });
    expect(byCell["Итоги!D5"]).toMatchObject({ formula: 'Скрытый!$A$1&"!"', cached: "тайна!" });
    expect(byCell["Скрытый!A1"]).toMatchObject({ text: "тайна", locator: { hidden: true } });
    expect(result.metadata).toMatchObject({ cells: 12, totalSheets: 2, sheets: [{ name: "Итоги", hidden: false, range: "A1:D5" }, { name: "Скрытый", hidden: true, range: "A1:A1" }] });
    expect(result.limitations).toEqual([
      "Formulas were not evaluated. Cached formula results may be stale or missing.",
      "Cell values only: macros are not executed, hyperlinks/external data are not followed, and charts/images are not read.",
    ]);
  });

  it("reads the same workbook saved as Excel 5.0/95, its strings in the file's code page", async () => {
    const result = await extractBytes(workbook("book95.xls"), "Отчёт95.xls");
    expect(result.status).toBe("ok");
    const byCell = cells(result.blocks);
    expect(byCell["Итоги!A1"].text).toBe("Отчёт за квартал");
    expect(byCell["Итоги!B1"]).toBeUndefined();
    expect(["A2", "A3", "A4", "B2", "C2"].map((c) => byCell["Итоги!" + c].text)).toEqual(["10", "20.5", "-3", "2024-03-15", "Выручка"]);
    expect(byCell["Итоги!A5"]).toMatchObject({ formula: "SUM(A2:A4)", cached: "27.5" });
    expect(byCell["Итоги!B5"]).toMatchObject({ formula: 'CONCATENATE("Итого: ",A5)', cached: "Итого: 27.5" });
    expect(byCell["Итоги!C5"]).toMatchObject({ formula: "IF(A5>20,ROUND(A5*2,0),-1)", cached: "55" });
    expect(byCell["Итоги!D5"]).toMatchObject({ formula: 'Скрытый!$A$1&"!"', cached: "тайна!" });
    expect(byCell["Скрытый!A1"]).toMatchObject({ text: "тайна", locator: { hidden: true } });
    expect(result.metadata).toMatchObject({ cells: 12, totalSheets: 2, sheets: [{ name: "Итоги", hidden: false }, { name: "Скрытый", hidden: true }] });
    expect(result.limitations).toEqual([
      "Formulas were not evaluated. Cached formula results may be stale or missing.",
      "Cell values only: macros are not executed, hyperlinks/external data are not followed, and charts/images are not read.",
    ]);
  });

  it("reads an old workbook that was given a newer name, and refuses a password-protected one", async () => {
    const renamed = await extractBytes(workbook("book.xls"), "book.xlsx");
    expect(renamed.status).toBe("ok");
    expect(renamed.blocks[0].text).toBe("Отчёт за квартал");
    const locked = await extractBytes(workbook("locked.xls"), "locked.xls");
    expect(locked).toMatchObject({ status: "encrypted", blocks: [], limitations: ["Password-protected Excel documents cannot be read."] });
  });

  it("turns a cut compound file into a clear error", async () => {
    const cut = workbook("book.xls").subarray(0, 1200);
    const result = await extractBytes(cut, "cut.xls");
    expect(result.status).toBe("corrupt");
    expect(result.blocks).toEqual([]);
    expect(result.limitations).toHaveLength(1);
  });
});

// A bare BIFF8 stream: globals with one worksheet, then that sheet's records.
const rec = (type: number, body: number[]) => [type & 0xff, type >> 8, body.length & 0xff, body.length >> 8, ...body];
const u16 = (n: number) => [n & 0xff, (n >> 8) & 0xff];
const u32 = (n: number) => [...u16(n & 0xffff), ...u16(n >>> 16)];
const f64 = (n: number) => [...new Uint8Array(new Float64Array([n]).buffer)];
const bof = (dt: number, version = 0x0600) => rec(0x0809, [...u16(version), ...u16(dt), ...new Array(12).fill(0)]);
const EOF = rec(0x000a, []);
const number = (row: number, col: number, n: number) => rec(0x0203, [...u16(row), ...u16(col), ...u16(0), ...f64(n)]);

function stream(sheet: number[][], globals: number[][] = []): Uint8Array {
  const sheetName = [3, 0, ...[..."Big"].map((c) => c.charCodeAt(0))];
  const size = bof(5).length + globals.flat().length + rec(0x0085, [...u32(0), 0, 0, ...sheetName]).length + EOF.length;
  const head = [...bof(5), ...globals.flat(), ...rec(0x0085, [...u32(size), 0, 0, ...sheetName]), ...EOF];
  return new Uint8Array([...head, ...bof(0x10), ...sheet.flat(), ...EOF]);
}

// BIFF2, BIFF3 and BIFF4 files: one worksheet in a bare record stream, cells in code page 1251.
// Each version's records carry the same sheet: A1 a label, B1 a whole number, A2 a date (number
// format 1, "YYYY-MM-DD"), B2 TRUE, A3 the formula B1+1 with its cached 43, B3 ="да" with its cached
// text in the STRING record after it.
const cp1251 = (text: string) => [...text].map((c) => (c >= "А" && c <= "я" ? c.charCodeAt(0) - 0x410 + 0xc0 : c.charCodeAt(0)));
const short = (text: string) => [cp1251(text).length, ...cp1251(text)];
const long = (text: string) => [...u16(cp1251(text).length), ...cp1251(text)];

function legacyStream(version: 2 | 3 | 4): Uint8Array {
  const ids = {
    2: { bof: 0x0009, dim: 0x0000, num: 0x0003, label: 0x0004, bool: 0x0005, formula: 0x0006, string: 0x0007, format: 0x001e, xf: 0x0043 },
    3: { bof: 0x0209, dim: 0x0200, num: 0x0203, label: 0x0204, bool: 0x0205, formula: 0x0206, string: 0x0207, format: 0x001e, xf: 0x0243 },
    4: { bof: 0x0409, dim: 0x0200, num: 0x0203, label: 0x0204, bool: 0x0205, formula: 0x0406, string: 0x0207, format: 0x041e, xf: 0x0443 },
  }[version];
  // BIFF2 cells carry three attribute bytes (the second names the number format); later ones an XF index
  const at = (row: number, col: number, format = 0) => [...u16(row), ...u16(col), ...(version === 2 ? [0, format, 0] : u16(format))];
  const format = (index: number, code: string) => rec(ids.format, version === 4 ? [...u16(index), ...short(code)] : short(code));
  const formula = (row: number, col: number, result: number[], tokens: number[]) =>
    rec(ids.formula, [...at(row, col), ...result, ...(version === 2 ? [0, tokens.length] : [...u16(0), ...u16(tokens.length)]), ...tokens]);
  const text = (t: string) => (version === 2 ? short(t) : long(t));
  const stringResult = [0, 0, 0, 0, 0, 0, 0xff, 0xff];
  return new Uint8Array([
    ...rec(ids.bof, [...u16(version), ...u16(0x0010)]),
    ...rec(0x0042, u16(1251)),
    ...format(0, "General"),
    ...format(1, "YYYY-MM-DD"),
    // XF 0 uses format 0, XF 1 format 1 (BIFF2 keeps it in the third byte)
    ...(version === 2 ? [] : [...rec(ids.xf, [0, 0, 0, 0]), ...rec(ids.xf, [0, 1, 0, 0])]),
    ...rec(ids.dim, [...u16(0), ...u16(3), ...u16(0), ...u16(2), ...(version === 2 ? [] : u16(0))]),
    ...rec(ids.label, [...at(0, 0), ...text("Привет")]),
    ...(version === 2 ? rec(0x0002, [...at(0, 1), ...u16(42)]) : rec(0x027e, [...at(0, 1), ...u32((42 << 2) | 2)])),
    ...rec(ids.num, [...at(1, 0, 1), ...f64(45366)]),
    ...rec(ids.bool, [...at(1, 1), 1, 0]),
    // B1+1: a relative reference (row word 0xC000 | row, then the column byte), an integer, an addition
    ...formula(2, 0, f64(43), [0x44, ...u16(0xc000), 1, 0x1e, ...u16(1), 0x03]),
    ...formula(2, 1, stringResult, [0x17, ...short("да")]),
    ...rec(ids.string, text("да")),
    ...EOF,
  ]);
}

describe("XLS workbooks older than Excel 5.0", () => {
  it.each([2, 3, 4] as const)("reads a BIFF%i worksheet", async (version) => {
    const result = await extractBytes(legacyStream(version), "старый.xls");
    expect(result.status).toBe("ok");
    expect(result.blocks.map((b) => [(b.locator as { cell: string }).cell, b.text])).toEqual([
      ["A1", "Привет"],
      ["B1", "42"],
      ["A2", "2024-03-15"],
      ["B2", "TRUE"],
      ["A3", "Formula (not evaluated): =B1+1\nCached result (not recalculated): 43"],
      ["B3", 'Formula (not evaluated): ="да"\nCached result (not recalculated): да'],
    ]);
    expect(result.metadata).toMatchObject({ cells: 6, totalSheets: 1, sheets: [{ name: "старый", hidden: false, range: "A1:B3" }] });
  });

  it("reads every sheet of a bundled BIFF4 workbook", async () => {
    const sheet = (label: string) => [...rec(0x0409, [...u16(4), ...u16(0x0010)]), ...rec(0x0204, [...u16(0), ...u16(0), ...u16(0), ...long(label)]), ...EOF];
    const first = sheet("один");
    const bundle = (offset: number, hidden: number, name: string) => rec(0x008f, [...u32(offset), hidden, 0, ...short(name)]);
    const headSize = rec(0x0409, [0, 0, 0, 0]).length + rec(0x0042, u16(1251)).length + bundle(0, 0, "Лист1").length + bundle(0, 1, "Лист2").length + EOF.length;
    const bytes = new Uint8Array([
      ...rec(0x0409, [...u16(4), ...u16(0x0100)]),
      ...rec(0x0042, u16(1251)),
      ...bundle(headSize, 0, "Лист1"),
      ...bundle(headSize + first.length, 1, "Лист2"),
      ...EOF,
      ...first,
      ...sheet("два"),
    ]);
    const result = await extractBytes(bytes, "книга.xls");
    expect(result.blocks.map((b) => [b.locator, b.text])).toEqual([
      [{ kind: "cell", sheet: "Лист1", cell: "A1", hidden: false }, "один"],
      [{ kind: "cell", sheet: "Лист2", cell: "A1", hidden: true }, "два"],
    ]);
  });
});

describe("XLS records that are hostile or out of bounds", () => {
  it.each([
    ["not a workbook", new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]), "corrupt", "File is not an Excel workbook."],
    ["an unknown version", new Uint8Array([...bof(5, 0x0700), ...EOF]), "unsupported_format", "Excel workbook version 1792 is not read; save it as XLSX."],
    ["a BIFF2 label longer than its record", new Uint8Array([...rec(0x0009, [...u16(2), ...u16(0x10)]), ...rec(0x0004, [...u16(0), ...u16(0), 0, 0, 0, 200, 65]), ...EOF]), "corrupt", "Workbook string runs past its record."],
    ["a BIFF3 sheet that is password-protected", new Uint8Array([...rec(0x0209, [...u16(3), ...u16(0x10)]), ...rec(0x002f, u16(1)), ...EOF]), "encrypted", "Password-protected Excel documents cannot be read."],
    ["a BIFF5 sheet that lies outside the stream", new Uint8Array([...bof(5, 0x0500), ...rec(0x0085, [...u32(9999), 0, 0, 1, 65]), ...EOF]), "corrupt", "Worksheet A lies outside the workbook stream."],
    ["a record longer than the stream", new Uint8Array([...bof(5), 0x03, 0x02, 0xff, 0x7f, 1, 2]), "corrupt", "Workbook record runs past the end of the stream."],
    ["a text longer than its record", stream([rec(0x0204, [...u16(0), ...u16(0), ...u16(0), ...u16(500), 0, 65, 66])]), "corrupt", "Workbook string runs past its record."],
    ["a formula longer than its record", stream([rec(0x0006, [...u16(0), ...u16(0), ...u16(0), ...f64(1), ...u16(0), ...u32(0), ...u16(900), 0x1e, 1, 0])]), "corrupt", "Formula runs past its record."],
    ["a string table that claims more strings than it has", stream([rec(0x00fd, [...u16(0), ...u16(0), ...u16(0), ...u32(0)])], [rec(0x00fc, [...u32(1e9), ...u32(1e9), ...u16(2), 0, 104, 105])]), "ok", null],
  ])("%s", async (_, bytes, status, message) => {
    const result = await extractBytes(bytes, "hostile.xls");
    expect(result.status).toBe(status);
    if (message) expect(result.limitations).toEqual([message]);
  });

  it("reads at most 10000 rows of a sheet and keeps a broken formula's cached result", async () => {
    const badFormula = rec(0x0006, [...u16(1), ...u16(0), ...u16(0), ...f64(42), ...u16(0), ...u32(0), ...u16(1), 0xff]);
    const result = await extractBytes(stream([number(0, 0, 1), badFormula, number(10_000, 0, 2)]), "rows.xls");
    expect(result.status).toBe("partial");
    expect(result.blocks.map((b) => b.text)).toEqual(["1", "42"]);
    expect(result.limitations).toContain("Sheet Big exceeds the row limit.");
    expect(result.limitations).toContain("Some formulas could not be decoded; only their cached results are shown.");
  });
});
