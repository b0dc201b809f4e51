export const READER_LIMITS = {
  bytes: 16 * 1024 * 1024,
  expandedBytes: 64 * 1024 * 1024,
  entryBytes: 32 * 1024 * 1024,
  zipEntries: 2048,
  textChars: 1_000_000,
  blockChars: 64_000,
  blocks: 50_000,
  cells: 100_000,
  sheetRows: 10_000,
  sheets: 128,
  pdfPages: 500,
  timeoutMs: 20_000,
} as const;

// a slide thumbnail: drawn within a square of `side` pixels, handed back as a PNG of at most `imageBytes`
export const THUMBNAIL_LIMITS = { side: 640, slides: 500, shapes: 400, imageBytes: 3 * 1024 * 1024 } as const;

export type ExtractionStatus =
  | "ok"
  | "partial"
  | "no_extractable_text"
  | "corrupt"
  | "encrypted"
  | "unsupported_format"
  | "resource_limit"
  | "unavailable"
  | "cancelled"
  | "source_changed";

export type Locator =
  | { kind: "page"; page: number }
  | { kind: "paragraph"; paragraph: number }
  | { kind: "slide" | "notes"; slide: number }
  | { kind: "cell"; sheet: string; cell: string; hidden: boolean }
  | { kind: "line"; line: number };

export interface Block {
  locator: Locator;
  text: string;
  value?: string;
  formula?: string;
  cached?: string | null;
}

export interface Extraction {
  name: string;
  format: string;
  status: ExtractionStatus;
  fingerprint?: string;
  blocks: Block[];
  limitations: string[];
  metadata: Record<string, unknown>;
}

// A failure that ends extraction with its own status; its text becomes the only limitation.
export class ReaderError extends Error {
  constructor(readonly status: ExtractionStatus, message: string) {
    super(message);
  }
}

export function formatOf(name: string): string {
  const last = name.split(/[\\/]/).pop() ?? "";
  const dot = last.lastIndexOf(".");
  return dot >= 0 ? last.slice(dot + 1).toLowerCase() : "";
}
