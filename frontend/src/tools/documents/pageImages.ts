// Asking the isolated worker to draw some pages of a PDF; its answer is checked before it is shown.
import { defaultWorkerFactory, type WorkerFactory, type WorkerLike } from "./extractDocument";
import { READER_LIMITS, type ExtractionStatus } from "./limits";
import { PAGE_IMAGE_LIMITS, type PageImage } from "./pdfPages";

export type PageImagesResult =
  | { ok: true; pageCount: number; pages: PageImage[] }
  | { ok: false; status: ExtractionStatus; message: string };

const failure = (status: ExtractionStatus, message: string): PageImagesResult => ({ ok: false, status, message });
const INVALID = failure("corrupt", "Document parser returned an invalid response.");

const isCount = (v: unknown, max: number) => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= max;

/** The worker's answer as a result, or the invalid-answer failure for anything not of the agreed shape. */
export function checkPagesAnswer(data: unknown, first: number): PageImagesResult {
  if (!data || typeof data !== "object") return INVALID;
  const d = data as Record<string, unknown>;
  if (d.type === "error") {
    const status = typeof d.status === "string" ? (d.status as ExtractionStatus) : "corrupt";
    return failure(status, typeof d.message === "string" && d.message ? d.message.slice(0, 1000) : "PDF pages could not be drawn.");
  }
  if (d.type !== "pages" || !isCount(d.pageCount, Number.MAX_SAFE_INTEGER) || !Array.isArray(d.pages)) return INVALID;
  if (d.pages.length > PAGE_IMAGE_LIMITS.batch) return INVALID;
  const pages: PageImage[] = [];
  let expected = first;
  for (const raw of d.pages as unknown[]) {
    const p = raw as Partial<PageImage> | null;
    if (!p || p.page !== expected || p.page > (d.pageCount as number) || p.page > READER_LIMITS.pdfPages) return INVALID;
    if (!isCount(p.width, PAGE_IMAGE_LIMITS.width) || !isCount(p.height, PAGE_IMAGE_LIMITS.height) || !p.width || !p.height) return INVALID;
    if (!(p.image instanceof Blob) || p.image.type !== "image/png" || p.image.size > PAGE_IMAGE_LIMITS.imageBytes) return INVALID;
    pages.push({ page: p.page, width: p.width, height: p.height, image: p.image });
    expected += 1;
  }
  return { ok: true, pageCount: d.pageCount as number, pages };
}

/** Draws up to a batch of pages from `first`; each request has a worker of its own and the readers' time limit. */
export async function renderPageImages(
  input: { bytes: ArrayBuffer; first: number; count?: number; width: number; signal?: AbortSignal },
  options: { timeoutMs?: number; workerFactory?: WorkerFactory } = {},
): Promise<PageImagesResult> {
  const { signal } = input;
  if (signal?.aborted) return failure("cancelled", "Document extraction was cancelled.");
  if (input.bytes.byteLength > READER_LIMITS.bytes) return failure("resource_limit", "Document exceeds the 16 MiB reader limit.");
  const first = Math.max(1, Math.floor(input.first));
  let worker: WorkerLike;
  try {
    worker = (options.workerFactory ?? defaultWorkerFactory)();
  } catch {
    return failure("unavailable", "This environment does not provide the isolated document reader.");
  }
  const copy = input.bytes.slice(0);
  const timeout = Math.max(1, Math.min(options.timeoutMs ?? READER_LIMITS.timeoutMs, READER_LIMITS.timeoutMs));
  return new Promise<PageImagesResult>((resolve) => {
    let done = false;
    const settle = (value: PageImagesResult) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      worker.terminate();
      resolve(value);
    };
    const onAbort = () => settle(failure("cancelled", "Document extraction was cancelled."));
    const timer = setTimeout(() => settle(failure("resource_limit", "Document parsing exceeded its time limit.")), timeout);
    signal?.addEventListener("abort", onAbort, { once: true });
    worker.onmessage = (event) => settle(checkPagesAnswer(event.data, first));
    worker.onerror = () => settle(failure("corrupt", "The isolated document parser could not start or complete."));
    worker.onmessageerror = () => settle(failure("corrupt", "Document parser response could not be read."));
    try {
      worker.postMessage({ type: "pages", name: "document.pdf", bytes: copy, first, count: input.count ?? PAGE_IMAGE_LIMITS.batch, width: input.width }, [copy]);
    } catch {
      settle(failure("unavailable", "Document bytes could not be transferred to the isolated parser."));
    }
  });
}
