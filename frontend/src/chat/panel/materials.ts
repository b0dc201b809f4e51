// What the notes, note, drawings and board tabs show of the account's local records.
import type { TabKind } from "../../layout/layout";
import { UNTITLED } from "../../records/listing";

export type StoredRecord = Record<string, unknown>;

export const MATERIAL_GONE = "Материал удалён или недоступен в этом аккаунте.";

export interface MaterialItem {
  id: string;
  title: string;
  /** No title of its own: `title` is the interface's placeholder, shown in the interface's language. */
  untitled?: boolean;
  updatedAt: number | null;
}

function timeOf(value: unknown): number | null {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value) {
    const t = Date.parse(value);
    return Number.isNaN(t) ? null : t;
  }
  return null;
}

/** A note or board that still exists for the user: not waiting to be purged or deleted remotely. */
export function exists(kind: "note" | "board", r: StoredRecord): boolean {
  return kind === "note" ? r.purge !== true : r.deleted !== true;
}

/** What the lists offer: existing records outside the trash. */
export function isListed(kind: "note" | "board", r: StoredRecord): boolean {
  return exists(kind, r) && r.trashed !== true;
}

/** The list of one store, newest first, with the records a user no longer has left out. */
export function materialList(kind: "note" | "board", records: StoredRecord[]): MaterialItem[] {
  return records
    .filter((r) => typeof r.id === "string" && r.id !== "" && isListed(kind, r))
    .map((r) => ({
      id: r.id as string,
      title: typeof r.title === "string" && r.title.trim() ? r.title.trim() : UNTITLED,
      untitled: !(typeof r.title === "string" && r.title.trim()),
      updatedAt: timeOf(r.updatedAt) ?? timeOf(r.createdAt),
    }))
    .sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0) || a.title.localeCompare(b.title));
}

export function filterMaterials(items: MaterialItem[], query: string): MaterialItem[] {
  const q = query.trim().toLocaleLowerCase();
  return q ? items.filter((i) => i.title.toLocaleLowerCase().includes(q)) : items;
}

const BLOCK_TAGS = new Set(["P", "DIV", "LI", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE", "PRE", "TR"]);

/**
 * A note's HTML as lines of plain text. The parser's document is inert: nothing in it runs or loads,
 * and only its text comes out.
 */
export function noteText(html: unknown, parse: (html: string) => Document = (h) => new DOMParser().parseFromString(h, "text/html")): string {
  if (typeof html !== "string" || !html) return "";
  if (!/[<&]/.test(html)) return html.trim();
  const doc = parse(html);
  const out: string[] = [];
  let line = "";
  const flush = () => {
    const t = line.replace(/[ \t\u00a0]+/g, " ").trim();
    out.push(t);
    line = "";
  };
  const walk = (node: Node) => {
    if (node.nodeType === 3) {
      line += node.textContent ?? "";
      return;
    }
    if (node.nodeType !== 1) return;
    const tag = (node as Element).tagName;
    if (tag === "SCRIPT" || tag === "STYLE" || tag === "TEMPLATE") return;
    if (tag === "BR" || tag === "HR") return flush();
    const block = BLOCK_TAGS.has(tag);
    if (block && line.trim()) flush();
    if (tag === "LI") line += "• ";
    node.childNodes.forEach(walk);
    if (block && line.trim()) flush();
  };
  if (doc.body) walk(doc.body);
  if (line.trim()) flush();
  return out.join("\n").replace(/\n{3,}/g, "\n\n").trim();
}

export interface BoardShape {
  type: string;
  x: number;
  y: number;
  width: number;
  height: number;
  arrow: boolean;
  text: string;
}

export interface BoardPreview {
  figures: number;
  arrows: number;
  shapes: BoardShape[];
  texts: string[];
  /** The box around every shape, for the preview's view box; null on an empty board. */
  box: { x: number; y: number; width: number; height: number } | null;
}

// the preview draws outlines only; a huge board is cut rather than made slow
export const BOARD_PREVIEW_SHAPES = 2000;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The figures and arrows of a board's elements, for the count line and an outline preview. */
export function boardPreview(elements: unknown): BoardPreview {
  const shapes: BoardShape[] = [];
  const texts: string[] = [];
  let figures = 0;
  let arrows = 0;
  for (const raw of Array.isArray(elements) ? elements : []) {
    if (!raw || typeof raw !== "object") continue;
    const e = raw as Record<string, unknown>;
    if (e.isDeleted === true) continue;
    const type = typeof e.type === "string" ? e.type : "";
    const arrow = type === "arrow" || type === "line";
    if (arrow) arrows += 1;
    else figures += 1;
    const text = typeof e.text === "string" ? e.text.trim() : "";
    if (text) texts.push(text);
    const x = num(e.x);
    const y = num(e.y);
    if (x === null || y === null || shapes.length >= BOARD_PREVIEW_SHAPES) continue;
    const width = num(e.width) ?? 0;
    const height = num(e.height) ?? 0;
    // a shape drawn leftwards or upwards has a negative size
    shapes.push({ type, x: Math.min(x, x + width), y: Math.min(y, y + height), width: Math.abs(width), height: Math.abs(height), arrow, text });
  }
  let box: BoardPreview["box"] = null;
  if (shapes.length) {
    const left = Math.min(...shapes.map((s) => s.x));
    const top = Math.min(...shapes.map((s) => s.y));
    const right = Math.max(...shapes.map((s) => s.x + s.width));
    const bottom = Math.max(...shapes.map((s) => s.y + s.height));
    box = { x: left, y: top, width: Math.max(1, right - left), height: Math.max(1, bottom - top) };
  }
  return { figures, arrows, shapes, texts, box };
}

export function boardCounts(p: BoardPreview): string {
  return `${p.figures} фигур и ${p.arrows} стрелок`;
}

/** The tab a list entry opens, and what it is deduplicated by. */
export function materialTab(kind: "note" | "board", item: MaterialItem): { kind: TabKind; params: { noteId?: string; boardId?: string; title: string } } {
  return kind === "note"
    ? { kind: "note", params: { noteId: item.id, title: item.title } }
    : { kind: "board", params: { boardId: item.id, title: item.title } };
}

export type MaterialRead = { phase: "ready"; record: StoredRecord } | { phase: "gone" } | { phase: "error"; message: string };

/** What reading one note or board came to: a missing or removed record is gone, not a failure. */
export function readOutcome(kind: "note" | "board", record: StoredRecord | null): MaterialRead {
  if (!record || !exists(kind, record)) return { phase: "gone" };
  return { phase: "ready", record };
}
