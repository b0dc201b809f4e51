// The figure's drawing: one frame from what the figure is given, and the loop that draws the next
// one on the next animation frame while something moves, every 120 ms while a shown figure only
// wobbles, and none until the next change otherwise. The same loop runs on the page or, where the
// canvas can be handed over, in a worker, so that the page's thread does none of the figure's frames.
import { bodyCells, cellAlpha, clamp01, COLS, CENTER_COL, CENTER_ROW, glanceAt, pointerLook, ROWS, stepPresence } from "./figureMath";
import type { Expression, OrbScene } from "./sceneRules";

export const COLOURS: Record<string, [string, string]> = {
  body: ["--vq-orb-body", "#e9e9ee"],
  light: ["--vq-orb-light", "#ffffff"],
  shade: ["--vq-orb-shade", "#b6b6bf"],
  panel: ["--vq-orb-panel", "#141417"],
  eye: ["--vq-orb-eye", "#ffffff"],
  glow: ["--vq-orb-glow", "rgba(170, 196, 255, 0.9)"],
};

export type Palette = Record<keyof typeof COLOURS, string>;

// each eye's lit cells around its centre
const EYES: Partial<Record<Expression, Array<[number, number]>>> = {
  neutral: [[0, 0], [1, 0], [0, 1], [1, 1]],
  attentive: [[0, -1], [1, -1], [0, 0], [1, 0], [0, 1], [1, 1]],
  curious: [[0, -1], [0, 0], [1, 0], [0, 1], [1, 1], [1, -1]],
  focused: [[0, 0], [1, 0]],
  waiting: [[0, 0], [0, 1]],
  friendly: [[-1, 1], [0, 0], [1, 0], [2, 1]],
  joy: [[-1, 1], [0, 0], [1, 0], [2, 1], [-1, 2], [2, 2]],
  warning: [[0, -1], [1, 0], [0, 0], [1, 1], [0, 1]],
  annoyed: [[-1, 0], [0, 0], [1, 0], [2, 0]],
  hurt: [[0, -1], [1, 0], [2, 1], [2, -1], [0, 1]],
  sleep: [[-1, 1], [0, 1], [1, 1], [2, 1]],
  yawn: [[0, 1], [1, 1]],
  surprised: [[-1, -1], [0, -1], [1, -1], [-1, 0], [1, 0], [-1, 1], [0, 1], [1, 1]],
};

/** An action's cells above the body, and how it moves the body, at `t` seconds into the scene. */
function actionFrame(type: string | undefined, t: number): { cells: Array<[number, number]>; lift: number; turn: number; squash: number } {
  const out = { cells: [] as Array<[number, number]>, lift: 0, turn: 0, squash: 0 };
  const beat = Math.floor(t * 4);
  switch (type) {
    case "check":
      out.cells = [[26, 6], [27, 7], [28, 6], [29, 5], [30, 4]];
      break;
    case "warn":
      out.cells = [[27, 1], [27, 2], [27, 3], [27, 5]];
      break;
    case "think":
    case "zzz":
    case "hum":
      out.cells = [0, 1, 2].map((i) => [25 + i * 2, 6 - ((beat + i) % 4)] as [number, number]);
      break;
    case "juggle":
    case "orbit":
    case "sparkle":
      out.cells = [0, 1, 2].map((i) => {
        const a = t * 3 + (i * Math.PI * 2) / 3;
        return [Math.round(CENTER_COL + Math.cos(a) * 12), Math.round(6 + Math.sin(a) * 4)] as [number, number];
      });
      break;
    case "type":
    case "laptop":
    case "track":
      for (let x = 7; x < 22; x += 2) out.cells.push([x, x === 7 + (beat % 8) * 2 ? 20 : 21]);
      break;
    case "build":
    case "package":
    case "frame":
    case "cards":
    case "sheets":
    case "compare":
    case "read":
    case "skim":
    case "leaf":
      for (let y = 3; y < 8; y++) for (let x = 25; x < 30; x++) if (y === 3 || y === 7 || x === 25 || x === 29 || (y === 5 && (beat % 2 === 0))) out.cells.push([x, y]);
      break;
    case "join":
    case "apart": {
      const gap = type === "join" ? Math.max(0, 3 - beat) : Math.min(3, beat);
      out.cells = [[24 - gap, 5], [25 - gap, 5], [28 + gap, 5], [29 + gap, 5]];
      break;
    }
    case "point":
    case "wave":
    case "lift":
    case "catch":
      out.cells = [[3, 8 - (beat % 2)], [2, 7 - (beat % 2)]];
      break;
    case "jump":
    case "hop":
      out.lift = Math.round(Math.abs(Math.sin(t * Math.PI * 1.5)) * 3);
      break;
    case "dance":
    case "spin":
    case "shiver":
    case "swap":
    case "nod":
    case "look-around":
      out.turn = Math.round(Math.sin(t * 6));
      break;
    case "stretch":
    case "yawn":
    case "sit":
      out.squash = 0.12 * Math.sin(Math.min(1, t) * Math.PI);
      break;
    default:
      break;
  }
  return out;
}

