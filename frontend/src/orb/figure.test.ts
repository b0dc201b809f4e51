import { describe, expect, it } from "vitest";
import { bodyCells, cellHash, clampPlace, clickMood, composerRoom, crashes, glanceAt, pointerLook, isDrag, jumpHeight, readPlace, stepPresence } from "./figureMath";
import { figureNoticeList } from "../notifications/figureNotices";
import { noticeScene } from "./sceneRules";

describe("the figure's arithmetic", () => {
  it.each([
    [60 - 18, 24],
    [200 - 18, 56.3],
    [90 - 18, 28],
  ])("a ground line %i px below the top gives a jump of %f px", (ground, height) => {
    expect(jumpHeight(ground)).toBeCloseTo(height, 5);
  });

  it.each<[number[], number, string]>([
    [[0, 1000, 2000], 2000, "none"],
    [[0, 1000, 2000, 3000], 3000, "annoyed"],
    [[0, 500, 1000, 1500, 2000], 2000, "annoyed"],
    [[0, 500, 1000, 1500, 2000, 2500], 2500, "hurt"],
    // the first of six clicks lies more than 5 s back
    [[0, 2000, 3000, 4000, 5000, 5500], 5500, "annoyed"],
  ])("clicks at %j, now %i: %s", (clicks, now, mood) => expect(clickMood(clicks, now)).toBe(mood));

  it.each([
    [3, 0, false],
    [0, 3.9, false],
    [4, 0, true],
    [3, 3, true],
  ])("a move of (%f, %f) is a drag: %s", (dx, dy, drag) => expect(isDrag(dx, dy)).toBe(drag));

  it("keeps a dragged figure inside the window and its place as fractions", () => {
    expect(clampPlace(-100, 0, 800, 600)).toEqual({ left: -21, top: 17 });
    expect(clampPlace(2000, 2000, 800, 600)).toEqual({ left: 705, top: 520 });
    expect(readPlace({ x: 0.5, y: 0.25 })).toEqual({ x: 0.5, y: 0.25 });
    expect(readPlace({ x: Infinity, y: 0 })).toBeNull();
    expect(readPlace({ x: "1", y: 0 })).toBeNull();
  });

  it.each<[number, number, [number, number]]>([
    [39, 35, [0, 0]],
    [-39, -35, [0, 0]],
    [40, 0, [0.25, 0]],
    [0, -36, [0, -0.3]],
    [800, -600, [1, -1]],
  ])("a pointer (%i, %i) px from the face turns the eyes to %j", (dx, dy, look) => {
    const [x, y] = pointerLook(dx, dy);
    expect([x + 0, y + 0]).toEqual(look);
  });

  it("glances straight three times in ten, else in one of eight directions", () => {
    expect(glanceAt(0.29, 0.5)).toEqual([0, 0]);
    const seen = new Set(Array.from({ length: 8 }, (_, i) => glanceAt(0.3, i / 8 + 0.01).join()));
    expect(seen.size).toBe(8);
    expect(seen.has("0,0")).toBe(false);
    expect(glanceAt(0.99, 0.9999)).toEqual([1, 1]);
  });

  it("fades in at 2.2 and out at 1.8 per second", () => {
    expect(stepPresence(0, true, 0.25)).toBeCloseTo(0.55);
    expect(stepPresence(1, false, 0.25)).toBeCloseTo(0.55);
    expect(stepPresence(0.9, true, 1)).toBe(1);
    expect(stepPresence(0.1, false, 1)).toBe(0);
  });

  it("draws a body with its face panel, the same at rest every time", () => {
    const cells = bodyCells(0);
    expect(cells.filter((c) => c.tone === "panel")).toHaveLength(12 * 7 - 4);
    expect(cells.every((c) => c.order >= 0 && c.order <= 1)).toBe(true);
    expect(bodyCells(0)).toEqual(cells);
    expect(new Set([cellHash(1, 2), cellHash(2, 1), cellHash(1, 2, 7)]).size).toBe(3);
  });

  it("crashes only when the boxes overlap past their insets", () => {
    const runner = { x: 36, y: 100, w: 42, h: 30 };
    expect(crashes(runner, { x: 36 + 42 - 6 - 3, y: 110, w: 9, h: 12 })).toBe(false);
    expect(crashes(runner, { x: 36 + 42 - 6 - 4, y: 110, w: 9, h: 12 })).toBe(true);
    expect(crashes(runner, { x: 50, y: 130 - 3 - 3, w: 9, h: 12 })).toBe(false);
  });
});

describe("the composer's room", () => {
  const area = { left: 0, right: 1200, top: 0, width: 1200 };
  const box = (left: number, width: number, top: number) => ({ left, right: left + width, top, width });
  it.each([
    ["a wide composer centred low", box(190, 820, 500), false, ["field-right", "field-left", "field-center", "side-left", "side-right", "margin-left", "margin-right"]],
    ["a composer with 131 px beside it", box(131, 938, 100), false, ["field-right", "field-left", "field-center"]],
    ["a composer 360 px down", box(0, 1200, 360), false, ["field-right", "field-left", "field-center"]],
    ["a narrow composer", box(0, 519, 100), true, ["field-right", "field-left", "field-center"]],
  ])("%s", (_name, composer, compact, spots) => {
    expect(composerRoom(composer, area)).toEqual({ compact, spots });
  });
});

describe("the figure beside a notice", () => {
  it.each([
    ["conflict", "neutral", "sheets"],
    ["save-failed", "warning", "package"],
    ["export-failed", "warning", "package"],
    ["open-failed", null, null],
    ["saved", null, null],
  ])("%s", (kind, expression, action) => {
    const list = figureNoticeList();
    const id = list.showNotice({ kind: kind as never, title: "t", text: "" });
    const scene = noticeScene(kind, id);
    expect(scene?.expression ?? null).toBe(expression);
    expect(scene?.action?.type ?? null).toBe(action);
  });
});
