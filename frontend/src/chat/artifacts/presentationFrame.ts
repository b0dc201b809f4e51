// Presentations are drawn inside a sandboxed frame (scripts only, an origin of its own): the
// page hands it one end of a message channel and the bytes, and gets back pictures or sizes.
import frameScript from "virtual:presentation-frame";
import { frameHtml, newNonce } from "./frameDocument";

export const FRAME_CONNECT = "velquin-presentation-connect";
export const THUMBNAIL_FRAME_PX = 640;
export const THUMBNAIL_TIMEOUT_MS = 30_000;
export const PPTX_LIMIT_BYTES = 16 * 1024 * 1024;

export type FrameAnswer = Record<string, unknown> & { type: string };

export interface FrameLink {
  frame: HTMLIFrameElement;
  /** Sends one request and waits for the frame's next answer. */
  ask(message: Record<string, unknown>, transfer?: Transferable[]): Promise<FrameAnswer>;
  close(): void;
}

const isAnswer = (v: unknown): v is FrameAnswer => !!v && typeof v === "object" && typeof (v as { type?: unknown }).type === "string";

/**
 * A frame placed in `host` once `prepare` has styled it; resolves when its script has taken the
 * port and said "ready". Once `end` aborts the frame is taken away, ready or not.
 */
export function openPresentationFrame(
  host: HTMLElement,
  prepare: (frame: HTMLIFrameElement) => void,
  end: AbortSignal,
  script: string = frameScript,
): Promise<FrameLink> {
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.title = "Презентация";
  prepare(frame);
  const channel = new MessageChannel();
  let waiting: ((answer: FrameAnswer) => void) | null = null;
  channel.port1.onmessage = (event) => {
    const answer = isAnswer(event.data) ? event.data : { type: "invalid" };
    const w = waiting;
    waiting = null;
    w?.(answer);
  };
  const next = () => new Promise<FrameAnswer>((resolve) => (waiting = resolve));
  const close = () => {
    waiting = null;
    try {
      channel.port1.postMessage({ type: "dispose" });
    } catch {
      // the frame is gone already
    }
    channel.port1.close();
    frame.remove();
  };
  const link: FrameLink = {
    frame,
    ask: (message, transfer = []) => {
      const answer = next();
      channel.port1.postMessage(message, transfer);
      return answer;
    },
    close,
  };
  const ready = next();
  end.addEventListener("abort", close, { once: true });
  frame.addEventListener(
    "load",
    // an opaque origin takes no target but "*"; the port goes to this frame's window alone
    () => {
      try {
        frame.contentWindow?.postMessage({ type: FRAME_CONNECT }, "*", [channel.port2]);
      } catch {
        // no window to connect to: the deadline ends the wait
      }
    },
    { once: true },
  );
  frame.srcdoc = frameHtml(script, newNonce());
  host.append(frame);
  if (end.aborted) close();
  return ready.then((answer) => {
    if (answer.type !== "ready") {
      close();
      throw new Error("Thumbnail unavailable");
    }
    return link;
  });
}

/** Resolves with `work`, or with `late` after `ms`, or with `cancelled` once the signal aborts. */
export function within<T>(work: Promise<T>, ms: number, late: T, cancelled: T, signal?: AbortSignal): Promise<T> {
  return new Promise<T>((resolve) => {
    const timer = setTimeout(() => finish(late), ms);
    const onAbort = () => finish(cancelled);
    function finish(value: T) {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      resolve(value);
    }
    if (signal?.aborted) return finish(cancelled);
    signal?.addEventListener("abort", onAbort, { once: true });
    work.then(finish, () => finish(cancelled));
  });
}

export type ThumbnailAnswer = { ok: true; url: string } | { ok: false; message: string };

const offscreen = (frame: HTMLIFrameElement) => {
  frame.setAttribute("aria-hidden", "true");
  frame.tabIndex = -1;
  frame.style.cssText = `position:fixed;left:-10000px;top:0;width:${THUMBNAIL_FRAME_PX}px;height:${THUMBNAIL_FRAME_PX}px;border:0;pointer-events:none`;
};

/** The first slide as a PNG data URL, drawn off-screen in a frame of its own that is removed afterwards. */
export async function frameThumbnail(
  input: { bytes: ArrayBuffer; signal?: AbortSignal },
  options: { timeoutMs?: number; script?: string } = {},
): Promise<ThumbnailAnswer> {
  if (input.bytes.byteLength === 0 || input.bytes.byteLength > PPTX_LIMIT_BYTES) return { ok: false, message: "Invalid PPTX size" };
  if (input.signal?.aborted || typeof document === "undefined") return { ok: false, message: "Thumbnail unavailable" };
  const end = new AbortController();
  const work = (async (): Promise<ThumbnailAnswer> => {
    const link = await openPresentationFrame(document.body, offscreen, end.signal, options.script);
    const bytes = input.bytes.slice(0);
    const answer = await link.ask({ type: "thumbnail", bytes }, [bytes]);
    if (answer.type === "error") return { ok: false, message: answer.message === "Invalid PPTX size" ? "Invalid PPTX size" : "Thumbnail unavailable" };
    if (answer.type !== "thumbnail" || typeof answer.image !== "string") return { ok: false, message: "Invalid thumbnail" };
    return { ok: true, url: answer.image };
  })();
  const timeoutMs = Math.max(1, Math.min(options.timeoutMs ?? THUMBNAIL_TIMEOUT_MS, THUMBNAIL_TIMEOUT_MS));
  const result = await within(work, timeoutMs, { ok: false, message: "Thumbnail timed out" }, { ok: false, message: "Thumbnail unavailable" }, input.signal);
  end.abort();
  return result;
}
