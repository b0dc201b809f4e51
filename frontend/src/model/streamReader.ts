// Incremental readers for streamed model answers: server-sent events and newline-delimited JSON.
import { abortError, protocolError } from "./errors";
import { WaitStop } from "./waitStop";

export const MAX_PACKET = 1_048_576;
const AFTER_FINISH_READ_MS = 1000;

export interface ReadOptions {
  signal?: AbortSignal | null;
  /** True once a chunk carried a finish reason: later reads get a short deadline. */
  finished?: () => boolean;
  /** That deadline; a second unless a test shortens it. */
  afterFinishMs?: number;
}

export type Packet = Record<string, unknown>;

const tooLarge = () => protocolError("invalid_stream", "Слишком большой пакет ответа.");
const broken = () => protocolError("invalid_stream", "Провайдер вернул повреждённый пакет ответа. Инструменты не выполнены.");

function parsePacket(text: string): Packet {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw broken();
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw broken();
  return value as Packet;
}

type ReadResult = ReadableStreamReadResult<Uint8Array> | "late";

/** Lines of a UTF-8 body ("\n"-split, a trailing "\r" dropped); the last unterminated piece comes last. */
export async function* readLines(body: ReadableStream<Uint8Array>, opts: ReadOptions = {}): AsyncGenerator<string> {
  const { signal, finished, afterFinishMs = AFTER_FINISH_READ_MS } = opts;
  if (signal?.aborted) {
    await body.cancel().catch(() => {});
    throw abortError(signal);
  }
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8", { fatal: true });
  let rest = "";
  let ended = false;
  const stop = new WaitStop();
  const onAbort = () => stop.stop(abortError(signal));
  signal?.addEventListener("abort", onAbort, { once: true });
  const cleanup = () => signal?.removeEventListener("abort", onAbort);
  try {
    for (;;) {
      const read: Promise<ReadResult> = reader.read();
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = finished?.() ? new Promise<"late">((r) => (timer = setTimeout(() => r("late"), afterFinishMs))) : null;
      let result: ReadResult;
      try {
        result = await stop.wait(late ? Promise.race([read, late]) : read);
      } finally {
        if (timer) clearTimeout(timer);
      }
      if (result === "late") break;
      if (result.done) {
        ended = true;
        break;
      }
      let text: string;
      try {
        text = decoder.decode(result.value, { stream: true });
      } catch {
        throw broken();
      }
      const pieces = (rest + text).split("\n");
      rest = pieces.pop() ?? "";
      if (rest.length > MAX_PACKET) throw tooLarge();
      for (const line of pieces) {
        if (line.length > MAX_PACKET) throw tooLarge();
        yield line.endsWith("\r") ? line.slice(0, -1) : line;
        if (signal?.aborted) throw abortError(signal);
      }
    }
    try {
      rest += decoder.decode();
    } catch {
      throw broken();
    }
    if (rest.length > MAX_PACKET) throw tooLarge();
    if (rest) yield rest.endsWith("\r") ? rest.slice(0, -1) : rest;
  } catch (e) {
    if (signal?.aborted) throw abortError(signal);
    throw e;
  } finally {
    cleanup();
    // a reader that stops early (abort, error, late data, a consumer done) frees the connection
    if (!ended) await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

/** The JSON packets of an event stream; "[DONE]" ends it. */
export async function* readSse(body: ReadableStream<Uint8Array>, opts: ReadOptions = {}): AsyncGenerator<Packet> {
  let data: string[] = [];
  let size = 0;
  const take = (): string | null => {
    if (!data.length) return null;
    const joined = data.join("\n");
    data = [];
    size = 0;
    return joined;
  };
  const lines = readLines(body, opts);
  try {
    for await (const line of lines) {
      if (line === "") {
        const event = take();
        if (event == null) continue;
        if (event === "[DONE]") return;
        yield parsePacket(event);
        continue;
      }
      if (!line.startsWith("data:")) continue;
      const value = line.charCodeAt(5) === 32 ? line.slice(6) : line.slice(5);
      size += value.length + (data.length ? 1 : 0);
      if (size > MAX_PACKET) throw tooLarge();
      data.push(value);
    }
    const event = take();
    if (event != null && event !== "[DONE]") yield parsePacket(event);
  } finally {
    await lines.return(undefined);
  }
}

/** One JSON object per non-blank line; a line with `done` true is the last. */
export async function* readNdjson(body: ReadableStream<Uint8Array>, opts: ReadOptions = {}): AsyncGenerator<Packet> {
  const lines = readLines(body, opts);
  try {
    for await (const line of lines) {
      if (!line.trim()) continue;
      const packet = parsePacket(line);
      yield packet;
      if (packet.done === true) return;
    }
  } finally {
    await lines.return(undefined);
  }
}
