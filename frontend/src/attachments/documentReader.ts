// An attached document is read the way a mail attachment is: by the isolated reader, within its
// limits; the composer keeps the first characters and blocks, a card preview and, for a sheet,
// the cells a card can show.
import type { Block, Extraction } from "../documents/limits";
import { readExtractedDocument } from "../documents/readDocument";

export interface SheetPreview {
  sheet: string;
  rows: string[][];
}

/** What a document reader gives back for one file. */
export interface DocumentReading {
  status: string;
  blocks: { locator: unknown; text: string }[];
  limitations: string[];
  truncated: boolean;
  nextOffset?: number;
  fingerprint: string;
  preview?: string;
  sheet?: SheetPreview;
}

export type DocumentReader = (bytes: ArrayBuffer, name: string, limits: { chars: number; blocks: number }) => Promise<DocumentReading>;

export type Extract = (input: { bytes: Uint8Array; name: string; signal?: AbortSignal }) => Promise<Extraction>;

const PREVIEW_CHARS = 600;
const SHEET_ROWS = 12;
const SHEET_COLUMNS = 6;

export function documentReader(extract: Extract, signal?: AbortSignal): DocumentReader {
  return async (buffer, name, limits) => {
    const extraction = await extract({ bytes: new Uint8Array(buffer), name, signal });
    const page = readExtractedDocument(extraction, { limit: limits.blocks, maxChars: limits.chars });
    const preview = page.blocks.map((b) => b.text).join("\n").slice(0, PREVIEW_CHARS).trim();
    const sheet = sheetPreview(extraction);
    return {
      status: page.status,
      blocks: page.blocks.map((b) => ({ locator: b.locator, text: b.text })),
      limitations: page.limitations,
      truncated: page.truncated,
      ...(page.nextOffset !== null ? { nextOffset: page.nextOffset } : {}),
      fingerprint: page.fingerprint ?? "",
      ...(preview ? { preview } : {}),
      ...(sheet ? { sheet } : {}),
    };
  };
}

function cellPlace(ref: string): { row: number; column: number } | null {
  const m = /^([A-Z]{1,3})(\d{1,7})$/.exec(ref);
  if (!m) return null;
  let column = 0;
  for (const ch of m[1]) column = column * 26 + (ch.charCodeAt(0) - 64);
  return { row: Number(m[2]) - 1, column: column - 1 };
}

function firstVisibleSheet(extraction: Extraction): string | null {
  const listed = extraction.metadata?.sheets;
  if (Array.isArray(listed)) {
    const visible = listed.find((s) => s && typeof s.name === "string" && s.hidden !== true);
    if (visible) return visible.name as string;
  }
  const cell = extraction.blocks.find((b) => b.locator.kind === "cell" && !b.locator.hidden);
  return cell && cell.locator.kind === "cell" ? cell.locator.sheet : null;
}

const shownCell = (b: Block) => b.value ?? b.cached ?? (b.formula !== undefined ? "=" + b.formula : b.text);

/** Cells A1..F12 of the first visible sheet, or null for a document without cells. */
export function sheetPreview(extraction: Extraction): SheetPreview | null {
  if (extraction.status !== "ok" && extraction.status !== "partial") return null;
  const sheet = firstVisibleSheet(extraction);
  if (sheet === null) return null;
  const rows: string[][] = [];
  for (const b of extraction.blocks) {
    if (b.locator.kind !== "cell" || b.locator.sheet !== sheet) continue;
    const at = cellPlace(b.locator.cell);
    if (!at || at.row >= SHEET_ROWS || at.column >= SHEET_COLUMNS) continue;
    while (rows.length <= at.row) rows.push(Array(SHEET_COLUMNS).fill(""));
    rows[at.row][at.column] = shownCell(b).slice(0, 100);
  }
  return { sheet, rows };
}