// the expressions whose eyes follow the pointer and blink
const LOOKING: Expression[] = ["neutral", "attentive", "waiting", "curious", "focused", "friendly"];
const BLINKING: Expression[] = ["neutral", "attentive", "waiting", "curious"];

/** What the figure draws; it changes with the figure's props and state, never on its own. */
export interface FigureInput {
  scene: OrbScene | null;
  shown: boolean;
  expression: Expression;
  action: string | undefined;
  cell: number;
  lit: number;
  compact: boolean;
  reduced: boolean;
  moving: boolean;
  spot: string;
  colours: Palette;
  ratio: number;
  /** When the scene began, on the loop's clock. */
  sceneStart: number;
}

/** Where the loop runs: its clocks, its frames, the pointer and the page's visibility. */
export interface FigureHost {
  now(): number;
  frame(fn: () => void): number;
  cancelFrame(id: number): void;
  hidden(): boolean;
  /** When the pointer last moved (epoch ms), or null. */
  pointerAt(): number | null;
  /** The pointer from the canvas's top left corner, in CSS pixels. */
  pointerOffset(): [number, number];
  /** After each frame: the figure's presence, 0 (gone) to 1 (fully shown). */
  presence(p: number): void;
  /** The figure faded out on its way to a new spot. */
  gone(spot: string): void;
}

type Context = Pick<CanvasRenderingContext2D, "setTransform" | "clearRect" | "fillRect" | "globalAlpha" | "fillStyle" | "shadowColor" | "shadowBlur">;

