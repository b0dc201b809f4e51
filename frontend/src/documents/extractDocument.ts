import { formatOf, READER_LIMITS, type Extraction, type ExtractionStatus } from "./limits";

export interface WorkerLike {
  postMessage(message: unknown, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessageerror: ((event: unknown) => void) | null;
}

export type WorkerFactory = () => WorkerLike;

export const defaultWorkerFactory: WorkerFactory = () =>
  new Worker(new URL("./documentWorker.ts", import.meta.url), { type: "module" }) as unknown as WorkerLike;

function outcome(name: string, status: ExtractionStatus, message: string): Extraction {
  return { name, format: formatOf(name), status, blocks: [], limitations: [message], metadata: {} };
}

async function sha256Hex(bytes: Uint8Array<ArrayBuffer>): Promise<string | null> {
  if (!globalThis.crypto?.subtle) return null;
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// Limits are checked here, before a single byte reaches a parser.
export async function extractDocument(
  input: { bytes: unknown; name: string; signal?: AbortSignal },
  options: { timeoutMs?: number; workerFactory?: WorkerFactory } = {},
): Promise<Extraction> {
  const { name, signal } = input;
  if (!(input.bytes instanceof ArrayBuffer) && !ArrayBuffer.isView(input.bytes)) {
    return outcome(name, "corrupt", "Document bytes must be an ArrayBuffer or a typed array.");
  }
  if (signal?.aborted) return outcome(name, "cancelled", "Document extraction was cancelled.");
  const view = input.bytes instanceof ArrayBuffer ? new Uint8Array(input.bytes) : new Uint8Array(input.bytes.buffer, input.bytes.byteOffset, input.bytes.byteLength);
  if (view.byteLength > READER_LIMITS.bytes) return outcome(name, "resource_limit", "Document exceeds the 16 MiB reader limit.");
  const copy = view.slice();
  const fingerprint = await sha256Hex(copy);
  if (!fingerprint) return outcome(name, "unavailable", "This environment cannot fingerprint the document bytes.");
  let worker: WorkerLike;
  try {
    worker = (options.workerFactory ?? defaultWorkerFactory)();
  } catch {
    return outcome(name, "unavailable", "This environment does not provide the isolated document reader.");
  }
  const timeout = Math.max(1, Math.min(options.timeoutMs ?? READER_LIMITS.timeoutMs, READER_LIMITS.timeoutMs));
  const result = await new Promise<Extraction>((resolve) => {
    let done = false;
    const settle = (value: Extraction) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      worker.terminate();
      resolve(value);
    };
    const onAbort = () => settle(outcome(name, "cancelled", "Document extraction was cancelled."));
    const timer = setTimeout(() => settle(outcome(name, "resource_limit", "Document parsing exceeded its time limit.")), timeout);
    signal?.addEventListener("abort", onAbort, { once: true });
    worker.onmessage = (event) => {
      const data = event.data as Partial<Extraction> | null;
      if (!data || typeof data.status !== "string" || !Array.isArray(data.blocks) || !Array.isArray(data.limitations)) {
        settle(outcome(name, "corrupt", "Document parser returned an invalid response."));
        return;
      }
      settle(data as Extraction);
    };
    worker.onerror = () => settle(outcome(name, "corrupt", "The isolated document parser could not start or complete."));
    worker.onmessageerror = () => settle(outcome(name, "corrupt", "Document parser response could not be read."));
    try {
      worker.postMessage({ type: "extract", name, bytes: copy.buffer }, [copy.buffer]);
    } catch {
      settle(outcome(name, "unavailable", "Document bytes could not be transferred to the isolated parser."));
    }
  });
  return { ...result, fingerprint };
}
