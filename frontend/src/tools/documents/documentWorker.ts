// The isolated worker: one request, one answer, then the caller terminates it.
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
import { extractBytes } from "./extractBytes";
import { openWith } from "./pdf";

// The PDF parser gets a worker of its own, so even this worker's thread is not its to block.
const openPdf = async (data: Uint8Array) => {
  GlobalWorkerOptions.workerPort ??= new Worker(new URL("pdfjs-dist/build/pdf.worker.mjs", import.meta.url), { type: "module" });
  return openWith(getDocument as never, data);
};

self.onmessage = async (event: MessageEvent<{ type: string; name: string; bytes: ArrayBuffer }>) => {
  const { type, name, bytes } = event.data ?? {};
  if (type !== "extract" || !(bytes instanceof ArrayBuffer)) return;
  self.postMessage(await extractBytes(new Uint8Array(bytes), String(name ?? ""), { openPdf }));
};
