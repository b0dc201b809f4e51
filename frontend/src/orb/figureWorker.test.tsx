import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { OrbFigure } from "./OrbFigure";
import { figureWorker } from "./useFigureLoop";
import type { ToFigureWorker } from "./figureWorker";
import type { OrbScene } from "./sceneRules";

const scene = (key: string): OrbScene =>
  ({ key, visible: true, expression: "focused", cloud: "loose", entrance: "center", exit: "periphery", working: true, caption: "", captionKind: "status", interactive: false, essential: false }) as OrbScene;

class FakeWorker {
  sent: ToFigureWorker[] = [];
  terminated = false;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  postMessage(m: ToFigureWorker) {
    this.sent.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  inputs = () => this.sent.flatMap((m) => ("input" in m ? [m.input] : []));
}

let workers: FakeWorker[] = [];
let frames: Array<() => void> = [];
let root: Root | null = null;
let container: HTMLElement | null = null;
const painted: string[] = [];

beforeEach(() => {
  workers = [];
  frames = [];
  painted.length = 0;
  vi.spyOn(figureWorker, "create").mockImplementation(() => {
    const w = new FakeWorker();
    workers.push(w);
    return w as unknown as Worker;
  });
  // a canvas handed over once stays handed over, as in the browser
  const handed = new WeakSet<HTMLCanvasElement>();
  Object.defineProperty(HTMLCanvasElement.prototype, "transferControlToOffscreen", {
    configurable: true,
    value(this: HTMLCanvasElement) {
      if (handed.has(this)) throw new Error("InvalidStateError");
      handed.add(this);
      return { width: 0, height: 0 };
    },
  });
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    if (handed.has(this)) throw new Error("InvalidStateError");
    const ctx = { setTransform() {}, clearRect() {}, fillRect: () => painted.push("cell") } as Record<string, unknown>;
    return ctx as never;
  });
  vi.stubGlobal("Worker", FakeWorker);
  vi.stubGlobal("requestAnimationFrame", (fn: () => void) => frames.push(fn));
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  vi.stubGlobal("matchMedia", () => ({ matches: false }));
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  delete (HTMLCanvasElement.prototype as { transferControlToOffscreen?: unknown }).transferControlToOffscreen;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("the figure drawn in a worker", () => {
  it("hands its canvas over once, sends each scene and the moving pointer, and draws nothing on the page", async () => {
    await act(async () => root!.render(<OrbFigure scene={scene("op1-run")} placement="inline" />));
    expect(workers).toHaveLength(1);
    const [worker] = workers;
    expect(worker.sent.filter((m) => "canvas" in m)).toHaveLength(1);
    expect(worker.inputs().map((i) => i.scene?.key)).toEqual(["op1-run"]);
    await act(async () => root!.render(<OrbFigure scene={scene("op1-work")} placement="inline" />));
    expect(worker.inputs().map((i) => i.scene?.key)).toEqual(["op1-run", "op1-work"]);
    // the scene's start goes on the common clock, so the worker's own clock can read it
    expect(Math.abs(worker.inputs()[1].sceneStartEpoch - Date.now())).toBeLessThan(5000);

    const canvas = container!.querySelector("canvas")!;
    canvas.getBoundingClientRect = () => ({ left: 100, top: 50 }) as DOMRect;
    act(() => {
      window.dispatchEvent(new PointerEvent("pointermove", { clientX: 130, clientY: 90 }));
      window.dispatchEvent(new PointerEvent("pointermove", { clientX: 140, clientY: 95 }));
    });
    act(() => frames.splice(0).forEach((f) => f()));
    expect(worker.sent.flatMap((m) => ("pointer" in m ? [[m.pointer.x, m.pointer.y]] : []))).toEqual([[40, 45]]);
    expect(painted).toEqual([]);
    expect(workers).toHaveLength(1);
  });

  it("gives way to the page on a new canvas when the worker fails, and ends the worker when it goes", async () => {
    await act(async () => root!.render(<OrbFigure scene={scene("op1-run")} placement="inline" />));
    const first = container!.querySelector("canvas");
    await act(async () => workers[0].onerror?.(new Event("error")));
    expect(workers[0].terminated).toBe(true);
    const second = container!.querySelector("canvas");
    expect(second).not.toBe(first);
    // the page draws the scene it had, with no second worker
    expect(painted.length).toBeGreaterThan(0);
    expect(workers).toHaveLength(1);
    act(() => root!.unmount());
    root = null;
  });

  it("gives way to the page when the worker cannot draw on the canvas", async () => {
    await act(async () => root!.render(<OrbFigure scene={scene("op1-run")} placement="inline" />));
    await act(async () => workers[0].onmessage?.(new MessageEvent("message", { data: { failed: true } })));
    expect(workers[0].terminated).toBe(true);
    expect(painted.length).toBeGreaterThan(0);
  });

  it("is ended with the figure", async () => {
    await act(async () => root!.render(<OrbFigure scene={scene("op1-run")} placement="inline" />));
    act(() => root!.unmount());
    root = null;
    expect(workers[0].terminated).toBe(true);
  });
});

describe("the figure's worker", () => {
  it("draws what the page sends on its own frames, and says when the figure came and when it left for a new spot", async () => {
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const said = vi.spyOn(window, "postMessage").mockImplementation(() => undefined);
    const fills: number[] = [];
    const ctx = { setTransform() {}, clearRect() {}, fillRect: () => fills.push(1) };
    const offscreen = { width: 0, height: 0, getContext: () => ctx };
    await import("./figureWorker");
    const tell = (data: unknown) => window.onmessage?.(new MessageEvent("message", { data }));
    const input = (shown: boolean, moving: boolean) => ({
      scene: scene("op1-run"), shown, expression: "focused", action: undefined, cell: 4, lit: 3.5, compact: false, reduced: false, moving, spot: "field-left",
      colours: { body: "#1", light: "#2", shade: "#3", panel: "#4", eye: "#5", glow: "#6" }, ratio: 2, sceneStartEpoch: performance.timeOrigin + now,
    });
    const run = (ms: number) => {
      for (let t = 0; t < ms; t += 16) {
        now += 16;
        frames.splice(0).forEach((f) => f());
      }
    };
    tell({ canvas: offscreen });
    tell({ input: input(true, false) });
    expect([offscreen.width, offscreen.height]).toEqual([32 * 4 * 2, 22 * 4 * 2]);
    run(1000);
    expect(fills.length).toBeGreaterThan(0);
    expect(said.mock.calls.map(([m]) => m)).toEqual([{ presence: expect.any(Number) }]);
    tell({ input: input(false, true) });
    run(1000);
    const messages = said.mock.calls.map(([m]) => m);
    expect(messages.slice(1)).toContainEqual({ presence: 0 });
    expect(messages).toContainEqual({ gone: "field-left" });
  });
});
