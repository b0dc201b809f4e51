// Excel workbooks in the binary format: the compound file is opened by `cfb`, the records of its
// Workbook (or, before Excel 97, Book) stream are decoded here: BIFF8 in this file, BIFF2 to BIFF5 in
// xlsLegacy.ts. Every length is checked against the record it sits in, so a hostile file ends as
// "corrupt" instead of reading past its bytes.
import * as cfbModule from "cfb";
import { BUILTIN_DATE, collectSheets, corrupt, dateText, ENCRYPTED, isDateFormat, numberText, rangeText, records, rkValue, view, type BiffSheet, type Cell, type Rec, type SheetNotes } from "./biff";
import { decodeFormula, ERRORS, FormulaError, type FormulaContext } from "./biffFormula";
import { READER_LIMITS, ReaderError, type Extraction } from "./limits";
import { compoundEncrypted, isCompoundFile } from "./office";
import { legacySheets, type LegacyVersion } from "./xlsLegacy";
// a stream longer than this is not a workbook this reader will walk, whatever the sectors claim
const STREAM_BYTES = READER_LIMITS.expandedBytes;

// the package is CommonJS: the bundler hands its exports over as the default, Node as the namespace
const CFB = ((cfbModule as unknown as { default?: typeof cfbModule }).default ?? cfbModule) as typeof cfbModule;

const R = {
  BOF: 0x0809, EOF: 0x000a, FILEPASS: 0x002f, BOUNDSHEET: 0x0085, SST: 0x00fc, CONTINUE: 0x003c, DATEMODE: 0x0022,
  FORMAT: 0x041e, XF: 0x00e0, EXTERNSHEET: 0x0017, SUPBOOK: 0x01ae, NAME: 0x0018, DIMENSIONS: 0x0200, LABELSST: 0x00fd,
  LABEL: 0x0204, RSTRING: 0x00d6, RK: 0x027e, MULRK: 0x00bd, NUMBER: 0x0203, BOOLERR: 0x0205, FORMULA: 0x0006,
  STRING: 0x0207, SHRFMLA: 0x04bc,
} as const;

// Reads across a record and its CONTINUE records; a string's characters that cross into the next
// record start there with a fresh width flag.
class Cursor {
  private part = 0;
  private pos = 0;
  constructor(private readonly parts: Uint8Array[]) {}

  private current(): Uint8Array {
    while (this.part < this.parts.length && this.pos >= this.parts[this.part].length) {
      this.part += 1;
      this.pos = 0;
    }
    if (this.part >= this.parts.length) corrupt("Workbook string table ends early.");
    return this.parts[this.part];
  }

  u8(): number {
    const p = this.current();
    return p[this.pos++];
  }

  u16(): number {
    return this.u8() | (this.u8() << 8);
  }

  u32(): number {
    return (this.u16() | (this.u16() << 16)) >>> 0;
  }

  skip(n: number): void {
    for (let left = n; left > 0; ) {
      const p = this.current();
      const step = Math.min(left, p.length - this.pos);
      this.pos += step;
      left -= step;
    }
  }

  chars(count: number, wide: boolean): string {
    let out = "";
    let w = wide;
    for (let i = 0; i < count; i += 1) {
      if (this.pos >= (this.parts[this.part]?.length ?? 0)) {
        this.current();
        w = (this.u8() & 1) !== 0;
      }
      out += String.fromCharCode(w ? this.u16() : this.u8());
    }
    return out;
  }

  get done(): boolean {
    let part = this.part;
    let pos = this.pos;
    while (part < this.parts.length && pos >= this.parts[part].length) {
      part += 1;
      pos = 0;
    }
    return part >= this.parts.length;
  }
}

// XLUnicodeRichExtendedString
function richString(c: Cursor): string {
  const cch = c.u16();
  const flags = c.u8();
  const runs = flags & 0x08 ? c.u16() : 0;
  const ext = flags & 0x04 ? c.u32() : 0;
  const text = c.chars(cch, (flags & 1) !== 0);
  c.skip(runs * 4 + ext);
  return text;
}

// XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count) inside one record
function unicodeString(data: Uint8Array, at: number, short: boolean): string {
  const v = view(data);
  const head = short ? 1 : 2;
  if (at + head + 1 > data.length) corrupt("Workbook string runs past its record.");
  const cch = short ? data[at] : v.getUint16(at, true);
  const wide = (data[at + head] & 1) !== 0;
  const start = at + head + 1;
  if (start + cch * (wide ? 2 : 1) > data.length) corrupt("Workbook string runs past its record.");
  let out = "";
  for (let i = 0; i < cch; i += 1) out += String.fromCharCode(wide ? v.getUint16(start + i * 2, true) : data[start + i]);
  return out;
}

interface Sheet {
  name: string;
  hidden: boolean;
  offset: number;
}

interface Globals {
  sheets: Sheet[];
  strings: string[];
  dateXf: boolean[];
  date1904: boolean;
  ctx: Omit<FormulaContext, "row" | "col">;
}

function readGlobals(stream: Uint8Array): Globals {
  const sheets: Sheet[] = [];
  const strings: string[] = [];
  const formats = new Map<number, string>();
  const xfFormats: number[] = [];
  const xti: Array<[number, number]> = [];
  const supbooks: boolean[] = [];
  const names: string[] = [];
  let date1904 = false;
  let first = true;
  const all = [...records(stream, 0)];
  for (let i = 0; i < all.length; i += 1) {
    const { type, data } = all[i];
    const v = view(data);
    if (first) {
      first = false;
      if (type !== R.BOF) corrupt("Workbook stream does not start with a BOF record.");
      continue;
    }
    if (type === R.FILEPASS) throw new ReaderError("encrypted", ENCRYPTED);
    if (type === R.BOUNDSHEET) {
      if (data.length < 8) corrupt("Workbook sheet record is too short.");
      const name = unicodeString(data, 6, true);
      if (name.length > 256) corrupt("Workbook sheet name is too long.");
      // only worksheets hold cells; charts, macro and module sheets are skipped but keep their places
      sheets.push({ name, hidden: data[4] !== 0, offset: data[5] === 0 ? v.getUint32(0, true) : -1 });
    } else if (type === R.DATEMODE && data.length >= 2) date1904 = v.getUint16(0, true) === 1;
    else if (type === R.FORMAT && data.length >= 2) formats.set(v.getUint16(0, true), unicodeString(data, 2, false));
    else if (type === R.XF && data.length >= 4) xfFormats.push(v.getUint16(2, true));
    else if (type === R.SUPBOOK) supbooks.push(data.length >= 4 && v.getUint16(2, true) === 0x0401);
    else if (type === R.EXTERNSHEET && data.length >= 2) {
      const n = v.getUint16(0, true);
      for (let k = 0; k < n && 2 + k * 6 + 6 <= data.length; k += 1) xti.push([v.getUint16(2 + k * 6, true), v.getUint16(4 + k * 6, true)]);
    } else if (type === R.NAME && data.length >= 15) {
      const builtin = (v.getUint16(0, true) & 0x20) !== 0;
      const cch = data[3];
      const wide = (data[14] & 1) !== 0;
      let name = "";
      for (let k = 0; k < cch && 15 + k * (wide ? 2 : 1) < data.length; k += 1) name += String.fromCharCode(wide ? v.getUint16(15 + k * 2, true) : data[15 + k]);
      names.push(builtin ? "_xlnm." + name : name);
    } else if (type === R.SST && data.length >= 8) {
      const parts = [data.subarray(8)];
      while (all[i + 1]?.type === R.CONTINUE) parts.push(all[++i].data);
      const cursor = new Cursor(parts);
      const unique = v.getUint32(4, true);
      for (let k = 0; k < unique && !cursor.done; k += 1) strings.push(richString(cursor));
    }
  }
  const dateXf = xfFormats.map((f) => BUILTIN_DATE.has(f) || isDateFormat(formats.get(f) ?? ""));
  const sheetName = (index: number) => {
    const ref = xti[index];
    if (!ref || !supbooks[ref[0]]) return null;
    return sheets[ref[1]]?.name ?? null;
  };
  return { sheets, strings, dateXf, date1904, ctx: { sheetName, name: (k) => names[k - 1] ?? null } };
}

