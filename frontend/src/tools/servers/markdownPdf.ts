// Markdown as an A4 PDF: headings, paragraphs with bold, italic, code and links, lists, quotes,
// code blocks, rules and simple tables, set in fonts that cover Cyrillic. Raw HTML stays text.
import markdownIt, { type Token } from "markdown-it";
import { PDFDocument, rgb, type PDFFont, type PDFPage, type RGB } from "pdf-lib";
import fontkit from "@pdf-lib/fontkit";

export interface PdfFonts {
  regular: Uint8Array;
  bold: Uint8Array;
  italic: Uint8Array;
  mono: Uint8Array;
}

export const MAX_PAGES = 300;
export class PdfTooLong extends Error {}

const PAGE = { width: 595.28, height: 841.89 };
const MARGIN = 56;
const BODY = 11;
const HEADINGS = [20, 16, 14, 12.5, 11.5, 11];
const CODE = 9.5;
const INDENT = 18;
const BLACK = rgb(0.1, 0.1, 0.1);
const GREY = rgb(0.4, 0.4, 0.4);
const LINK = rgb(0.1, 0.3, 0.7);
const SHADE = rgb(0.95, 0.95, 0.95);
const RULE = rgb(0.75, 0.75, 0.75);

interface Run {
  text: string;
  font: PDFFont;
  color: RGB;
  underline?: boolean;
  shade?: boolean;
}

interface Style {
  bold: boolean;
  italic: boolean;
  link: boolean;
}

class Writer {
  page!: PDFPage;
  y = 0;
  pages = 0;

  constructor(readonly doc: PDFDocument, readonly fonts: Record<keyof PdfFonts, PDFFont>) {
    this.newPage();
  }

  newPage(): void {
    if (this.pages >= MAX_PAGES) throw new PdfTooLong();
    this.page = this.doc.addPage([PAGE.width, PAGE.height]);
    this.pages += 1;
    this.y = PAGE.height - MARGIN;
  }

  // Room for a line of this height, or a new page.
  room(height: number): void {
    if (this.y - height < MARGIN) this.newPage();
  }

  gap(points: number): void {
    this.y -= points;
    if (this.y < MARGIN) this.newPage();
  }

  // Lays the runs out in lines between left and right and draws them; answers the lines drawn.
  // A table cell (`inCell`) stays on its row's page.
  flow(runs: Run[], size: number, left: number, right: number, lineHeight = size * 1.45, inCell = false): number {
    const lines = wrap(runs, size, right - left);
    for (const line of lines) {
      if (!inCell) this.room(lineHeight);
      this.y -= lineHeight;
      let x = left;
      for (const piece of line) {
        const width = piece.font.widthOfTextAtSize(piece.text, size);
        if (piece.shade) this.page.drawRectangle({ x: x - 1, y: this.y - size * 0.25, width: width + 2, height: size * 1.2, color: SHADE });
        this.page.drawText(piece.text, { x, y: this.y, size, font: piece.font, color: piece.color });
        if (piece.underline) this.page.drawLine({ start: { x, y: this.y - 1.5 }, end: { x: x + width, y: this.y - 1.5 }, thickness: 0.5, color: piece.color });
        x += width;
      }
    }
    return lines.length;
  }
}

// Words keep their trailing spaces so that a line is the concatenation of its pieces; a word wider
// than the line is cut by characters.
function wrap(runs: Run[], size: number, width: number): Run[][] {
  const lines: Run[][] = [[]];
  let used = 0;
  // spaces that a wrap would put at a line's start are dropped; those after a line break stay
  let wrapped = false;
  const push = (piece: Run, w: number) => {
    const line = lines[lines.length - 1];
    const last = line[line.length - 1];
    if (last && last.font === piece.font && last.color === piece.color && last.underline === piece.underline && last.shade === piece.shade) last.text += piece.text;
    else line.push({ ...piece });
    used += w;
  };
  const breakLine = (byWrap = true) => {
    const line = lines[lines.length - 1];
    const last = line[line.length - 1];
    if (last && byWrap) last.text = last.text.replace(/ +$/, "");
    lines.push([]);
    used = 0;
    wrapped = byWrap;
  };
  for (const run of runs) {
    const parts = run.text.split(/(\n)/);
    for (const part of parts) {
      if (part === "\n") {
        breakLine(false);
        continue;
      }
      for (const word of part.match(/[^ ]+ *| +/g) ?? []) {
        const w = run.font.widthOfTextAtSize(word, size);
        const bare = run.font.widthOfTextAtSize(word.trimEnd(), size);
        if (used + bare <= width || (used === 0 && bare <= width)) {
          if (used === 0 && word.trim() === "" && wrapped) continue;
          push({ ...run, text: word }, w);
          continue;
        }
        if (used > 0) breakLine();
        if (bare <= width) {
          push({ ...run, text: word }, w);
          continue;
        }
        let chunk = "";
        for (const ch of Array.from(word)) {
          if (chunk && run.font.widthOfTextAtSize(chunk + ch, size) > width) {
            push({ ...run, text: chunk }, run.font.widthOfTextAtSize(chunk, size));
            breakLine();
            chunk = "";
          }
          chunk += ch;
        }
        if (chunk) push({ ...run, text: chunk }, run.font.widthOfTextAtSize(chunk, size));
      }
    }
  }
  if (lines.length > 1 && lines[lines.length - 1].length === 0) lines.pop();
  return lines;
}

