// The script of the presentation frame. The frame has no bridge, no network and an origin of its
// own; it draws the slides of the bytes sent over the port it was handed and answers with a
// picture or with the height it drew.
import { THUMBNAIL_LIMITS } from "./limits";
import { drawSlide, readFirstSlide, readSlides, thumbnailSize, type SlideLayout } from "./slideThumbnail";

const CONNECT = "velquin-presentation-connect";
const GAP_PX = 16;

type Request = { type?: unknown; bytes?: unknown; width?: unknown };

function canvasFor(layout: SlideLayout, side: number): HTMLCanvasElement {
  const { width, height } = thumbnailSize(layout, side);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("Thumbnail unavailable");
  drawSlide(layout, context as never, side);
  return canvas;
}

function thumbnail(bytes: Uint8Array): string {
  return canvasFor(readFirstSlide(bytes), THUMBNAIL_LIMITS.side).toDataURL("image/png");
}

// Slides one under another, each as wide as the frame. Their places are laid out at once, so the
// height is known; each is then drawn in a task of its own, so a long deck never holds the thread,
// and kept as a picture, not as a canvas per slide.
function slides(bytes: Uint8Array, width: number, gone: () => boolean): { count: number; height: number } {
  const layouts = readSlides(bytes);
  document.body.replaceChildren();
  const places = layouts.map((layout) => {
    // a slide taller than wide still gets the frame's width
    const side = Math.round(width * Math.max(1, layout.height / layout.width));
    const { width: w, height: h } = thumbnailSize(layout, side);
    const img = document.createElement("img");
    img.width = w;
    img.height = h;
    img.alt = "";
    img.style.cssText = `display:block;width:100%;height:auto;margin:0 0 ${GAP_PX}px;background:#fff;box-shadow:0 0 0 1px #d0d4da`;
    document.body.append(img);
    return { layout, side, img };
  });
  void (async () => {
    for (const { layout, side, img } of places) {
      if (gone()) return;
      img.src = canvasFor(layout, side).toDataURL("image/png");
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  })().catch(() => undefined);
  return { count: layouts.length, height: Math.ceil(document.documentElement.scrollHeight) };
}

let disposed = false;

function answer(port: MessagePort, request: Request): void {
  if (request.type === "dispose") {
    disposed = true;
    document.body.replaceChildren();
    port.close();
    return;
  }
  if (!(request.bytes instanceof ArrayBuffer)) return;
  const bytes = new Uint8Array(request.bytes);
  try {
    if (request.type === "thumbnail") port.postMessage({ type: "thumbnail", image: thumbnail(bytes) });
    else if (request.type === "slides") {
      const width = typeof request.width === "number" && request.width > 0 ? Math.min(request.width, 4096) : 960;
      port.postMessage({ type: "slides", ...slides(bytes, width, () => disposed) });
    }
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    port.postMessage({ type: "error", message: message.slice(0, 1000) });
  }
}

let connected = false;
addEventListener("message", (event: MessageEvent) => {
  // one port, handed over once, by the page that holds this frame
  if (connected || event.source !== window.parent || (event.data as Request)?.type !== CONNECT || !event.ports[0]) return;
  connected = true;
  const port = event.ports[0];
  port.onmessage = (message) => answer(port, (message.data ?? {}) as Request);
  port.postMessage({ type: "ready" });
});