function shownNumber(g: Globals, xf: number, n: number): string {
  return g.dateXf[xf] ? dateText(n, g.date1904) : numberText(n);
}

// The formula's cached result: a number, or a string that follows in a STRING record.
function formulaResult(g: Globals, data: Uint8Array, xf: number, next: Rec | undefined): string | null {
  const v = view(data);
  if (v.getUint16(12, true) !== 0xffff) return shownNumber(g, xf, v.getFloat64(6, true));
  switch (data[6]) {
    case 0: return next?.type === R.STRING ? unicodeString(next.data, 0, false) : null;
    case 1: return data[8] ? "TRUE" : "FALSE";
    case 2: return ERRORS[data[8]] ?? "#N/A";
    default: return "";
  }
}

function* sheetCells(g: Globals, stream: Uint8Array, sheet: Sheet, notes: SheetNotes): Generator<Cell> {
  if (sheet.offset >= stream.length) corrupt("Worksheet " + sheet.name + " lies outside the workbook stream.");
  const all = [...records(stream, sheet.offset)];
  if (all[0]?.type !== R.BOF) corrupt("Worksheet " + sheet.name + " does not start with a BOF record.");
  const shared = new Map<string, Uint8Array>();
  for (const r of all) {
    if (r.type !== R.SHRFMLA || r.data.length < 10) continue;
    const v = view(r.data);
    const cce = v.getUint16(8, true);
    if (10 + cce > r.data.length) corrupt("Shared formula runs past its record.");
    shared.set(v.getUint16(0, true) + ":" + r.data[4], r.data.subarray(10, 10 + cce));
  }
  for (let i = 1; i < all.length; i += 1) {
    const { type, data } = all[i];
    const v = view(data);
    const at = (min: number) => {
      if (data.length < min) corrupt("Cell record is too short.");
      return { row: v.getUint16(0, true), col: v.getUint16(2, true), xf: v.getUint16(4, true) };
    };
    switch (type) {
      case R.DIMENSIONS: {
        if (data.length < 12) break;
        const last = v.getUint32(4, true);
        const lastCol = v.getUint16(10, true);
        notes.rows = last;
        notes.range = rangeText(v.getUint32(0, true), last, v.getUint16(8, true), lastCol);
        break;
      }
      case R.LABELSST: {
        const c = at(10);
        yield { row: c.row, col: c.col, shown: g.strings[v.getUint32(6, true)] ?? "" };
        break;
      }
      case R.LABEL:
      case R.RSTRING: {
        const c = at(8);
        yield { row: c.row, col: c.col, shown: unicodeString(data, 6, false) };
        break;
      }
      case R.NUMBER: {
        const c = at(14);
        yield { row: c.row, col: c.col, shown: shownNumber(g, c.xf, v.getFloat64(6, true)) };
        break;
      }
      case R.RK: {
        const c = at(10);
        yield { row: c.row, col: c.col, shown: shownNumber(g, c.xf, rkValue(v.getUint32(6, true))) };
        break;
      }
      case R.MULRK: {
        const c = at(6);
        const lastCol = v.getUint16(data.length - 2, true);
        for (let col = c.col, p = 4; col <= lastCol && p + 6 <= data.length - 2; col += 1, p += 6) {
          yield { row: c.row, col, shown: shownNumber(g, v.getUint16(p, true), rkValue(v.getUint32(p + 2, true))) };
        }
        break;
      }
      case R.BOOLERR: {
        const c = at(8);
        yield { row: c.row, col: c.col, shown: data[7] ? (ERRORS[data[6]] ?? "#N/A") : data[6] ? "TRUE" : "FALSE" };
        break;
      }
      case R.FORMULA: {
        const c = at(22);
        const cce = v.getUint16(20, true);
        if (22 + cce > data.length) corrupt("Formula runs past its record.");
        let rgce = data.subarray(22, 22 + cce);
        let isShared = false;
        if (rgce[0] === 0x01 && rgce.length >= 5) {
          const key = view(rgce).getUint16(1, true) + ":" + view(rgce).getUint16(3, true);
          const found = shared.get(key);
          if (found) {
            rgce = found;
            isShared = true;
          }
        }
        let formula: string | undefined;
        try {
          formula = decodeFormula(rgce, { ...g.ctx, row: c.row, col: c.col }, isShared);
        } catch (error) {
          if (!(error instanceof FormulaError)) throw error;
          notes.undecoded = true;
        }
        yield { row: c.row, col: c.col, shown: formulaResult(g, data, c.xf, all[i + 1]), formula };
        break;
      }
    }
  }
}

