import { unzipSync } from "fflate";
import { BlockCollector } from "./blocks";
import { READER_LIMITS, ReaderError, type Block, type Extraction } from "./limits";
import { columnName } from "./text";
import { attribute, paragraphs, xmlTokens } from "./xml";
import { checkZip } from "./zipCheck";

const OLE = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];

export function isCompoundFile(bytes: Uint8Array): boolean {
  return OLE.every((b, i) => bytes[i] === b);
}

function containsUtf16(bytes: Uint8Array, text: string): boolean {
  const needle = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i += 1) needle[i * 2] = text.charCodeAt(i);
  outer: for (let i = 0; i + needle.length <= bytes.length; i += 1) {
    for (let j = 0; j < needle.length; j += 1) if (bytes[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

// Password-protected office files are compound files that hold the encrypted package.
export function compoundEncrypted(bytes: Uint8Array, kind: "word" | "excel" | "presentation"): void {
  const encrypted = containsUtf16(bytes, "EncryptedPackage") || (kind !== "presentation" && containsUtf16(bytes, "EncryptionInfo"));
  if (encrypted) {
    const text = { word: "Password-protected Word documents cannot be read.", excel: "Password-protected Excel documents cannot be read.", presentation: "Password-protected presentations cannot be read." }[kind];
    throw new ReaderError("encrypted", text);
  }
}

// A compound file where a ZIP package was expected; workbooks of that kind are read by the XLS reader instead.
export function refuseCompound(bytes: Uint8Array, kind: "word" | "presentation"): never {
  compoundEncrypted(bytes, kind);
  if (kind === "presentation") throw new ReaderError("unsupported_format", "Legacy PPT is unsupported; save it as PPTX.");
  throw new ReaderError("unsupported_format", "Legacy DOC is unsupported; save it as DOCX or a text-based PDF.");
}

// Only the named parts are inflated, and only after the directory passed its checks.
export function openPackage(bytes: Uint8Array, wanted: (name: string) => boolean): Map<string, string> {
  const entries = checkZip(bytes);
  const names = new Set(entries.map((e) => e.name).filter(wanted));
  let files: Record<string, Uint8Array>;
  try {
    files = unzipSync(bytes, { filter: (file) => names.has(file.name) && file.originalSize <= READER_LIMITS.entryBytes });
  } catch {
    throw new ReaderError("corrupt", "Office package could not be inflated.");
  }
  const decoder = new TextDecoder("utf-8");
  const parts = new Map<string, string>();
  for (const [name, data] of Object.entries(files)) {
    if (data.byteLength > READER_LIMITS.entryBytes) throw new ReaderError("resource_limit", "Expanded Office package exceeds the reader size limit.");
    parts.set(name, decoder.decode(data));
  }
  return parts;
}

function require(parts: Map<string, string>, ...names: string[]): void {
  for (const name of names) if (!parts.has(name)) throw new ReaderError("corrupt", "Office package lacks " + name + ".");
}

export function readDocx(bytes: Uint8Array, name: string, format: string): Extraction {
  if (isCompoundFile(bytes)) refuseCompound(bytes, "word");
  const parts = openPackage(bytes, (n) => n === "word/document.xml" || n === "[Content_Types].xml");
  require(parts, "word/document.xml", "[Content_Types].xml");
  const collector = new BlockCollector();
  let count = 0;
  let complete = true;
  for (const text of paragraphs(parts.get("word/document.xml") as string, "w:p", "w:t", "w:br", "w:tab")) {
    if (text.trim() === "") continue;
    count += 1;
    if (!collector.add({ locator: { kind: "paragraph", paragraph: count }, text })) {
      complete = false;
      break;
    }
  }
  collector.note("Word references are extracted paragraph numbers, not page numbers; formatting and image contents are not read.");
  return collector.result(name, format, { paragraphs: count, paragraphCountComplete: complete });
}

export function readPptx(bytes: Uint8Array, name: string, format: string): Extraction {
  if (isCompoundFile(bytes)) refuseCompound(bytes, "presentation");
  const slide = /^ppt\/slides\/slide(\d+)\.xml$/;
  const notes = /^ppt\/notesSlides\/notesSlide(\d+)\.xml$/;
  const parts = openPackage(bytes, (n) => n === "ppt/presentation.xml" || slide.test(n) || notes.test(n));
  require(parts, "ppt/presentation.xml");
  const collector = new BlockCollector();
  const numbers = [...parts.keys()].map((n) => slide.exec(n)?.[1]).filter((n): n is string => !!n).map(Number).sort((a, b) => a - b);
  for (const n of numbers) {
    collector.add({ locator: { kind: "slide", slide: n }, text: paragraphs(parts.get(`ppt/slides/slide${n}.xml`) as string, "a:p", "a:t", "a:br").join("\n") });
    const note = parts.get(`ppt/notesSlides/notesSlide${n}.xml`);
    if (note) collector.add({ locator: { kind: "notes", slide: n }, text: paragraphs(note, "a:p", "a:t", "a:br").join("\n") });
  }
  return collector.result(name, format, { slides: numbers.length });
}

interface SheetRef {
  name: string;
  hidden: boolean;
  path: string;
}

function sheetsOf(workbook: string, rels: string): SheetRef[] {
  const targets = new Map<string, string>();
  for (const t of xmlTokens(rels)) {
    if (t.kind === "open" && t.name === "Relationship") {
      const id = attribute(t.attributes, "Id");
      const target = attribute(t.attributes, "Target");
      if (id && target) targets.set(id, target.startsWith("/") ? target.slice(1) : "xl/" + target.replace(/^\.\//, ""));
    }
  }
  const sheets: SheetRef[] = [];
  for (const t of xmlTokens(workbook)) {
    if (t.kind !== "open" || t.name !== "sheet") continue;
    const name = attribute(t.attributes, "name") ?? "";
    if (name.length > 256) throw new ReaderError("corrupt", "Workbook sheet name is too long.");
    const path = targets.get(attribute(t.attributes, "r:id") ?? "");
    if (path) sheets.push({ name, hidden: (attribute(t.attributes, "state") ?? "visible") !== "visible", path });
  }
  return sheets;
}

function sharedStrings(xml: string | undefined): string[] {
  if (!xml) return [];
  const strings: string[] = [];
  let current: string | null = null;
  let inText = false;
  let inPhonetic = false;
  for (const t of xmlTokens(xml)) {
    if (t.kind === "open" && t.name === "si") current = "";
    else if (t.kind === "close" && t.name === "si") {
      strings.push(current ?? "");
      current = null;
    } else if (t.kind === "open" && t.name === "rPh") inPhonetic = true;
    else if (t.kind === "close" && t.name === "rPh") inPhonetic = false;
    else if (t.kind === "open" && t.name === "t" && !t.selfClosing) inText = true;
    else if (t.kind === "close" && t.name === "t") inText = false;
    else if (t.kind === "text" && inText && !inPhonetic && current !== null) current += t.text;
  }
  return strings;
}

export const SHEET_NOTES = {
  cells: "Cell values only: macros are not executed, hyperlinks/external data are not followed, and charts/images are not read.",
  formulas: "Formulas were not evaluated. Cached formula results may be stale or missing.",
  full: "Extracted cell or text limit reached; remaining cells were not read.",
} as const;

function cellText(formula: string | undefined, shown: string | null): { text: string; cached?: string | null } {
  if (formula === undefined) return { text: shown ?? "" };
  const cached = shown === null || shown === "" ? "Cached result: unavailable" : "Cached result (not recalculated): " + shown;
  return { text: "Formula (not evaluated): =" + formula + "\n" + cached, cached: shown === "" ? null : shown };
}

// One workbook cell: its shown text, or its formula and cached result, never evaluated.
export function cellBlock(locator: Block["locator"], formula: string | undefined, shown: string | null): Block {
  const { text, cached } = cellText(formula, shown);
  return {
    locator,
    text,
    ...(shown !== null ? { value: shown.slice(0, 64000) } : {}),
    ...(formula !== undefined ? { formula, cached: cached ?? null } : {}),
  };
}

export function readXlsx(bytes: Uint8Array, name: string, format: string): Extraction {
  const parts = openPackage(bytes, (n) => n === "xl/workbook.xml" || n === "[Content_Types].xml" || n === "xl/_rels/workbook.xml.rels" || n === "xl/sharedStrings.xml" || /^xl\/worksheets\/[^/]+\.xml$/.test(n));
  require(parts, "xl/workbook.xml", "[Content_Types].xml");
  const collector = new BlockCollector();
  const strings = sharedStrings(parts.get("xl/sharedStrings.xml"));
  const sheets = sheetsOf(parts.get("xl/workbook.xml") as string, parts.get("xl/_rels/workbook.xml.rels") ?? "");
  if (sheets.length > READER_LIMITS.sheets) collector.note("Only the first " + READER_LIMITS.sheets + " sheets were read.", true);
  let cells = 0;
  let formulas = false;
  const meta: Array<{ name: string; hidden: boolean; range: string | null }> = [];
  for (const sheet of sheets.slice(0, READER_LIMITS.sheets)) {
    const xml = parts.get(sheet.path) ?? "";
    let range: string | null = null;
    let cell: { ref: string; type: string } | null = null;
    let value: string | null = null;
    let formula: string | undefined;
    let into: "v" | "f" | "t" | null = null;
    let rows = 0;
    let stop = false;
    for (const t of xmlTokens(xml)) {
      if (stop) break;
      if (t.kind === "open" && t.name === "dimension") range = attribute(t.attributes, "ref") ?? null;
      else if (t.kind === "open" && t.name === "row" && !t.selfClosing) {
        rows += 1;
        if (rows > READER_LIMITS.sheetRows) {
          collector.note("Sheet " + sheet.name + " exceeds the row limit.", true);
          stop = true;
        }
      } else if (t.kind === "open" && t.name === "c") {
        cell = { ref: attribute(t.attributes, "r") ?? "", type: attribute(t.attributes, "t") ?? "n" };
        value = null;
        formula = undefined;
        if (t.selfClosing) cell = null;
      } else if (t.kind === "open" && (t.name === "v" || t.name === "f" || t.name === "t") && cell && !t.selfClosing) {
        into = t.name as "v" | "f" | "t";
        if (into === "f") formula = "";
        if (into === "t") value = value ?? "";
      } else if (t.kind === "close" && (t.name === "v" || t.name === "f" || t.name === "t")) into = null;
      else if (t.kind === "text" && into && cell) {
        if (into === "f") formula = (formula ?? "") + t.text;
        else value = (value ?? "") + t.text;
      } else if (t.kind === "close" && t.name === "c" && cell) {
        const shown = cell.type === "s" && value !== null ? strings[Number(value)] ?? "" : cell.type === "b" && value !== null ? (value === "1" ? "TRUE" : "FALSE") : value;
        if ((shown !== null && shown !== "") || formula !== undefined) {
          if (cells >= READER_LIMITS.cells) {
            collector.note(SHEET_NOTES.full, true);
            stop = true;
            break;
          }
          cells += 1;
          if (formula !== undefined) formulas = true;
          collector.add(cellBlock({ kind: "cell", sheet: sheet.name, cell: cell.ref, hidden: sheet.hidden }, formula, shown));
        }
        cell = null;
      }
    }
    meta.push({ name: sheet.name, hidden: sheet.hidden, range });
  }
  if (formulas) collector.note(SHEET_NOTES.formulas);
  collector.note(SHEET_NOTES.cells);
  return collector.result(name, format, { sheets: meta, cells, totalSheets: sheets.length });
}

export function readDelimited(rows: string[][], name: string, format: string): Extraction {
  const collector = new BlockCollector();
  const sheet = name.split(/[\\/]/).pop() ?? name;
  let cells = 0;
  outer: for (let r = 0; r < rows.length; r += 1) {
    if (r >= READER_LIMITS.sheetRows) {
      collector.note("Sheet " + sheet + " exceeds the " + READER_LIMITS.sheetRows + " row limit.", true);
      break;
    }
    for (let c = 0; c < rows[r].length; c += 1) {
      const text = rows[r][c];
      if (text === "") continue;
      if (cells >= READER_LIMITS.cells) {
        collector.note(SHEET_NOTES.full, true);
        break outer;
      }
      cells += 1;
      collector.add({ locator: { kind: "cell", sheet, cell: columnName(c) + (r + 1), hidden: false }, text, value: text.slice(0, 64000) });
    }
  }
  collector.note(SHEET_NOTES.cells);
  return collector.result(name, format, { sheets: [{ name: sheet, hidden: false, range: null }], cells, totalSheets: 1 });
}
