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

interface Ask<T> {
  message: Record<string, unknown> & { bytes: ArrayBuffer };
  check: (data: unknown) => T;
  fail: (status: ExtractionStatus, message: string) => T;
  timeoutMs: number;
  timeoutText: string;
  signal?: AbortSignal;
  workerFactory?: WorkerFactory;
}

// One request, one answer, then the worker is ended: nothing of one document stays for the next.
function askWorker<T>(a: Ask<T>): Promise<T> {
  let worker: WorkerLike;
  try {
    worker = (a.workerFactory ?? defaultWorkerFactory)();
  } catch {
    return Promise.resolve(a.fail("unavailable", "This environment does not provide the isolated document reader."));
  }
  return new Promise<T>((resolve) => {
    let done = false;
    const settle = (value: T) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      a.signal?.removeEventListener("abort", onAbort);
      worker.terminate();
      resolve(value);
    };
    const onAbort = () => settle(a.fail("cancelled", "Document extraction was cancelled."));
    const timer = setTimeout(() => settle(a.fail("resource_limit", a.timeoutText)), a.timeoutMs);
    a.signal?.addEventListener("abort", onAbort, { once: true });
    worker.onmessage = (event) => settle(a.check(event.data));
    worker.onerror = () => settle(a.fail("corrupt", "The isolated document parser could not start or complete."));
    worker.onmessageerror = () => settle(a.fail("corrupt", "Document parser response could not be read."));
    try {
      worker.postMessage(a.message, [a.message.bytes]);
    } catch {
      settle(a.fail("unavailable", "Document bytes could not be transferred to the isolated parser."));
    }
  });
}

/** Draws up to a batch of pages from `first`; each request has a worker of its own and the readers' time limit. */
export async function renderPageImages(
  input: { bytes: ArrayBuffer; first: number; count?: number; width: number; signal?: AbortSignal },
  options: { timeoutMs?: number; workerFactory?: WorkerFactory } = {},
): Promise<PageImagesResult> {
  if (input.signal?.aborted) return failure("cancelled", "Document extraction was cancelled.");
  if (input.bytes.byteLength > READER_LIMITS.bytes) return failure("resource_limit", "Document exceeds the 16 MiB reader limit.");
  const first = Math.max(1, Math.floor(input.first));
  return askWorker({
    message: { type: "pages", name: "document.pdf", bytes: input.bytes.slice(0), first, count: input.count ?? PAGE_IMAGE_LIMITS.batch, width: input.width },
    check: (data) => checkPagesAnswer(data, first),
    fail: failure,
    timeoutMs: Math.max(1, Math.min(options.timeoutMs ?? READER_LIMITS.timeoutMs, READER_LIMITS.timeoutMs)),
    timeoutText: "Document parsing exceeded its time limit.",
    signal: input.signal,
    workerFactory: options.workerFactory,
  });
}
