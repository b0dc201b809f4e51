// A presentation's slides as boxes, fills and texts, drawn on a canvas of the presentation frame.
import { READER_LIMITS, ReaderError, THUMBNAIL_LIMITS } from "./limits";
import { isCompoundFile, openPackage, refuseCompound } from "./office";
import { attribute, xmlTokens } from "./xml";

export { THUMBNAIL_LIMITS };

export interface SlideShape {
  x: number;
  y: number;
  width: number;
  height: number;
  fill: string | null;
  line: string | null;
  picture: boolean;
  paragraphs: string[];
  /** Font size in points of the first run that names one. */
  size: number | null;
  color: string | null;
  bold: boolean;
  placeholder: string | null;
}

export interface SlideLayout {
  width: number;
  height: number;
  background: string | null;
  shapes: SlideShape[];
}

const SLIDE = /^ppt\/slides\/slide(\d+)\.xml$/;
// the default slide of 10 × 7.5 inches, in EMU
const DEFAULT_SIZE = { width: 9144000, height: 6858000 };
const colour = (v: string | undefined) => (v && /^[0-9A-Fa-f]{6}$/.test(v) ? `#${v.toLowerCase()}` : null);
const int = (v: string | undefined) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

/** The shapes of one slide's XML, in drawing order; shapes without a place of their own get the usual one of their kind. */
export function slideShapes(xml: string, size: { width: number; height: number }): { background: string | null; shapes: SlideShape[] } {
  const shapes: SlideShape[] = [];
  let background: string | null = null;
  let shape: SlideShape | null = null;
  let depth = 0;
  let inSpPr = false;
  let inLn = false;
  let inBg = false;
  let inRun = false;
  let inText = false;
  let paragraph: string | null = null;
  const start = (picture: boolean): SlideShape => ({ x: NaN, y: NaN, width: NaN, height: NaN, fill: null, line: null, picture, paragraphs: [], size: null, color: null, bold: false, placeholder: null });
  for (const t of xmlTokens(xml)) {
    const open = t.kind === "open";
    const close = t.kind === "close";
    if (open && (t.name === "p:sp" || t.name === "p:pic" || t.name === "p:cxnSp") && !shape) {
      shape = start(t.name === "p:pic");
      depth = 0;
      continue;
    }
    if (open && t.name === "p:bg") inBg = true;
    else if (close && t.name === "p:bg") inBg = false;
    if (inBg && open && t.name === "a:srgbClr") background ??= colour(attribute(t.attributes, "val"));
    if (!shape) continue;
    if (open && !t.selfClosing && (t.name === "p:sp" || t.name === "p:pic" || t.name === "p:cxnSp")) depth += 1;
    if (close && (t.name === "p:sp" || t.name === "p:pic" || t.name === "p:cxnSp")) {
      if (depth > 0) {
        depth -= 1;
        continue;
      }
      if (shapes.length < THUMBNAIL_LIMITS.shapes) shapes.push(placed(shape, size));
      shape = null;
      continue;
    }
    if (t.name === "p:spPr") inSpPr = open && !t.selfClosing;
    else if (t.name === "a:ln" && inSpPr) inLn = open && !t.selfClosing;
    else if (open && t.name === "p:ph") shape.placeholder = attribute(t.attributes, "type") ?? "body";
    else if (open && t.name === "a:off" && inSpPr) {
      shape.x = int(attribute(t.attributes, "x")) ?? NaN;
      shape.y = int(attribute(t.attributes, "y")) ?? NaN;
    } else if (open && t.name === "a:ext" && inSpPr) {
      shape.width = int(attribute(t.attributes, "cx")) ?? NaN;
      shape.height = int(attribute(t.attributes, "cy")) ?? NaN;
    } else if (open && t.name === "a:srgbClr") {
      const c = colour(attribute(t.attributes, "val"));
      if (inLn) shape.line ??= c;
      else if (inSpPr) shape.fill ??= c;
      else if (inRun) shape.color ??= c;
    } else if (t.name === "a:rPr" || t.name === "a:endParaRPr") {
      if (open) {
        const sz = int(attribute(t.attributes, "sz"));
        if (sz && shape.size === null && t.name === "a:rPr") shape.size = sz / 100;
        if (attribute(t.attributes, "b") === "1" && t.name === "a:rPr") shape.bold = true;
        inRun = !t.selfClosing;
      } else inRun = false;
    } else if (t.name === "a:p") {
      if (open && t.selfClosing) shape.paragraphs.push("");
      else if (open) paragraph = "";
      else if (paragraph !== null) {
        shape.paragraphs.push(paragraph);
        paragraph = null;
      }
    } else if (t.name === "a:t") inText = open && !t.selfClosing;
    else if (open && t.name === "a:br" && paragraph !== null) paragraph += "\n";
    else if (t.kind === "text" && inText && paragraph !== null) paragraph += t.text;
  }
  return { background, shapes };
}

function placed(s: SlideShape, size: { width: number; height: number }): SlideShape {
  if ([s.x, s.y, s.width, s.height].every(Number.isFinite)) return s;
  // a placeholder placed by its layout: titles at the top, everything else below
  const title = s.placeholder === "title" || s.placeholder === "ctrTitle";
  return {
    ...s,
    x: size.width * 0.06,
    y: title ? size.height * (s.placeholder === "ctrTitle" ? 0.3 : 0.05) : size.height * 0.28,
    width: size.width * 0.88,
    height: title ? size.height * 0.18 : size.height * 0.62,
  };
}

