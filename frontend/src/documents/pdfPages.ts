// PDF pages drawn as images inside the isolated worker, within the readers' limits.
import { READER_LIMITS, ReaderError } from "./limits";
import { PDF_OPTIONS } from "./pdf";

export const PAGE_IMAGE_LIMITS = {
  /** Pages drawn by one request; the viewer asks for the next ones as the user reads on. */
  batch: 6,
  /** Widest image drawn, in pixels. */
  width: 1600,
  /** Tallest image drawn: canvases have a size limit of their own. */
  height: 8192,
  /** Largest picture of one page, in pixels: a very tall page is drawn smaller rather than huge. */
  pixels: 1600 * 2400,
  /** Largest encoded image handed back. */
  imageBytes: 8 * 1024 * 1024,
} as const;

export interface PageImage {
  page: number;
  width: number;
  height: number;
  image: Blob;
}

export interface PageImages {
  pageCount: number;
  pages: PageImage[];
}

export interface PageRequest {
  first: number;
  count: number;
  width: number;
}

/** The pages one request draws: from `first`, at most a batch, never past the readers' page limit. */
export function pageWindow(request: Partial<PageRequest>, pageCount: number): number[] {
  const last = Math.min(pageCount, READER_LIMITS.pdfPages);
  const first = Math.max(1, Math.floor(Number(request.first) || 1));
  const count = Math.max(1, Math.min(PAGE_IMAGE_LIMITS.batch, Math.floor(Number(request.count) || PAGE_IMAGE_LIMITS.batch)));
  const pages: number[] = [];
  for (let n = first; n <= last && pages.length < count; n += 1) pages.push(n);
  return pages;
}

/** The scale that draws a page of this size (in PDF points) at the asked width, within the pixel limits. */
export function pageScale(pointsWidth: number, pointsHeight: number, width: number): number {
  if (!(pointsWidth > 0) || !(pointsHeight > 0)) throw new ReaderError("corrupt", "PDF page has no size.");
  const target = Math.max(64, Math.min(PAGE_IMAGE_LIMITS.width, Math.floor(Number(width) || 800)));
  let scale = target / pointsWidth;
  const pixels = pointsWidth * scale * pointsHeight * scale;
  if (pixels > PAGE_IMAGE_LIMITS.pixels) scale *= Math.sqrt(PAGE_IMAGE_LIMITS.pixels / pixels);
  return Math.min(scale, PAGE_IMAGE_LIMITS.height / pointsHeight);
}

interface Viewport {
  width: number;
  height: number;
}

interface RenderPage {
  getViewport(o: { scale: number }): Viewport;
  render(o: { canvasContext: unknown; canvas: unknown; viewport: Viewport }): { promise: Promise<void> };
  cleanup?(): void;
}

interface RenderDocument {
  numPages: number;
  getPage(n: number): Promise<RenderPage>;
  destroy(): Promise<void>;
}

export interface Surface {
  context: unknown;
  canvas: unknown;
  /** The drawn picture as PNG. */
  encode(): Promise<Blob>;
  release(): void;
}

export interface PageDeps {
  open(data: Uint8Array): Promise<RenderDocument>;
  surface(width: number, height: number): Surface;
}

export async function renderPdfPages(bytes: Uint8Array, request: Partial<PageRequest>, deps: PageDeps): Promise<PageImages> {
  const header = "%PDF-";
  for (let i = 0; i < header.length; i += 1) if (bytes[i] !== header.charCodeAt(i)) throw new ReaderError("corrupt", "File does not have a PDF header.");
  if (bytes.byteLength > READER_LIMITS.bytes) throw new ReaderError("resource_limit", "Document exceeds the 16 MiB reader limit.");
  const doc = await deps.open(bytes);
  try {
    const pages: PageImage[] = [];
    for (const n of pageWindow(request, doc.numPages)) {
      const page = await doc.getPage(n);
      const base = page.getViewport({ scale: 1 });
      const viewport = page.getViewport({ scale: pageScale(base.width, base.height, Number(request.width)) });
      const width = Math.max(1, Math.floor(viewport.width));
      const height = Math.max(1, Math.floor(viewport.height));
      const surface = deps.surface(width, height);
      try {
        await page.render({ canvasContext: surface.context, canvas: surface.canvas, viewport }).promise;
        const image = await surface.encode();
        if (image.size > PAGE_IMAGE_LIMITS.imageBytes) throw new ReaderError("resource_limit", "PDF page image is too large.");
        pages.push({ page: n, width, height, image });
      } finally {
        surface.release();
        page.cleanup?.();
      }
    }
    return { pageCount: doc.numPages, pages };
  } finally {
    await doc.destroy();
  }
}

// Drawing surfaces for the PDF library inside a worker, where there is no document to make canvases.
class OffscreenCanvasFactory {
  create(width: number, height: number) {
    if (width <= 0 || height <= 0) throw new Error("Invalid canvas size");
    const canvas = new OffscreenCanvas(width, height);
    return { canvas, context: canvas.getContext("2d", { willReadFrequently: true }) };
  }
  reset(entry: { canvas: OffscreenCanvas | null }, width: number, height: number) {
    if (!entry.canvas) throw new Error("Canvas is not specified");
    entry.canvas.width = width;
    entry.canvas.height = height;
  }
  destroy(entry: { canvas: OffscreenCanvas | null; context: unknown }) {
    if (entry.canvas) entry.canvas.width = entry.canvas.height = 0;
    entry.canvas = null;
    entry.context = null;
  }
  getNoAlphaContext(canvas: OffscreenCanvas) {
    return canvas.getContext("2d", { alpha: false, willReadFrequently: true });
  }
}

// Colour filters need a page to hold them; pages are drawn without them.
class NoFilterFactory {
  addFilter() { return "none"; }
  addHCMFilter() { return "none"; }
  addAlphaFilter() { return "none"; }
  addLuminosityFilter() { return "none"; }
  addKnockoutFilter() { return "none"; }
  addHighlightHCMFilter() { return "none"; }
  addSelectionHCMFilter() { return "none"; }
  addSelectionFilter() { return "none"; }
  createSelectionStyle() { return null; }
  destroy() {}
}

type GetDocument = (options: Record<string, unknown>) => { promise: Promise<RenderDocument>; destroy(): Promise<void> };

/** The worker's dependencies: the PDF library with offscreen canvases and no filters. */
export function workerPageDeps(getDocument: GetDocument): PageDeps {
  return {
    async open(data) {
      const task = getDocument({ data, ...PDF_OPTIONS, CanvasFactory: OffscreenCanvasFactory, FilterFactory: NoFilterFactory, isOffscreenCanvasSupported: true, disableWorkerRendering: true });
      const doc = await task.promise;
      return { numPages: doc.numPages, getPage: (n) => doc.getPage(n), destroy: () => task.destroy() };
    },
    surface(width, height) {
      let canvas: OffscreenCanvas | null = new OffscreenCanvas(width, height);
      const context = canvas.getContext("2d");
      if (!context) throw new ReaderError("unavailable", "This environment cannot draw PDF pages.");
      return {
        canvas,
        context,
        encode: () => (canvas ? canvas.convertToBlob({ type: "image/png" }) : Promise.reject(new Error("released"))),
        release: () => {
          if (canvas) canvas.width = canvas.height = 0;
          canvas = null;
        },
      };
    },
  };
}