// Characters the fonts cannot show are replaced rather than drawn as nothing.
function printable(text: string, font: PDFFont): string {
  const set = font.getCharacterSet();
  let out = "";
  for (const ch of Array.from(text.replace(/\t/g, "    ").replace(/\r/g, ""))) {
    const code = ch.codePointAt(0) as number;
    out += ch === "\n" || set.includes(code) ? ch : "?";
  }
  return out;
}

function inlineRuns(tokens: Token[] | null, fonts: Record<keyof PdfFonts, PDFFont>, base: Partial<Style> = {}): Run[] {
  const style: Style = { bold: false, italic: false, link: false, ...base };
  const runs: Run[] = [];
  const add = (text: string, code = false) => {
    const font = code ? fonts.mono : style.bold ? fonts.bold : style.italic ? fonts.italic : fonts.regular;
    runs.push({ text: printable(text, font), font, color: style.link ? LINK : BLACK, underline: style.link, shade: code });
  };
  for (const t of tokens ?? []) {
    switch (t.type) {
      case "text":
        add(t.content);
        break;
      case "code_inline":
        add(t.content, true);
        break;
      case "softbreak":
        add(" ");
        break;
      case "hardbreak":
        add("\n");
        break;
      case "strong_open":
        style.bold = true;
        break;
      case "strong_close":
        style.bold = base.bold ?? false;
        break;
      case "em_open":
        style.italic = true;
        break;
      case "em_close":
        style.italic = false;
        break;
      case "link_open":
        style.link = true;
        break;
      case "link_close":
        style.link = false;
        break;
      case "image":
        add("[" + (t.content || "изображение") + "]");
        break;
      case "html_inline":
        add(t.content);
        break;
      default:
        if (t.content) add(t.content);
    }
  }
  return runs;
}

interface ListState {
  ordered: boolean;
  next: number;
}

function drawTable(w: Writer, tokens: Token[], start: number, left: number, right: number): number {
  const rows: Array<{ header: boolean; cells: Token[][] }> = [];
  let i = start + 1;
  let header = false;
  for (; i < tokens.length && tokens[i].type !== "table_close"; i += 1) {
    const t = tokens[i];
    if (t.type === "thead_open") header = true;
    else if (t.type === "thead_close") header = false;
    else if (t.type === "tr_open") rows.push({ header, cells: [] });
    else if (t.type === "inline") rows[rows.length - 1]?.cells.push(t.children ?? []);
  }
  const columns = Math.max(1, ...rows.map((r) => r.cells.length));
  const width = (right - left) / columns;
  const size = BODY - 1;
  for (const row of rows) {
    const top = w.y;
    const heights = row.cells.map((cell) => wrap(inlineRuns(cell, w.fonts, { bold: row.header }), size, width - 8).length);
    const height = Math.max(1, ...heights) * size * 1.4 + 6;
    if (top - height < MARGIN) w.newPage();
    const y0 = w.y;
    row.cells.forEach((cell, k) => {
      w.y = y0 - 2;
      w.flow(inlineRuns(cell, w.fonts, { bold: row.header }), size, left + k * width + 4, left + (k + 1) * width - 4, size * 1.4, true);
    });
    w.y = y0 - height;
    for (let k = 0; k <= columns; k += 1) w.page.drawLine({ start: { x: left + k * width, y: y0 }, end: { x: left + k * width, y: w.y }, thickness: 0.5, color: RULE });
    w.page.drawLine({ start: { x: left, y: y0 }, end: { x: right, y: y0 }, thickness: 0.5, color: RULE });
    w.page.drawLine({ start: { x: left, y: w.y }, end: { x: right, y: w.y }, thickness: 0.5, color: RULE });
  }
  w.gap(8);
  return i;
}

