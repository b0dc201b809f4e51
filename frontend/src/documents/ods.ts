// OpenDocument spreadsheets: the cells of content.xml, read row by row. Repeated rows and columns
// are counted, never expanded, so a sheet that claims a million empty rows costs nothing.
import { BlockCollector } from "./blocks";
import { columnName } from "./text";
import { READER_LIMITS, ReaderError, type Extraction } from "./limits";
import { cellBlock, openPackage, SHEET_NOTES } from "./office";
import { attribute, xmlTokens } from "./xml";

// a repeated cell with content is written out at most this often; a sheet that repeats one value wider is cut
const MAX_REPEAT = 256;

const count = (attributes: string, name: string) => {
  const n = Number(attribute(attributes, name) ?? "1");
  return Number.isInteger(n) && n > 0 ? n : 1;
};

// "of:=SUM([.A1:.A3])" is shown as "SUM([.A1:.A3])", the way the sheet's own editor writes it after "=".
const formulaOf = (raw: string | undefined) => (raw === undefined ? undefined : raw.replace(/^[a-z]+:/i, "").replace(/^=/, ""));

// Table styles that hide their sheet, from the automatic styles.
function hiddenStyles(xml: string): Set<string> {
  const hidden = new Set<string>();
  let style: string | null = null;
  for (const t of xmlTokens(xml)) {
    if (t.kind === "open" && t.name === "style:style") style = attribute(t.attributes, "style:family") === "table" ? (attribute(t.attributes, "style:name") ?? null) : null;
    else if (t.kind === "close" && t.name === "style:style") style = null;
    else if (t.kind === "open" && t.name === "style:table-properties" && style && attribute(t.attributes, "table:display") === "false") hidden.add(style);
    if (t.kind === "close" && t.name === "office:automatic-styles") break;
  }
  return hidden;
}

interface Cell {
  repeat: number;
  formula?: string;
  value?: string;
  text: string | null;
}

export function readOds(bytes: Uint8Array, name: string, format: string): Extraction {
  const parts = openPackage(bytes, (n) => n === "content.xml");
  const xml = parts.get("content.xml");
  if (xml === undefined) throw new ReaderError("corrupt", "Office package lacks content.xml.");
  const hidden = hiddenStyles(xml);
  const collector = new BlockCollector();
  const sheets: Array<{ name: string; hidden: boolean; range: string | null }> = [];
  let totalSheets = 0;
  let cells = 0;
  let formulas = false;
  let stop = false;
  let sheet: { name: string; hidden: boolean; row: number; col: number; rowRepeat: number; lastRow: number; lastCol: number; full: boolean } | null = null;
  let cell: Cell | null = null;
  let paragraph = 0;
  // a cell's comment is not its value
  let annotation = 0;

  const emit = (c: Cell) => {
    if (!sheet || sheet.full || stop) return;
    const shown = c.text ?? c.value ?? null;
    const has = (shown !== null && shown !== "") || c.formula !== undefined;
    if (has) {
      if (sheet.row >= READER_LIMITS.sheetRows) {
        collector.note("Sheet " + sheet.name + " exceeds the " + READER_LIMITS.sheetRows + " row limit.", true);
        sheet.full = true;
        return;
      }
      for (let i = 0; i < Math.min(c.repeat, MAX_REPEAT); i += 1) {
        if (cells >= READER_LIMITS.cells) {
          collector.note(SHEET_NOTES.full, true);
          stop = true;
          return;
        }
        cells += 1;
        if (c.formula !== undefined) formulas = true;
        collector.add(cellBlock({ kind: "cell", sheet: sheet.name, cell: columnName(sheet.col + i) + (sheet.row + 1), hidden: sheet.hidden }, c.formula, shown));
      }
      sheet.lastRow = Math.max(sheet.lastRow, sheet.row + 1);
      sheet.lastCol = Math.max(sheet.lastCol, sheet.col + Math.min(c.repeat, MAX_REPEAT));
    }
    sheet.col += c.repeat;
  };

  for (const t of xmlTokens(xml)) {
    if (stop) break;
    if (t.kind === "open" && t.name === "table:table") {
      totalSheets += 1;
      const sheetName = attribute(t.attributes, "table:name") ?? "";
      if (sheetName.length > 256) throw new ReaderError("corrupt", "Workbook sheet name is too long.");
      if (totalSheets > READER_LIMITS.sheets) {
        collector.note("Only the first " + READER_LIMITS.sheets + " sheets were read.", true);
        sheet = null;
        continue;
      }
      sheet = { name: sheetName, hidden: hidden.has(attribute(t.attributes, "table:style-name") ?? ""), row: 0, col: 0, rowRepeat: 1, lastRow: 0, lastCol: 0, full: false };
    } else if (t.kind === "close" && t.name === "table:table" && sheet) {
      sheets.push({ name: sheet.name, hidden: sheet.hidden, range: sheet.lastRow ? "A1:" + columnName(Math.max(0, sheet.lastCol - 1)) + sheet.lastRow : null });
      sheet = null;
    } else if (!sheet) continue;
    else if (t.kind === "open" && t.name === "table:table-row") {
      sheet.col = 0;
      sheet.rowRepeat = count(t.attributes, "table:number-rows-repeated");
      if (t.selfClosing) sheet.row += sheet.rowRepeat;
    } else if (t.kind === "close" && t.name === "table:table-row") sheet.row += sheet.rowRepeat;
    else if (t.kind === "open" && (t.name === "table:table-cell" || t.name === "table:covered-table-cell")) {
      const c: Cell = {
        repeat: count(t.attributes, "table:number-columns-repeated"),
        formula: formulaOf(attribute(t.attributes, "table:formula")),
        value: attribute(t.attributes, "office:value") ?? attribute(t.attributes, "office:date-value") ?? attribute(t.attributes, "office:time-value") ?? attribute(t.attributes, "office:boolean-value") ?? attribute(t.attributes, "office:string-value"),
        text: null,
      };
      paragraph = 0;
      if (t.selfClosing) emit(c);
      else cell = c;
    } else if (t.kind === "close" && (t.name === "table:table-cell" || t.name === "table:covered-table-cell") && cell) {
      emit(cell);
      cell = null;
    } else if (cell && t.name === "office:annotation" && !t.selfClosing) annotation += t.kind === "open" ? 1 : -1;
    else if (annotation > 0) continue;
    else if (cell && t.kind === "open" && t.name === "text:p") {
      if (paragraph > 0) cell.text = (cell.text ?? "") + "\n";
      paragraph += 1;
      cell.text ??= "";
    } else if (cell && t.kind === "open" && t.name === "text:s") cell.text = (cell.text ?? "") + " ".repeat(Math.min(count(t.attributes, "text:c"), 1000));
    else if (cell && t.kind === "open" && t.name === "text:tab") cell.text = (cell.text ?? "") + "\t";
    else if (cell && t.kind === "open" && t.name === "text:line-break") cell.text = (cell.text ?? "") + "\n";
    else if (cell && t.kind === "text" && paragraph > 0) cell.text = (cell.text ?? "") + t.text;
  }
  if (formulas) collector.note(SHEET_NOTES.formulas);
  collector.note(SHEET_NOTES.cells);
  return collector.result(name, format, { sheets, cells, totalSheets });
}