export function readXls(bytes: Uint8Array, name: string, format: string): Extraction {
  const stream = workbookStream(bytes);
  const version = biffVersion(stream);
  return collectSheets(version === 8 ? biff8Sheets(stream) : legacySheets(stream, version, name), name, format);
}

function biff8Sheets(stream: Uint8Array): BiffSheet[] {
  const g = readGlobals(stream);
  return g.sheets.filter((s) => s.offset >= 0).map((sheet) => ({ name: sheet.name, hidden: sheet.hidden, cells: (notes) => sheetCells(g, stream, sheet, notes) }));
}

// The first record's type says BIFF2, 3 or 4; from Excel 5.0 on the BOF record carries the version.
function biffVersion(stream: Uint8Array): LegacyVersion | 8 {
  if (stream.length < 4) corrupt("Workbook stream does not start with a BOF record.");
  const v = view(stream);
  const type = v.getUint16(0, true);
  const version = stream.length >= 6 && v.getUint16(2, true) >= 2 ? v.getUint16(4, true) : -1;
  if (type === 0x0009) return 2;
  if (type === 0x0209) return 3;
  if (type === 0x0409) return 4;
  if (type !== R.BOF) corrupt("Workbook stream does not start with a BOF record.");
  if (version === 0x0600) return 8;
  if (version === 0x0500) return 5;
  throw new ReaderError("unsupported_format", "Excel workbook version " + version + " is not read; save it as XLSX.");
}

// The BIFF stream: the compound file's Workbook stream, or the bytes themselves when they start
// with a BOF record.
function workbookStream(bytes: Uint8Array): Uint8Array {
  if (!isCompoundFile(bytes)) {
    if (bytes[0] === 0x09 && [0, 2, 4, 8].includes(bytes[1])) return bytes;
    corrupt("File is not an Excel workbook.");
  }
  compoundEncrypted(bytes, "excel");
  let container: cfbModule.CFB$Container;
  try {
    container = CFB.read(bytes, { type: "array" });
  } catch (error) {
    corrupt("Excel compound file could not be read: " + (error instanceof Error ? error.message : String(error)));
  }
  // Excel 5.0/95 names the stream Book; either name may hold either version, the BOF record decides
  const streams = container.FileIndex.filter((e) => e.type === 2);
  const entry = streams.find((e) => /^workbook$/i.test(e.name)) ?? streams.find((e) => /^book$/i.test(e.name));
  if (!entry) corrupt("Excel compound file has no Workbook stream.");
  const content = entry.content as unknown as ArrayLike<number> | undefined;
  if (!content || content.length === 0) corrupt("Excel Workbook stream is empty.");
  if (content.length > STREAM_BYTES) throw new ReaderError("resource_limit", "Excel Workbook stream exceeds the reader size limit.");
  return content instanceof Uint8Array ? content : Uint8Array.from(content);
}
