// The isolated worker: one request, one answer, then the caller terminates it.
import { extractBytes } from "./extractBytes";

self.onmessage = (event: MessageEvent<{ type: string; name: string; bytes: ArrayBuffer }>) => {
  const { type, name, bytes } = event.data ?? {};
  if (type !== "extract" || !(bytes instanceof ArrayBuffer)) return;
  self.postMessage(extractBytes(new Uint8Array(bytes), String(name ?? "")));
};
