import { BlockCollector } from "./blocks";
import { READER_LIMITS, ReaderError, type Extraction } from "./limits";

interface TextItem {
  str?: string;
  hasEOL?: boolean;
}

export interface PdfDocument {
  numPages: number;
  getPage(n: number): Promise<{ getTextContent(): Promise<{ items: TextItem[] }>; cleanup?(): void }>;
  destroy(): Promise<void>;
}

// The PDF library, loaded by the worker with its own parsing worker; tests load it in-process.
export type OpenPdf = (data: Uint8Array) => Promise<PdfDocument>;

export const PDF_OPTIONS = {
  isEvalSupported: false,
  enableXFA: false,
  disableFontFace: true,
  useWorkerFetch: false,
  useWasm: false,
  stopAtErrors: true,
} as const;

type GetDocument = (options: Record<string, unknown>) => { promise: Promise<{ numPages: number; getPage: PdfDocument["getPage"] }>; destroy(): Promise<void> };

export async function openWith(getDocument: GetDocument, data: Uint8Array): Promise<PdfDocument> {
  const task = getDocument({ data, ...PDF_OPTIONS });
  const doc = await task.promise;
  return { numPages: doc.numPages, getPage: (n) => doc.getPage(n), destroy: () => task.destroy() };
}

export async function readPdf(bytes: Uint8Array, name: string, open: OpenPdf): Promise<Extraction> {
  const header = "%PDF-";
  for (let i = 0; i < header.length; i += 1) if (bytes[i] !== header.charCodeAt(i)) throw new ReaderError("corrupt", "File does not have a PDF header.");
  const doc = await open(bytes);
  try {
    const collector = new BlockCollector();
    const pages = doc.numPages;
    const processed = Math.min(pages, READER_LIMITS.pdfPages);
    if (pages > processed) collector.note("Only the first " + processed + " of " + pages + " PDF pages were read.", true);
    let empty = 0;
    for (let n = 1; n <= processed && !collector.full; n += 1) {
      const page = await doc.getPage(n);
      const { items } = await page.getTextContent();
      const text = items.map((item) => (item.str ?? "") + (item.hasEOL ? "\n" : " ")).join("").trim();
      page.cleanup?.();
      if (text === "") empty += 1;
      else collector.add({ locator: { kind: "page", page: n }, text });
    }
    collector.note("PDF text order and table layout may differ from the visual page; images are not read and OCR is not performed.");
    if (empty > 0) {
      collector.note(empty + " processed PDF page(s) have no extractable text and may contain scans or images.");
      if (collector.blocks.length > 0) collector.note("Some PDF pages have no extractable text.", true);
    }
    return collector.result(name, "pdf", { pages, processedPages: processed, emptyPages: empty });
  } finally {
    await doc.destroy();
  }
}