export class FigureLoop {
  private presence = 0;
  private eyes = { blinkUntil: 0, nextBlink: 0, glance: [0, 0] as [number, number], nextGlance: 0 };
  private input: FigureInput | null = null;
  private last = 0;
  private frameId = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private ctx: Context,
    private canvas: { width: number; height: number },
    private host: FigureHost,
  ) {}

  /** Draws `input` at once, and on from there. */
  update(input: FigureInput): void {
    this.stop();
    this.input = input;
    // setting the canvas's size, even to the one it has, would clear it and allocate it again
    const width = Math.trunc(COLS * input.cell * input.ratio);
    const height = Math.trunc(ROWS * input.cell * input.ratio);
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
    this.last = this.host.now();
    this.draw();
  }

  stop(): void {
    this.host.cancelFrame(this.frameId);
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private draw = () => {
    const input = this.input;
    if (!input) return;
    const { scene, shown, expression, action, cell, lit, compact, reduced, moving, spot, ratio } = input;
    const { ctx, host } = this;
    const colour = (name: keyof Palette) => input.colours[name];
    const at = host.now();
    this.presence = reduced ? (shown ? 1 : 0) : stepPresence(this.presence, shown, (at - this.last) / 1000);
    this.last = at;
    const p = this.presence;
    const t = reduced ? 0 : (at - input.sceneStart) / 1000;
    const act = compact ? { cells: [], lift: 0, turn: 0, squash: 0 } : actionFrame(action, reduced ? 10 : t);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, COLS * cell, ROWS * cell);
    if (moving && p <= 0) host.gone(spot);
    const entering = shown ? scene?.entrance : undefined;
    const leaving = shown ? undefined : scene?.exit;
    const sink = leaving === "sink" || entering === "peek" ? (1 - p) * 5 : 0;
    const dy = sink - act.lift;
    const stretch = scene?.cloud === "stretch" ? scene.action?.dir : undefined;
    for (const c of bodyCells(t, act.squash, act.turn)) {
      const order = leaving === "center" ? 1 - c.order : entering === "eyes" ? 0.35 + 0.65 * c.order : c.order;
      const alpha = scene?.cloud === "assemble" && t < 1.2 ? 0 : cellAlpha(p, order);
      if (alpha <= 0) continue;
      ctx.globalAlpha = alpha;
      ctx.fillStyle = colour(c.tone);
      const size = c.tone === "panel" ? cell : lit;
      const side = Math.sign(c.x - CENTER_COL);
      let dx = scene?.cloud === "split" && c.tone !== "panel" ? side : 0;
      if (entering === "groups") dx += side * 3 * (1 - p);
      if (stretch && side === (stretch.includes("left") ? -1 : stretch.includes("right") ? 1 : 0)) dx += (side * Math.abs(c.x - CENTER_COL)) / 7;
      ctx.fillRect((c.x + dx) * cell, (c.y + dy) * cell, size, size);
    }
    if (!compact) {
      ctx.globalAlpha = clamp01((p - 0.4) / 0.4);
      ctx.fillStyle = colour("shade");
      for (const fx of [-4, -3, 2, 3]) ctx.fillRect((CENTER_COL + fx + act.turn) * cell, (CENTER_ROW + 8 + dy - act.lift) * cell, lit, lit);
    }
    const e = this.eyes;
    const wall = Date.now();
    if (!reduced && wall >= e.nextBlink) {
      if (e.nextBlink) e.blinkUntil = wall + 140;
      e.nextBlink = wall + 4000 + Math.random() * 4000;
    }
    const blink = !reduced && BLINKING.includes(expression) && wall < e.blinkUntil;
    const pattern = blink ? [[0, 1], [1, 1]] : (EYES[expression] ?? EYES.neutral ?? []);
    const moved = host.pointerAt();
    const rested = moved === null || wall - moved > 6000;
    if (rested && !reduced && wall >= e.nextGlance) {
      e.glance = glanceAt(Math.random(), Math.random());
      e.nextGlance = wall + 1400 + Math.random() * 2600;
    }
    let look: [number, number] = scene?.look ?? [0, 0];
    if (!scene?.look && !rested && !compact && LOOKING.includes(expression)) {
      const [x, y] = host.pointerOffset();
      look = pointerLook(x - CENTER_COL * cell, y - CENTER_ROW * cell);
    } else if (!scene?.look && rested && !reduced) look = e.glance;
    const [lx, ly] = look;
    const face = leaving === "face-last" ? (p > 0.1 ? 1 : 0) : entering === "eyes" ? clamp01((p - 0.02) / 0.35) : clamp01((p - 0.5) / 0.35);
    ctx.globalAlpha = face;
    ctx.fillStyle = colour("eye");
    ctx.shadowColor = colour("glow");
    ctx.shadowBlur = compact ? 2 : 5;
    for (const ex of [-3, 2]) for (const [x, y] of pattern) ctx.fillRect((CENTER_COL + ex + x + Math.round(lx) + act.turn) * cell, (CENTER_ROW - 1 + y + Math.round(ly) + dy) * cell, cell, cell);
    ctx.shadowBlur = 0;
    if (scene?.working && !reduced && !compact) {
      const band = ((at - input.sceneStart) % 2100) / 2100;
      ctx.globalAlpha = 0.25 * p;
      ctx.fillStyle = colour("glow");
      ctx.fillRect((CENTER_COL - 6) * cell, (CENTER_ROW - 3 + band * 7 + dy) * cell, 12 * cell, cell);
    }
    ctx.fillStyle = colour("light");
    for (const [x, y] of act.cells) {
      ctx.globalAlpha = p;
      ctx.fillRect(x * cell, (y + dy) * cell, lit, lit);
    }
    ctx.globalAlpha = 1;
    host.presence(p);
    const busy = !reduced && !host.hidden() && ((shown && p < 1) || (!shown && p > 0) || !!action || !!scene?.working || wall < e.blinkUntil);
    if (busy) this.frameId = host.frame(this.draw);
    else if (shown && !compact && !reduced) this.timer = setTimeout(this.draw, 120);
  };
}
