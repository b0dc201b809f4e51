// Workbooks written by the spreadsheet program itself (LibreOffice, headless) from scripts/xls/book.fods,
// and hand-built BIFF8 streams for what no writer produces on purpose.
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

describe("XLS records that are hostile or out of bounds", () => {
  it.each([
    ["not a workbook", new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]), "corrupt", "File is not an Excel workbook."],
    ["an older format", new Uint8Array([...bof(5, 0x0500), ...EOF]), "unsupported_format", "Only Excel 97-2003 (BIFF8) workbooks are read; save it as XLSX."],
    ["BIFF4", new Uint8Array([0x09, 0x04, 6, 0, 0, 0, 0x10, 0, 0, 0]), "unsupported_format", "Only Excel 97-2003 (BIFF8) workbooks are read; save it as XLSX."],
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
