import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { OrbFigure } from "./OrbFigure";
import type { OrbScene } from "./sceneRules";

const WORKING: OrbScene = {
  key: "op1-run",
  visible: true,
  expression: "focused",
  cloud: "loose",
  entrance: "center",
  exit: "periphery",
  working: true,
  caption: "",
  captionKind: "status",
  interactive: false,
  essential: false,
} as OrbScene;

// the page's theme variables as the figure sees them, and what it painted with
let theme: Record<string, string> = {};
let painted: string[] = [];
let frames: Array<{ id: number; run: FrameRequestCallback }> = [];
let nextFrame = 0;
let root: Root | null = null;
let container: HTMLElement | null = null;

function fakeContext() {
  const ctx = { globalAlpha: 1, shadowBlur: 0, shadowColor: "", setTransform() {}, clearRect() {} } as Record<string, unknown>;
  let fill = "";
  Object.defineProperty(ctx, "fillStyle", { get: () => fill, set: (v: string) => void (fill = v) });
  ctx.fillRect = () => painted.push(fill);
  return ctx;
}

const runFrames = (n: number) => {
  for (let i = 0; i < n; i++) {
    const due = frames;
    frames = [];
    for (const f of due) f.run(performance.now());
  }
};

beforeEach(() => {
  theme = { "--vq-orb-eye": "#101010" };
  painted = [];
  frames = [];
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation((() => fakeContext()) as never);
  vi.spyOn(window, "getComputedStyle").mockImplementation((() => ({ getPropertyValue: (name: string) => theme[name] ?? "" })) as never);
  vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => (frames.push({ id: ++nextFrame, run }), nextFrame));
  vi.stubGlobal("cancelAnimationFrame", (id: number) => void (frames = frames.filter((f) => f.id !== id)));
  vi.stubGlobal("matchMedia", () => ({ matches: false }));
});

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  document.documentElement.removeAttribute("data-mode");
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("the figure's colours", () => {
  it("paints in the theme's colours, reads them once for all its frames and again after the colour mode changes", async () => {
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
    await act(async () => root!.render(<OrbFigure scene={WORKING} placement="inline" />));
    runFrames(30);
    expect(painted).toContain("#101010");
    // the fallbacks stand in for the variables the theme leaves unset
    expect(painted).toContain("#b6b6bf");
    const reads = vi.mocked(window.getComputedStyle).mock.calls.length;
    runFrames(30);
    expect(vi.mocked(window.getComputedStyle).mock.calls.length).toBe(reads);

    theme = { "--vq-orb-eye": "#fafafa", "--vq-orb-shade": "#202020" };
    painted = [];
    await act(async () => document.documentElement.setAttribute("data-mode", "advanced"));
    runFrames(5);
    expect(painted).toContain("#fafafa");
    expect(painted).toContain("#202020");
    expect(painted).not.toContain("#101010");
  });

  it("draws a new scene on the same canvas, without clearing its memory or reading the colours again", async () => {
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
    await act(async () => root!.render(<OrbFigure scene={WORKING} placement="inline" />));
    runFrames(3);
    const sized = vi.spyOn(HTMLCanvasElement.prototype, "width", "set");
    const reads = vi.mocked(window.getComputedStyle).mock.calls.length;
    for (const key of ["op1-work", "op1-run-2", "op1-work-2"]) {
      painted = [];
      await act(async () => root!.render(<OrbFigure scene={{ ...WORKING, key, action: { type: "type" } }} placement="inline" />));
      runFrames(2);
      expect(painted).toContain("#101010");
    }
    expect(sized).not.toHaveBeenCalled();
    expect(vi.mocked(window.getComputedStyle).mock.calls.length).toBe(reads);
  });
});
