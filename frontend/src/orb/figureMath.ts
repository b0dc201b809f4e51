// The figure's arithmetic without a canvas: its cells, presence, the clicks that annoy it, where
// a dragged figure may go and how its place is kept, and the game's jump.

export const COLS = 32;
export const ROWS = 22;
export const CENTER_COL = 14;
export const CENTER_ROW = 12;

/** A 32-bit integer hash of a cell, in 0..1. */
export function cellHash(x: number, y: number, salt = 0): number {
  let h = Math.imul(Math.imul(x, 374761393) + Math.imul(y, 668265263) + Math.imul(salt, 2147483647), 1274126177);
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 2 ** 32;
}

export type CellTone = "body" | "shade" | "light" | "panel";

export interface Cell {
  x: number;
  y: number;
  tone: CellTone;
  /** 0..1: when the cell appears as the figure fades in. */
  order: number;
}

/** The body's outline radius at angle θ and time t (seconds). */
export const rim = (theta: number, t: number) =>
  1 + 0.1 * Math.sin(2 * theta + 0.6 + 0.55 * t) + 0.07 * Math.sin(3 * theta + 2.1 - 0.42 * t) + 0.045 * Math.sin(5 * theta + 0.3 + 0.9 * t);

/** The lit cells of the body and its face panel for a squash s, a turn and the time t. */
export function bodyCells(t: number, squash = 0, turn = 0): Cell[] {
  const rx = 8.7 * (1 + squash);
  const ry = 7.2 * (1 - squash);
  const cy = CENTER_ROW + 7.2 * squash;
  const cx = CENTER_COL + turn;
  const cells: Cell[] = [];
  for (let y = 0; y < ROWS; y++) {
    for (let x = 0; x < COLS; x++) {
      const f = (x - CENTER_COL) / rx;
      const m = (y - cy) / ry;
      const r = Math.hypot(f, m);
      const theta = Math.atan2(m, f);
      const edge = rim(theta, t);
      const core = Math.abs(x - cx) <= 7 && Math.abs(y - CENTER_ROW) <= 4;
      if (r > edge && !core) continue;
      const dx = x - cx;
      const dy = y - CENTER_ROW;
      const panel = dx >= -6 && dx <= 5 && dy >= -3 && dy <= 3 && !((dx === -6 || dx === 5) && (dy === -3 || dy === 3));
      let tone: CellTone = "body";
      if (panel) tone = "panel";
      else if (m > 0.74 || (m > 0.28 && r > edge - 0.24) || (turn > 0 && f < -0.6)) tone = "shade";
      else if (f < -0.12 && m < -0.28 && r > edge - 0.24 && cellHash(x, y, 7) < 0.7) tone = "light";
      cells.push({ x, y, tone, order: Math.min(1, 0.6 * r + 0.4 * cellHash(x, y)) });
    }
  }
  return cells;
}

/** Presence moves towards 1 while shown and 0 while hidden, in steps of at most 50 ms. */
export function stepPresence(p: number, shown: boolean, dtSeconds: number): number {
  let left = Math.max(0, dtSeconds);
  let out = p;
  while (left > 0) {
    const dt = Math.min(0.05, left);
    out = shown ? Math.min(1, out + 2.2 * dt) : Math.max(0, out - 1.8 * dt);
    left -= dt;
  }
  return out;
}

export const clamp01 = (v: number) => Math.max(0, Math.min(1, v));
export const cellAlpha = (p: number, order: number) => clamp01((p - 0.7 * order) / 0.3);

// ---- where it stands

type Rect = Pick<DOMRect, "left" | "right" | "top" | "width">;

export interface Room {
  compact: boolean;
  spots: string[];
}

export const FIELD_SPOTS = ["field-right", "field-left", "field-center"];

/** The composer's width and the free room beside and above it, which decide the figure's size and spots. */
export function composerRoom(composer: Rect, area: Rect): Room {
  const spots = [...FIELD_SPOTS];
  if (composer.left - area.left >= 132 && area.right - composer.right >= 132) spots.push("side-left", "side-right");
  if (composer.top - area.top > 360) spots.push("margin-left", "margin-right");
  return { compact: composer.width < 520, spots };
}

// ---- where it looks

/** The eyes' direction towards a pointer this far from the face; straight while it is close. */
export function pointerLook(dx: number, dy: number): [number, number] {
  if (Math.abs(dx) < 40 && Math.abs(dy) < 36) return [0, 0];
  const clampUnit = (v: number) => Math.max(-1, Math.min(1, v));
  return [clampUnit(dx / 160), clampUnit(dy / 120)];
}

const GLANCES: Array<[number, number]> = [[-1, -1], [0, -1], [1, -1], [-1, 0], [1, 0], [-1, 1], [0, 1], [1, 1]];

/** An idle glance from two random draws: straight three times in ten, else one of the eight directions. */
export function glanceAt(straight: number, which: number): [number, number] {
  if (straight < 0.3) return [0, 0];
  return GLANCES[Math.min(7, Math.floor(which * 8))];
}

// ---- clicks

export type Mood = "none" | "annoyed" | "hurt";

/** What a click does given the clicks of the last 5 s (this one included). */
export function clickMood(clicks: number[], now: number): Mood {
  const recent = clicks.filter((t) => now - t <= 5000).length;
  if (recent >= 6) return "hurt";
  if (recent >= 4) return "annoyed";
  return "none";
}

export const DRAG_THRESHOLD = 4;
/** A press released within the threshold is a click, not a drag. */
export const isDrag = (dx: number, dy: number) => Math.hypot(dx, dy) >= DRAG_THRESHOLD;

/** Where the dragged figure's box may stand in a window of this size. */
export function clampPlace(left: number, top: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.min(Math.max(left, -21), width - 95), top: Math.min(Math.max(top, 17), height - 80) };
}

/** A stored free place: fractions of the window, finite numbers only. */
export function readPlace(raw: unknown): { x: number; y: number } | null {
  if (!raw || typeof raw !== "object") return null;
  const { x, y } = raw as { x?: unknown; y?: unknown };
  return typeof x === "number" && typeof y === "number" && Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

// ---- the game

export const RUNNER = {
  ground: 18,
  left: 36,
  startSpeed: 0.24,
  speedGain: 7.5e-6,
  maxSpeed: 0.6,
  gravity: 0.0024,
  cell: 3,
};

/** The jump height for a field whose ground line lies `groundFromTop` px below its top. */
export const jumpHeight = (groundFromTop: number) => Math.max(24, Math.min(56.3, groundFromTop - 44));
export const jumpSpeed = (groundFromTop: number) => Math.sqrt(2 * RUNNER.gravity * jumpHeight(groundFromTop));

/** The gap to wait for before the next obstacle. */
export const nextGap = (first: boolean, speed: number, random: () => number) => (first ? 260 : 220 + random() * 260 + 300 * speed);

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A crash: the boxes overlap with 6 px (runner) and 3 px (obstacle) taken off the sides, 3 px off top and bottom. */
export function crashes(runner: Box, obstacle: Box): boolean {
  const a = { l: runner.x + 6, r: runner.x + runner.w - 6, t: runner.y + 3, b: runner.y + runner.h - 3 };
  const o = { l: obstacle.x + 3, r: obstacle.x + obstacle.w - 3, t: obstacle.y + 3, b: obstacle.y + obstacle.h - 3 };
  return a.l < o.r && a.r > o.l && a.t < o.b && a.b > o.t;
}
