// What the PDF, Word, sheet and presentation viewers show, made from the document reader's
// located blocks; the reader (isolated, size-limited) is the only code that parses the file.
import type { extractDocument } from "../../tools/tools";

type Extraction = Awaited<ReturnType<typeof extractDocument>>;
type Block = Extraction["blocks"][number];

export type DocumentView =
  | { kind: "pdf"; pages: Array<{ page: number; text: string }>; pageCount: number; partial: boolean }
  | { kind: "docx"; paragraphs: string[]; partial: boolean }
  | { kind: "sheet"; sheets: SheetView[]; partial: boolean }
  | { kind: "slides"; slides: Array<{ slide: number; text: string; notes: string }>; partial: boolean };

export interface SheetView {
  name: string;
  hidden: boolean;
  /** Row-major grid from A1; blank cells are empty strings. */
  rows: string[][];
  clipped: boolean;
}

// the page stays quick with a huge workbook; the download button has the rest
export const SHEET_VIEW_LIMITS = { rows: 500, columns: 60 } as const;

export class DocumentViewError extends Error {}

/** "B12" → column 1, row 11 (both from zero); null for anything else. */
export function cellPosition(ref: string): { row: number; column: number } | null {
  const m = /^([A-Z]{1,3})([1-9]\d{0,6})$/.exec(ref);
  if (!m) return null;
  let column = 0;
  for (const ch of m[1]) column = column * 26 + (ch.charCodeAt(0) - 64);
  return { row: Number(m[2]) - 1, column: column - 1 };
}

function shownCell(b: Block): string {
  if (b.value !== undefined && b.value !== null) return b.value;
  if (b.formula !== undefined) return "=" + b.formula;
  return b.text;
}

function sheetsOf(extraction: Extraction): SheetView[] {
  const order: string[] = [];
  const hidden = new Map<string, boolean>();
  const declared = extraction.metadata.sheets;
  if (Array.isArray(declared))
    for (const s of declared as Array<{ name?: unknown; hidden?: unknown }>)
      if (typeof s?.name === "string" && !hidden.has(s.name)) {
        order.push(s.name);
        hidden.set(s.name, s.hidden === true);
      }
  const grids = new Map<string, { rows: string[][]; clipped: boolean }>();
  const grid = (name: string) => {
    let g = grids.get(name);
    if (!g) {
      g = { rows: [], clipped: false };
      grids.set(name, g);
      if (!hidden.has(name)) {
        order.push(name);
        hidden.set(name, false);
      }
    }
    return g;
  };
  for (const b of extraction.blocks) {
    if (b.locator.kind !== "cell") continue;
    const g = grid(b.locator.sheet);
    const at = cellPosition(b.locator.cell);
    if (!at) continue;
    if (at.row >= SHEET_VIEW_LIMITS.rows || at.column >= SHEET_VIEW_LIMITS.columns) {
      g.clipped = true;
      continue;
    }
    while (g.rows.length <= at.row) g.rows.push([]);
    const row = g.rows[at.row];
    while (row.length <= at.column) row.push("");
    row[at.column] = shownCell(b);
  }
  return order.map((name) => {
    const g = grids.get(name) ?? { rows: [], clipped: false };
    const width = g.rows.reduce((w, r) => Math.max(w, r.length), 0);
    return { name, hidden: hidden.get(name) === true, rows: g.rows.map((r) => (r.length < width ? [...r, ...Array(width - r.length).fill("")] : r)), clipped: g.clipped };
  });
}

/**
 * The view of one read document. A reader failure becomes an error with the reader's own text;
 * a document without any text is an empty view, not a failure.
 */
export function documentView(viewerId: "pdf" | "docx" | "office" | "presentation", extraction: Extraction): DocumentView {
  const { status } = extraction;
  if (status !== "ok" && status !== "partial" && status !== "no_extractable_text")
    throw new DocumentViewError(extraction.limitations[0] || status);
  const partial = status === "partial";
  const blocks = extraction.blocks;
  switch (viewerId) {
    case "pdf": {
      const pages = blocks.flatMap((b) => (b.locator.kind === "page" ? [{ page: b.locator.page, text: b.text }] : []));
      const count = typeof extraction.metadata.pages === "number" ? extraction.metadata.pages : pages.length;
      return { kind: "pdf", pages, pageCount: count, partial };
    }
    case "docx":
      return { kind: "docx", paragraphs: blocks.filter((b) => b.locator.kind === "paragraph").map((b) => b.text), partial };
    case "office": {
      const sheets = sheetsOf(extraction);
      return { kind: "sheet", sheets, partial: partial || sheets.some((s) => s.clipped) };
    }
    case "presentation": {
      const slides = new Map<number, { slide: number; text: string; notes: string }>();
      const at = (n: number) => {
        let s = slides.get(n);
        if (!s) slides.set(n, (s = { slide: n, text: "", notes: "" }));
        return s;
      };
      for (const b of blocks) {
        if (b.locator.kind === "slide") at(b.locator.slide).text = b.text;
        else if (b.locator.kind === "notes") at(b.locator.slide).notes = b.text;
      }
      const count = typeof extraction.metadata.slides === "number" ? extraction.metadata.slides : 0;
      for (let n = 1; n <= Math.min(count, 500); n++) at(n);
      return { kind: "slides", slides: [...slides.values()].sort((a, b) => a.slide - b.slide), partial };
    }
  }
}

export type CardPreview = { kind: "cells"; rows: string[][] } | { kind: "text"; text: string } | null;

/** What a document card shows of its file: the first sheet's top-left 12 × 6 cells, or the first text. */
export function cardPreview(viewerId: "pdf" | "docx" | "office" | "presentation", extraction: Extraction): CardPreview {
  let view: DocumentView;
  try {
    view = documentView(viewerId, extraction);
  } catch {
    return null;
  }
  if (view.kind === "sheet") {
    const first = view.sheets.find((s) => !s.hidden) ?? view.sheets[0];
    const rows = (first?.rows ?? []).slice(0, 12).map((r) => r.slice(0, 6));
    return rows.some((r) => r.some((c) => c !== "")) ? { kind: "cells", rows } : null;
  }
  const text = view.kind === "pdf" ? view.pages[0]?.text : view.kind === "docx" ? view.paragraphs.slice(0, 3).join("\n") : view.slides[0]?.text;
  return text ? { kind: "text", text: text.slice(0, 280) } : null;
}
