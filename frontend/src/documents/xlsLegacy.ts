// Workbooks from before Excel 97: BIFF2, BIFF3 and BIFF4 files hold one worksheet in a bare record
// stream (a BIFF4 workbook bundles several), BIFF5 (Excel 5.0/95) a workbook in a compound file like
// BIFF8. Their strings are bytes in the code page the file names, there is no shared string table,
// and the cell records have layouts of their own per version.
import { BUILTIN_DATE, corrupt, dateText, ENCRYPTED, isDateFormat, numberText, rangeText, records, rkValue, view, type BiffSheet, type Cell, type Rec, type SheetNotes } from "./biff";
import { decodeFormula, ERRORS, FormulaError, type FormulaContext, type LegacyTokens } from "./biffFormula";
import { ReaderError } from "./limits";

export type LegacyVersion = 2 | 3 | 4 | 5;

// record types; those that moved between versions are looked up in LAYOUTS
const R = {
  EOF: 0x000a, FILEPASS: 0x002f, CODEPAGE: 0x0042, DATEMODE: 0x0022, BOUNDSHEET: 0x0085, BUNDLESHEET: 0x008f,
  RK: 0x027e, MULRK: 0x00bd, RSTRING: 0x00d6, SHRFMLA: 0x04bc, INTEGER: 0x0002,
} as const;

interface Layout {
  bof: number;
  dimensions: number;
  number: number;
  label: number;
  boolerr: number;
  formula: number;
  string: number;
  format: number;
  xf: number;
  // BIFF2 cells carry three attribute bytes where later versions carry an XF index
  head: number;
  // where a FORMULA record keeps its cached result, token count and tokens
  result: number;
  cce: number;
  tokens: number;
}

const BIFF3: Layout = { bof: 0x0209, dimensions: 0x0200, number: 0x0203, label: 0x0204, boolerr: 0x0205, formula: 0x0206, string: 0x0207, format: 0x001e, xf: 0x0243, head: 6, result: 6, cce: 16, tokens: 18 };
const LAYOUTS: Record<LegacyVersion, Layout> = {
  2: { bof: 0x0009, dimensions: 0x0000, number: 0x0003, label: 0x0004, boolerr: 0x0005, formula: 0x0006, string: 0x0007, format: 0x001e, xf: 0x0043, head: 7, result: 7, cce: 16, tokens: 17 },
  3: BIFF3,
  4: { ...BIFF3, bof: 0x0409, formula: 0x0406, format: 0x041e, xf: 0x0443 },
  5: { ...BIFF3, bof: 0x0809, formula: 0x0006, format: 0x041e, xf: 0x00e0, cce: 20, tokens: 22 },
};

// Windows code pages by the number a CODEPAGE record gives, as the text decoder names them
const CODEPAGES: Record<number, string> = {
  874: "windows-874", 932: "shift_jis", 936: "gbk", 949: "euc-kr", 950: "big5", 866: "ibm866", 1200: "utf-16le",
  1250: "windows-1250", 1251: "windows-1251", 1252: "windows-1252", 1253: "windows-1253", 1254: "windows-1254",
  1255: "windows-1255", 1256: "windows-1256", 1257: "windows-1257", 1258: "windows-1258", 10000: "macintosh",
  10007: "x-mac-cyrillic", 20866: "koi8-r", 21866: "koi8-u", 32768: "macintosh", 32769: "windows-1252", 65001: "utf-8",
};

function decoderFor(codepage: number): TextDecoder {
  try {
    return new TextDecoder(CODEPAGES[codepage] ?? "windows-1252");
  } catch {
    return new TextDecoder("windows-1252");
  }
}

const ASCII = new TextDecoder("windows-1252");

// Writers that declare the UTF-16 code page still write a string of plain ASCII one byte a
// character. UTF-16 of Latin, Greek or Cyrillic text has a zero or a byte below 0x20 in every
// second place, so a string of printable bytes only, or of odd length, is taken as one byte a character.
function decodeBytes(bytes: Uint8Array, decoder: TextDecoder): string {
  if (decoder.encoding !== "utf-16le") return decoder.decode(bytes);
  const printable = bytes.every((b) => b >= 0x20 && b < 0x7f);
  return bytes.length % 2 === 1 || printable ? ASCII.decode(bytes) : decoder.decode(bytes);
}

