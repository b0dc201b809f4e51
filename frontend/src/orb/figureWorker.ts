// The figure's frames drawn off the page's thread: the page hands over its canvas once, then sends
// what to draw, where the pointer is and whether the page is hidden; this answers the figure's
// presence when it crosses zero, that it faded out on its way to a new spot, or that it cannot draw.
import { FigureLoop, type FigureInput } from "./figureLoop";

export type ToFigureWorker =
  | { canvas: OffscreenCanvas }
  | { input: Omit<FigureInput, "sceneStart"> & { sceneStartEpoch: number } }
  | { pointer: { x: number; y: number; at: number } }
  | { hidden: boolean };

export type FromFigureWorker = { presence: number } | { gone: string } | { failed: true };

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToFigureWorker>) => void) | null;
  postMessage(message: FromFigureWorker): void;
  requestAnimationFrame?: (fn: () => void) => number;
  cancelAnimationFrame?: (id: number) => void;
};

let loop: FigureLoop | null = null;
let pointer: { x: number; y: number; at: number } | null = null;
let hidden = false;
let shownBefore = false;

const frame = (fn: () => void) => (scope.requestAnimationFrame ? scope.requestAnimationFrame(fn) : (setTimeout(fn, 16) as unknown as number));
const cancelFrame = (id: number) => (scope.cancelAnimationFrame ? scope.cancelAnimationFrame(id) : clearTimeout(id));

scope.onmessage = (e) => {
  const m = e.data;
  if ("canvas" in m) {
    // a browser that hands canvases over without drawing on them in a worker: the page draws
    const ctx = m.canvas.getContext("2d");
    if (!ctx) return scope.postMessage({ failed: true });
    loop = new FigureLoop(ctx, m.canvas, {
      now: () => performance.now(),
      frame,
      cancelFrame,
      hidden: () => hidden,
      pointerAt: () => pointer?.at ?? null,
      pointerOffset: () => (pointer ? [pointer.x, pointer.y] : [0, 0]),
      presence: (p) => {
        if (p > 0 === shownBefore) return;
        shownBefore = p > 0;
        scope.postMessage({ presence: p });
      },
      gone: (spot) => scope.postMessage({ gone: spot }),
    });
  } else if ("input" in m) {
    const { sceneStartEpoch, ...input } = m.input;
    loop?.update({ ...input, sceneStart: sceneStartEpoch - performance.timeOrigin });
  } else if ("pointer" in m) pointer = m.pointer;
  else if ("hidden" in m) hidden = m.hidden;
};
