// What every version of the Excel binary format shares: the record framing, the RK number packing,
// date and number display, and the walk over a workbook's sheets that turns their cells into blocks.
import { BlockCollector } from "./blocks";
import { READER_LIMITS, ReaderError, type Extraction } from "./limits";
import { cellBlock, SHEET_NOTES } from "./office";
import { columnName } from "./text";

const UNDECODED = "Some formulas could not be decoded; only their cached results are shown.";
export const ENCRYPTED = "Password-protected Excel documents cannot be read.";

export interface Rec {
  type: number;
  data: Uint8Array;
  offset: number;
}

export function corrupt(message: string): never {
  throw new ReaderError("corrupt", message);
}

export function view(data: Uint8Array): DataView {
  return new DataView(data.buffer, data.byteOffset, data.byteLength);
}

// Records from `start` until the EOF of that substream (or the stream's end).
export function* records(stream: Uint8Array, start: number): Generator<Rec> {
  const v = view(stream);
  let pos = start;
  while (pos + 4 <= stream.length) {
    const type = v.getUint16(pos, true);
    const len = v.getUint16(pos + 2, true);
    if (pos + 4 + len > stream.length) corrupt("Workbook record runs past the end of the stream.");
    yield { type, data: stream.subarray(pos + 4, pos + 4 + len), offset: pos };
    pos += 4 + len;
    if (type === 0x000a) return;
  }
}

export function rkValue(rk: number): number {
  const scaled = (rk & 1) !== 0;
  let value: number;
  if (rk & 2) value = rk >> 2;
  else {
    const b = new DataView(new ArrayBuffer(8));
    b.setUint32(4, rk & 0xfffffffc, true);
    value = b.getFloat64(0, true);
  }
  return scaled ? value / 100 : value;
}

// number formats 14-22 and 45-47 are dates and times without a FORMAT record of their own
export const BUILTIN_DATE = new Set([14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47]);

export function isDateFormat(code: string): boolean {
  const bare = code.replace(/"[^"]*"/g, "").replace(/\\./g, "").replace(/\[(?!h\]|m\]|s\])[^\]]*\]/gi, "");
  return /[dmyhs]/i.test(bare) && !/^general$/i.test(bare.trim());
}

export function dateText(serial: number, date1904: boolean): string {
  let days = serial + (date1904 ? 1462 : 0);
  if (!date1904 && days < 60) days += 1; // the 1900 system counts a 29 February that never was
  const ms = Math.round((days - 25569) * 86400000);
  const iso = new Date(ms).toISOString();
  const day = iso.slice(0, 10);
  const time = iso.slice(11, 19);
  if (serial >= 0 && serial < 1 && ms % 86400000 !== 0) return time;
  return ms % 86400000 === 0 ? day : day + " " + time;
}

export function numberText(n: number): string {
  return Number.isFinite(n) ? String(Number(n.toPrecision(15))) : String(n);
}

// The range a DIMENSIONS record gives: its last row and column are one past the used ones.
export function rangeText(firstRow: number, lastRow: number, firstCol: number, lastCol: number): string | null {
  return lastRow > 0 && lastCol > 0 ? columnName(firstCol) + (firstRow + 1) + ":" + columnName(lastCol - 1) + lastRow : null;
}

export interface Cell {
  row: number;
  col: number;
  shown: string | null;
  formula?: string;
}

export interface SheetNotes {
  undecoded: boolean;
  range: string | null;
  rows: number;
}

export interface BiffSheet {
  name: string;
  hidden: boolean;
  cells: (notes: SheetNotes) => Iterable<Cell>;
}

export function collectSheets(worksheets: BiffSheet[], name: string, format: string): Extraction {
  const collector = new BlockCollector();
  if (worksheets.length > READER_LIMITS.sheets) collector.note("Only the first " + READER_LIMITS.sheets + " sheets were read.", true);
  let cells = 0;
  let formulas = false;
  let undecoded = false;
  let full = false;
  const meta: Array<{ name: string; hidden: boolean; range: string | null }> = [];
  for (const sheet of worksheets.slice(0, READER_LIMITS.sheets)) {
    const notes: SheetNotes = { undecoded: false, range: null, rows: 0 };
    for (const cell of full ? [] : sheet.cells(notes)) {
      if (cell.row >= READER_LIMITS.sheetRows) {
        collector.note("Sheet " + sheet.name + (notes.rows > READER_LIMITS.sheetRows ? " exceeds the " + READER_LIMITS.sheetRows + " row limit." : " exceeds the row limit."), true);
        continue;
      }
      if ((cell.shown === null || cell.shown === "") && cell.formula === undefined) continue;
      if (cells >= READER_LIMITS.cells) {
        collector.note(SHEET_NOTES.full, true);
        full = true;
        break;
      }
      cells += 1;
      if (cell.formula !== undefined) formulas = true;
      collector.add(cellBlock({ kind: "cell", sheet: sheet.name, cell: columnName(cell.col) + (cell.row + 1), hidden: sheet.hidden }, cell.formula, cell.shown));
    }
    undecoded ||= notes.undecoded;
    meta.push({ name: sheet.name, hidden: sheet.hidden, range: notes.range });
  }
  if (formulas || undecoded) collector.note(SHEET_NOTES.formulas);
  if (undecoded) collector.note(UNDECODED);
  collector.note(SHEET_NOTES.cells);
  return collector.result(name, format, { sheets: meta, cells, totalSheets: worksheets.length });
}