// A byte string whose length (of `lengthBytes` bytes) counts bytes, not characters.
function byteString(data: Uint8Array, at: number, lengthBytes: 1 | 2, decoder: TextDecoder): string {
  if (at + lengthBytes > data.length) corrupt("Workbook string runs past its record.");
  const len = lengthBytes === 1 ? data[at] : view(data).getUint16(at, true);
  const start = at + lengthBytes;
  if (start + len > data.length) corrupt("Workbook string runs past its record.");
  return decodeBytes(data.subarray(start, start + len), decoder);
}

// Number formats and the cell formats pointing at them. BIFF2-3 number their FORMAT records by
// position, BIFF4-5 give each its index; a BIFF2 cell names its number format itself.
class Formats {
  private codes = new Map<number, string>();
  private nextIndex = 0;
  private xfFormat: number[] = [];
  constructor(private readonly version: LegacyVersion) {}

  clone(): Formats {
    const copy = new Formats(this.version);
    copy.codes = new Map(this.codes);
    copy.nextIndex = this.nextIndex;
    copy.xfFormat = [...this.xfFormat];
    return copy;
  }

  addFormat(data: Uint8Array, decoder: TextDecoder): void {
    const at = this.version >= 4 ? 2 : 0;
    if (data.length < at + 1) return;
    const code = byteString(data, at, 1, decoder);
    this.codes.set(this.version >= 4 ? view(data).getUint16(0, true) : this.nextIndex++, code);
  }

  addXf(data: Uint8Array): void {
    if (this.version === 5) this.xfFormat.push(data.length >= 4 ? view(data).getUint16(2, true) : 0);
    else if (this.version === 2) this.xfFormat.push(data.length >= 3 ? data[2] & 0x3f : 0);
    else this.xfFormat.push(data.length >= 2 ? data[1] : 0);
  }

  isDate(format: number): boolean {
    const code = this.codes.get(format);
    return code !== undefined ? isDateFormat(code) : this.version >= 4 && BUILTIN_DATE.has(format);
  }

  xfIsDate(xf: number): boolean {
    return this.isDate(this.xfFormat[xf] ?? 0);
  }
}

interface Book {
  version: LegacyVersion;
  layout: Layout;
  stream: Uint8Array;
  formats: Formats;
  decoder: TextDecoder;
  date1904: boolean;
  sheets: Array<{ name: string; hidden: boolean; offset: number }>;
  names: string[];
}

// What the workbook's globals say before its sheets (BIFF5 and bundled BIFF4), or nothing for a file
// that is one worksheet.
function readBook(stream: Uint8Array, version: LegacyVersion, fileName: string): Book {
  const layout = LAYOUTS[version];
  const book: Book = { version, layout, stream, formats: new Formats(version), decoder: decoderFor(1252), date1904: false, sheets: [], names: [] };
  const first = [...records(stream, 0)];
  const v = view(first[0].data);
  const kind = first[0].data.length >= 4 ? v.getUint16(2, true) : 0x0010;
  // a BOF of type 0x0005 (BIFF5) or 0x0100 (BIFF4) opens workbook globals; anything else is a sheet
  const globals = version === 5 ? kind === 0x0005 : version === 4 && kind === 0x0100;
  if (!globals) {
    book.sheets.push({ name: sheetNameOf(fileName), hidden: false, offset: 0 });
    return book;
  }
  for (const { type, data } of first.slice(1)) {
    const d = view(data);
    if (type === R.FILEPASS) throw new ReaderError("encrypted", ENCRYPTED);
    else if (type === R.CODEPAGE && data.length >= 2) book.decoder = decoderFor(d.getUint16(0, true));
    else if (type === R.DATEMODE && data.length >= 2) book.date1904 = d.getUint16(0, true) === 1;
    else if (type === layout.format) book.formats.addFormat(data, book.decoder);
    else if (type === layout.xf) book.formats.addXf(data);
    else if (type === 0x0018 && version === 5 && data.length >= 14) book.names.push(nameText(data, book.decoder));
    else if ((type === R.BOUNDSHEET && version === 5) || (type === R.BUNDLESHEET && version === 4)) {
      if (data.length < 7) corrupt("Workbook sheet record is too short.");
      const name = byteString(data, 6, 1, book.decoder);
      if (name.length > 256) corrupt("Workbook sheet name is too long.");
      // only worksheets hold cells; charts, macro and module sheets keep their places for references
      book.sheets.push({ name, hidden: (data[4] & 0x03) !== 0, offset: data[5] === 0 ? d.getUint32(0, true) : -1 });
    }
  }
  return book;
}

