// The isolated worker: one request, one answer, then the caller terminates it.
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
import { extractBytes } from "./extractBytes";
import { ReaderError } from "./limits";
import { openWith } from "./pdf";
import { renderPdfPages, workerPageDeps } from "./pdfPages";

// The PDF parser gets a worker of its own, so even this worker's thread is not its to block.
const pdfWorker = () => {
  GlobalWorkerOptions.workerPort ??= new Worker(new URL("pdfjs-dist/build/pdf.worker.mjs", import.meta.url), { type: "module" });
};
const openPdf = async (data: Uint8Array) => {
  pdfWorker();
  return openWith(getDocument as never, data);
};

const failure = (error: unknown) => ({
  type: "error",
  status: error instanceof ReaderError ? error.status : "corrupt",
  message: (error instanceof Error ? error.message : String(error)).slice(0, 1000),
});

type Request = { type: string; name: string; bytes: ArrayBuffer; first?: number; count?: number; width?: number };

self.onmessage = async (event: MessageEvent<Request>) => {
  const { type, name, bytes } = event.data ?? {};
  if (!(bytes instanceof ArrayBuffer)) return;
  if (type === "extract") {
    self.postMessage(await extractBytes(new Uint8Array(bytes), String(name ?? ""), { openPdf }));
  } else if (type === "pages") {
    try {
      pdfWorker();
      const result = await renderPdfPages(new Uint8Array(bytes), event.data, workerPageDeps(getDocument as never));
      self.postMessage({ type: "pages", ...result });
    } catch (error) {
      self.postMessage(failure(error));
    }
  }
};