interface SlideParts {
  size: { width: number; height: number };
  /** The slides' XML in slide-number order. */
  slides: string[];
}

/** A PPTX package's slide size and slide parts, read within the readers' limits. */
function openSlides(bytes: Uint8Array): SlideParts {
  if (bytes.byteLength > READER_LIMITS.bytes) throw new ReaderError("resource_limit", "Invalid PPTX size");
  if (isCompoundFile(bytes)) refuseCompound(bytes, "presentation");
  const numbers: number[] = [];
  const parts = openPackage(bytes, (n) => {
    if (n === "ppt/presentation.xml") return true;
    const m = SLIDE.exec(n);
    if (!m) return false;
    numbers.push(Number(m[1]));
    return true;
  });
  if (numbers.length > THUMBNAIL_LIMITS.slides) throw new ReaderError("resource_limit", "Presentation has too many slides.");
  const presentation = parts.get("ppt/presentation.xml");
  if (!presentation) throw new ReaderError("corrupt", "Office package lacks ppt/presentation.xml.");
  let size = DEFAULT_SIZE;
  for (const t of xmlTokens(presentation))
    if (t.kind === "open" && t.name === "p:sldSz") {
      const w = int(attribute(t.attributes, "cx"));
      const h = int(attribute(t.attributes, "cy"));
      if (w && h && w > 0 && h > 0) size = { width: w, height: h };
      break;
    }
  numbers.sort((a, b) => a - b);
  const slides = numbers.flatMap((n) => parts.get(`ppt/slides/slide${n}.xml`) ?? []);
  return { size, slides };
}

function layoutOf(xml: string | undefined, size: { width: number; height: number }): SlideLayout {
  const { background, shapes } = xml ? slideShapes(xml, size) : { background: null, shapes: [] };
  return { ...size, background, shapes };
}

/** The first slide of a PPTX package; a package without slides gives one blank slide. */
export function readFirstSlide(bytes: Uint8Array): SlideLayout {
  const { size, slides } = openSlides(bytes);
  return layoutOf(slides[0], size);
}

/** Every slide of a PPTX package, in order. */
export function readSlides(bytes: Uint8Array): SlideLayout[] {
  const { size, slides } = openSlides(bytes);
  return slides.map((xml) => layoutOf(xml, size));
}

/** The picture's size in pixels: the slide's shape within a square of `side` (the thumbnail's by default). */
export function thumbnailSize(layout: { width: number; height: number }, side: number = THUMBNAIL_LIMITS.side): { width: number; height: number; scale: number } {
  const scale = side / Math.max(layout.width, layout.height);
  return { width: Math.max(1, Math.round(layout.width * scale)), height: Math.max(1, Math.round(layout.height * scale)), scale };
}

interface Context2D {
  fillStyle: string;
  strokeStyle: string;
  lineWidth: number;
  font: string;
  textBaseline: string;
  fillRect(x: number, y: number, w: number, h: number): void;
  strokeRect(x: number, y: number, w: number, h: number): void;
  fillText(text: string, x: number, y: number, maxWidth?: number): void;
  save(): void;
  restore(): void;
  beginPath(): void;
  rect(x: number, y: number, w: number, h: number): void;
  clip(): void;
}

/** Draws the slide within a square of `side`: background, then each shape's fill, outline and text lines, clipped to its box. */
export function drawSlide(layout: SlideLayout, ctx: Context2D, side: number = THUMBNAIL_LIMITS.side): void {
  const { width, height, scale } = thumbnailSize(layout, side);
  ctx.fillStyle = layout.background ?? "#ffffff";
  ctx.fillRect(0, 0, width, height);
  for (const s of layout.shapes) {
    const x = s.x * scale;
    const y = s.y * scale;
    const w = Math.max(1, s.width * scale);
    const h = Math.max(1, s.height * scale);
    if (s.picture) {
      ctx.fillStyle = "#d9dde3";
      ctx.fillRect(x, y, w, h);
    } else if (s.fill) {
      ctx.fillStyle = s.fill;
      ctx.fillRect(x, y, w, h);
    }
    if (s.line) {
      ctx.strokeStyle = s.line;
      ctx.lineWidth = 1;
      ctx.strokeRect(x, y, w, h);
    }
    const lines = s.paragraphs.flatMap((p) => p.split("\n"));
    if (!lines.some((l) => l.trim())) continue;
    const title = s.placeholder === "title" || s.placeholder === "ctrTitle";
    // points to pixels: one point is 12700 EMU
    const px = Math.max(6, ((s.size ?? (title ? 40 : 20)) * 12700 * scale));
    ctx.save();
    ctx.beginPath();
    ctx.rect(x, y, w, h);
    ctx.clip();
    ctx.fillStyle = s.color ?? "#1f2328";
    ctx.font = `${s.bold || title ? "bold " : ""}${px.toFixed(1)}px sans-serif`;
    ctx.textBaseline = "top";
    let at = y + px * 0.2;
    for (const l of lines) {
      if (at > y + h) break;
      if (l.trim()) ctx.fillText(l, x + px * 0.3, at, Math.max(1, w - px * 0.6));
      at += px * 1.2;
    }
    ctx.restore();
  }
}