// A BIFF5 NAME record: its name's length sits at byte 3 and the characters start at byte 14.
function nameText(data: Uint8Array, decoder: TextDecoder): string {
  const len = data[3];
  if (14 + len > data.length) corrupt("Workbook string runs past its record.");
  const builtin = (view(data).getUint16(0, true) & 0x20) !== 0;
  const text = decodeBytes(data.subarray(14, 14 + len), decoder);
  return builtin ? "_xlnm." + text : text;
}

// A one-sheet file's sheet is named after the file, as the spreadsheet program names it.
function sheetNameOf(fileName: string): string {
  const base = fileName.split("/").pop() ?? fileName;
  const dot = base.lastIndexOf(".");
  return (dot > 0 ? base.slice(0, dot) : base) || "Sheet1";
}

export function legacySheets(stream: Uint8Array, version: LegacyVersion, fileName: string): BiffSheet[] {
  const book = readBook(stream, version, fileName);
  const all = book.sheets;
  const tokens = (decoder: TextDecoder): LegacyTokens => ({ version, text: (bytes) => decodeBytes(bytes, decoder), sheet: (i) => all[i]?.name ?? null });
  return all
    .filter((s) => s.offset >= 0)
    .map((sheet) => ({ name: sheet.name, hidden: sheet.hidden, cells: (notes: SheetNotes) => sheetCells(book, sheet, notes, tokens) }));
}

interface SheetState {
  formats: Formats;
  decoder: TextDecoder;
  date1904: boolean;
}

function* sheetCells(book: Book, sheet: Book["sheets"][number], notes: SheetNotes, tokens: (d: TextDecoder) => LegacyTokens): Generator<Cell> {
  const { layout, stream, version } = book;
  if (sheet.offset >= stream.length) corrupt("Worksheet " + sheet.name + " lies outside the workbook stream.");
  const all = [...records(stream, sheet.offset)];
  if (all[0]?.type !== layout.bof) corrupt("Worksheet " + sheet.name + " does not start with a BOF record.");
  // a single-sheet file keeps its code page and formats beside its cells
  const state: SheetState = { formats: book.formats.clone(), decoder: book.decoder, date1904: book.date1904 };
  const shared = sharedFormulas(all);
  const ctx = (row: number, col: number): FormulaContext => ({ row, col, sheetName: () => null, name: (k) => book.names[k - 1] ?? null, legacy: tokens(state.decoder) });
  for (let i = 1; i < all.length; i += 1) {
    const { type, data } = all[i];
    const v = view(data);
    if (type === R.FILEPASS) throw new ReaderError("encrypted", ENCRYPTED);
    if (type === R.CODEPAGE && data.length >= 2) state.decoder = decoderFor(v.getUint16(0, true));
    else if (type === R.DATEMODE && data.length >= 2) state.date1904 = v.getUint16(0, true) === 1;
    else if (type === layout.format) state.formats.addFormat(data, state.decoder);
    else if (type === layout.xf) state.formats.addXf(data);
    else if (type === layout.dimensions && data.length >= 8) {
      notes.rows = v.getUint16(2, true);
      notes.range = rangeText(v.getUint16(0, true), notes.rows, v.getUint16(4, true), v.getUint16(6, true));
    } else if (type === layout.formula) yield formulaCell(book, state, all[i], all[i + 1], shared, notes, ctx);
    else yield* valueCells(book, state, all[i]);
  }
}

// Where a cell's place and format are: row, column, then three attribute bytes (BIFF2) or an XF index.
function cellAt(book: Book, state: SheetState, data: Uint8Array, min: number): { row: number; col: number; date: boolean } {
  if (data.length < min) corrupt("Cell record is too short.");
  const v = view(data);
  const date = book.version === 2 ? state.formats.isDate(data[5] & 0x3f) : state.formats.xfIsDate(v.getUint16(4, true));
  return { row: v.getUint16(0, true), col: v.getUint16(2, true), date };
}

function shownNumber(state: SheetState, date: boolean, n: number): string {
  return date ? dateText(n, state.date1904) : numberText(n);
}

