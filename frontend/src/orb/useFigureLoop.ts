// Where the figure's frames are drawn: in a worker when the canvas can be handed over to one, so
// the page's thread does none of them while an answer streams; else on the page. A worker that
// cannot start or fails gives way to the page, on a new canvas: a handed-over one stays the worker's.
import { useEffect, useRef, useState, type RefObject } from "react";
import { FigureLoop, type FigureInput } from "./figureLoop";
import type { FromFigureWorker, ToFigureWorker } from "./figureWorker";

export interface FigureDrawer {
  update(input: FigureInput): void;
}

type Pointer = RefObject<{ x: number; y: number; at: number } | null>;

const canHandOver = (el: HTMLCanvasElement) => typeof Worker === "function" && typeof el.transferControlToOffscreen === "function";

export const figureWorker = { create: () => new Worker(new URL("./figureWorker.ts", import.meta.url), { type: "module" }) };

function onPage(el: HTMLCanvasElement, pointer: Pointer, presence: RefObject<number>, gone: (spot: string) => void): FigureLoop | null {
  const ctx = el.getContext?.("2d");
  if (!ctx) return null;
  return new FigureLoop(ctx, el, {
    now: () => performance.now(),
    frame: (fn) => requestAnimationFrame(fn),
    cancelFrame: (id) => cancelAnimationFrame(id),
    hidden: () => document.hidden,
    pointerAt: () => pointer.current?.at ?? null,
    pointerOffset: () => {
      const box = el.getBoundingClientRect();
      const p = pointer.current;
      return p ? [p.x - box.left, p.y - box.top] : [0, 0];
    },
    presence: (p) => void (presence.current = p),
    gone,
  });
}

function inWorker(el: HTMLCanvasElement, pointer: Pointer, presence: RefObject<number>, gone: (spot: string) => void, failed: () => void) {
  const offscreen = el.transferControlToOffscreen();
  const worker = figureWorker.create();
  const send = (m: ToFigureWorker, transfer: Transferable[] = []) => worker.postMessage(m, transfer);
  send({ canvas: offscreen }, [offscreen]);
  const giveWay = () => {
    worker.terminate();
    failed();
  };
  worker.onmessage = (e: MessageEvent<FromFigureWorker>) => {
    if ("presence" in e.data) presence.current = e.data.presence;
    else if ("gone" in e.data) gone(e.data.gone);
    else giveWay();
  };
  worker.onerror = giveWay;
  // the pointer is measured against the canvas once a frame at most, and only while it moves
  let measuring = 0;
  const moved = () => {
    measuring ||= requestAnimationFrame(() => {
      measuring = 0;
      const p = pointer.current;
      if (!p) return;
      const box = el.getBoundingClientRect();
      send({ pointer: { x: p.x - box.left, y: p.y - box.top, at: p.at } });
    });
  };
  const visibility = () => send({ hidden: document.hidden });
  window.addEventListener("pointermove", moved);
  document.addEventListener("visibilitychange", visibility);
  visibility();
  return {
    update: ({ sceneStart, ...input }: FigureInput) => send({ input: { ...input, sceneStartEpoch: performance.timeOrigin + sceneStart } }),
    stop: () => {
      window.removeEventListener("pointermove", moved);
      document.removeEventListener("visibilitychange", visibility);
      cancelAnimationFrame(measuring);
      worker.terminate();
    },
  };
}

/**
 * The drawer of the figure's canvas, and whether it draws on the page (the canvas's key: a new
 * canvas when the worker gave way). The drawer gets the latest input as soon as it exists.
 */
export function useFigureLoop(
  canvas: RefObject<HTMLCanvasElement | null>,
  pointer: Pointer,
  presence: RefObject<number>,
  input: RefObject<FigureInput | null>,
  gone: (spot: string) => void,
): { drawer: RefObject<FigureDrawer | null>; page: boolean } {
  const drawer = useRef<FigureDrawer | null>(null);
  const [page, setPage] = useState(false);
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    let loop: (FigureDrawer & { stop(): void }) | null = null;
    if (!page && canHandOver(el)) {
      try {
        loop = inWorker(el, pointer, presence, gone, () => {
          drawer.current = null;
          setPage(true);
        });
      } catch {
        setPage(true);
        return;
      }
    } else loop = onPage(el, pointer, presence, gone);
    if (!loop) return;
    drawer.current = loop;
    if (input.current) loop.update(input.current);
    return () => {
      loop.stop();
      drawer.current = null;
    };
  }, [page, canvas, pointer, presence, input, gone]);
  return { drawer, page };
}