function drawCode(w: Writer, text: string, left: number, right: number): void {
  const lineHeight = CODE * 1.4;
  const runs: Run[] = [{ text: printable(text.replace(/\n$/, ""), w.fonts.mono), font: w.fonts.mono, color: BLACK }];
  for (const line of wrap(runs, CODE, right - left - 12)) {
    w.room(lineHeight);
    w.page.drawRectangle({ x: left, y: w.y - lineHeight, width: right - left, height: lineHeight, color: SHADE });
    w.y -= lineHeight;
    let x = left + 6;
    for (const piece of line) {
      w.page.drawText(piece.text, { x, y: w.y + CODE * 0.35, size: CODE, font: piece.font, color: piece.color });
      x += piece.font.widthOfTextAtSize(piece.text, CODE);
    }
  }
  w.gap(8);
}

/** The PDF of a Markdown text and its number of pages; PdfTooLong past the page limit. */
export async function markdownPdf(markdown: string, fonts: PdfFonts, title?: string): Promise<{ bytes: Uint8Array; pages: number }> {
  const doc = await PDFDocument.create();
  doc.registerFontkit(fontkit);
  const embedded = {
    regular: await doc.embedFont(fonts.regular, { subset: true }),
    bold: await doc.embedFont(fonts.bold, { subset: true }),
    italic: await doc.embedFont(fonts.italic, { subset: true }),
    mono: await doc.embedFont(fonts.mono, { subset: true }),
  };
  if (title) doc.setTitle(title);
  doc.setCreator("Velquin Desktop");
  const w = new Writer(doc, embedded);
  const tokens = markdownIt({ html: false, linkify: false }).parse(markdown, {});
  const lists: ListState[] = [];
  let quote = 0;
  const left = () => MARGIN + INDENT * (lists.length + quote);
  const right = PAGE.width - MARGIN;
  let pendingMarker: string | null = null;
  for (let i = 0; i < tokens.length; i += 1) {
    const t = tokens[i];
    switch (t.type) {
      case "heading_open": {
        const level = Number(t.tag.slice(1)) || 1;
        const size = HEADINGS[level - 1] ?? BODY;
        w.gap(level <= 2 ? 10 : 6);
        w.room(size * 3);
        w.flow(inlineRuns(tokens[i + 1]?.children ?? null, embedded, { bold: true }), size, left(), right, size * 1.3);
        w.gap(4);
        i += 2;
        break;
      }
      case "paragraph_open": {
        const runs = inlineRuns(tokens[i + 1]?.children ?? null, embedded);
        if (pendingMarker !== null) {
          const marker = pendingMarker;
          pendingMarker = null;
          w.room(BODY * 1.45);
          const y = w.y - BODY * 1.45;
          w.page.drawText(marker, { x: left() - INDENT + 2, y, size: BODY, font: embedded.regular, color: BLACK });
        }
        w.flow(runs, BODY, left(), right);
        if (quote > 0) w.page.drawLine({ start: { x: MARGIN + INDENT * (lists.length + quote) - 10, y: w.y + BODY * 1.45 }, end: { x: MARGIN + INDENT * (lists.length + quote) - 10, y: w.y - 2 }, thickness: 2, color: RULE });
        if (!t.hidden) w.gap(6);
        i += 2;
        break;
      }
      case "bullet_list_open":
      case "ordered_list_open":
        lists.push({ ordered: t.type === "ordered_list_open", next: Number(t.attrGet("start") ?? 1) || 1 });
        break;
      case "bullet_list_close":
      case "ordered_list_close":
        lists.pop();
        if (lists.length === 0) w.gap(4);
        break;
      case "list_item_open": {
        const list = lists[lists.length - 1];
        pendingMarker = list?.ordered ? String(list.next++) + "." : "•";
        break;
      }
      case "list_item_close":
        pendingMarker = null;
        break;
      case "blockquote_open":
        quote += 1;
        break;
      case "blockquote_close":
        quote -= 1;
        break;
      case "fence":
      case "code_block":
        pendingMarker = null;
        drawCode(w, t.content, left(), right);
        break;
      case "hr":
        w.gap(6);
        w.page.drawLine({ start: { x: left(), y: w.y }, end: { x: right, y: w.y }, thickness: 0.75, color: RULE });
        w.gap(10);
        break;
      case "table_open":
        i = drawTable(w, tokens, i, left(), right);
        break;
      case "html_block":
        w.flow([{ text: printable(t.content, embedded.mono), font: embedded.mono, color: GREY }], CODE, left(), right);
        w.gap(6);
        break;
      default:
        break;
    }
  }
  return { bytes: await doc.save(), pages: doc.getPageCount() };
}