function* valueCells(book: Book, state: SheetState, rec: Rec): Generator<Cell> {
  const { layout, version } = book;
  const { type, data } = rec;
  const v = view(data);
  const h = layout.head;
  if (type === layout.number) {
    const c = cellAt(book, state, data, h + 8);
    yield { row: c.row, col: c.col, shown: shownNumber(state, c.date, v.getFloat64(h, true)) };
  } else if (type === R.INTEGER && version === 2) {
    const c = cellAt(book, state, data, h + 2);
    yield { row: c.row, col: c.col, shown: shownNumber(state, c.date, v.getUint16(h, true)) };
  } else if (type === layout.label || (type === R.RSTRING && version === 5)) {
    const c = cellAt(book, state, data, h + 1);
    yield { row: c.row, col: c.col, shown: byteString(data, h, version === 2 ? 1 : 2, state.decoder) };
  } else if (type === layout.boolerr) {
    const c = cellAt(book, state, data, h + 2);
    yield { row: c.row, col: c.col, shown: data[h + 1] ? (ERRORS[data[h]] ?? "#N/A") : data[h] ? "TRUE" : "FALSE" };
  } else if (type === R.RK && version >= 3) {
    const c = cellAt(book, state, data, 10);
    yield { row: c.row, col: c.col, shown: shownNumber(state, c.date, rkValue(v.getUint32(6, true))) };
  } else if (type === R.MULRK && version === 5) {
    if (data.length < 6) corrupt("Cell record is too short.");
    const row = v.getUint16(0, true);
    const lastCol = v.getUint16(data.length - 2, true);
    for (let col = v.getUint16(2, true), p = 4; col <= lastCol && p + 6 <= data.length - 2; col += 1, p += 6) {
      yield { row, col, shown: shownNumber(state, state.formats.xfIsDate(v.getUint16(p, true)), rkValue(v.getUint32(p + 2, true))) };
    }
  }
}

// BIFF5's shared formulas, by the row and column of their first cell.
function sharedFormulas(all: Rec[]): Map<string, Uint8Array> {
  const shared = new Map<string, Uint8Array>();
  for (const r of all) {
    if (r.type !== R.SHRFMLA || r.data.length < 10) continue;
    const v = view(r.data);
    const cce = v.getUint16(8, true);
    if (10 + cce > r.data.length) corrupt("Shared formula runs past its record.");
    shared.set(v.getUint16(0, true) + ":" + r.data[4], r.data.subarray(10, 10 + cce));
  }
  return shared;
}

function formulaCell(book: Book, state: SheetState, rec: Rec, next: Rec | undefined, shared: Map<string, Uint8Array>, notes: SheetNotes, ctx: (row: number, col: number) => FormulaContext): Cell {
  const { layout, version } = book;
  const data = rec.data;
  const c = cellAt(book, state, data, layout.tokens);
  const v = view(data);
  const cce = version === 2 ? data[layout.cce] : v.getUint16(layout.cce, true);
  if (layout.tokens + cce > data.length) corrupt("Formula runs past its record.");
  let rgce = data.subarray(layout.tokens, layout.tokens + cce);
  let isShared = false;
  if (version === 5 && rgce[0] === 0x01 && rgce.length >= 5) {
    const found = shared.get(view(rgce).getUint16(1, true) + ":" + view(rgce).getUint16(3, true));
    if (found) {
      rgce = found;
      isShared = true;
    }
  }
  let formula: string | undefined;
  try {
    formula = decodeFormula(rgce, ctx(c.row, c.col), isShared);
  } catch (error) {
    if (!(error instanceof FormulaError)) throw error;
    notes.undecoded = true;
  }
  return { row: c.row, col: c.col, shown: formulaResult(book, state, data, c.date, next), formula };
}

// The cached result: a number, or a marker whose first byte says string (in the STRING record that
// follows), boolean, error or empty.
function formulaResult(book: Book, state: SheetState, data: Uint8Array, date: boolean, next: Rec | undefined): string | null {
  const at = book.layout.result;
  const v = view(data);
  if (v.getUint16(at + 6, true) !== 0xffff) return shownNumber(state, date, v.getFloat64(at, true));
  switch (data[at]) {
    case 0: return next?.type === book.layout.string ? byteString(next.data, 0, book.version === 2 ? 1 : 2, state.decoder) : null;
    case 1: return data[at + 2] ? "TRUE" : "FALSE";
    case 2: return ERRORS[data[at + 2]] ?? "#N/A";
    default: return "";
  }
}
