// The assistant figure drawn from a scene: a pixel creature on a canvas that fades in and out cell
// by cell, wobbles, blinks, acts out the scene's action and shows its caption. It can be clicked,
// stroked, dragged anywhere in the window and commanded from its menu.
import { memo, useEffect, useRef, useState } from "react";
import { readJson, removeKey, writeJson } from "../storage/local";
import "./orb.css";
import { bodyCells, cellAlpha, clampPlace, clickMood, clamp01, COLS, CENTER_COL, CENTER_ROW, glanceAt, isDrag, pointerLook, readPlace, ROWS, stepPresence } from "./figureMath";
import { orbSignal } from "./orbSignal";
import type { Expression, OrbScene } from "./sceneRules";

export const PLACE_KEY = "velquin-desktop.orb-place.v1";

export const PLAYS: Array<{ action: string; label: string | null; expression: Expression; ms: number }> = [
  { action: "wave", label: "Помахать", expression: "friendly", ms: 2600 },
  { action: "jump", label: "Подпрыгнуть", expression: "joy", ms: 1400 },
  { action: "dance", label: "Потанцевать", expression: "joy", ms: 3000 },
  { action: "hum", label: "Напеть", expression: "friendly", ms: 3900 },
  { action: "stretch", label: "Потянуться", expression: "neutral", ms: 2000 },
  { action: "juggle", label: "Пожонглировать", expression: "focused", ms: 4200 },
  { action: "zzz", label: "Поспать", expression: "sleep", ms: 0 },
  { action: "laptop", label: "Поработать", expression: "neutral", ms: 4600 },
];

// the idle plays, most often a look around, never the same twice in a row
const IDLE = ["look-around", "look-around", "yawn", "hop", "hum", "wonder", "stretch", "shiver", "peekaboo", "spin", "sneeze", "sparkle", "orbit", "juggle", "dance", "wave", "laptop"];
const IDLE_EXPRESSION: Record<string, Expression> = {
  "look-around": "attentive", yawn: "neutral", hop: "joy", wonder: "curious", shiver: "neutral", peekaboo: "neutral", spin: "friendly", sneeze: "neutral", sparkle: "friendly", orbit: "curious",
};
const IDLE_MS: Record<string, number> = { "look-around": 2900, yawn: 2400, hop: 1200, wonder: 2600, shiver: 1100, peekaboo: 1900, spin: 1200, sneeze: 2000, sparkle: 2400, orbit: 3000 };

const MENU = { width: 228, height: 360 };

export const FIGURE_TIMES = { idleMin: 7000, idleMax: 18_000, sleepAfter: 180_000 };

export interface OrbFigureProps {
  scene: OrbScene | null;
  motion?: "system" | "reduced";
  compact?: boolean;
  placement?: "composer" | "inline";
  /** Given while an answer streams: a click opens the game. */
  onPlay?: () => void;
  spots?: string[];
}

const COLOURS: Record<string, [string, string]> = {
  body: ["--vq-orb-body", "#e9e9ee"],
  light: ["--vq-orb-light", "#ffffff"],
  shade: ["--vq-orb-shade", "#b6b6bf"],
  panel: ["--vq-orb-panel", "#141417"],
  eye: ["--vq-orb-eye", "#ffffff"],
  glow: ["--vq-orb-glow", "rgba(170, 196, 255, 0.9)"],
};

type Palette = Record<keyof typeof COLOURS, string>;

// read in one go when drawing starts (and after a colour-mode change), not per cell of every frame
function readPalette(el: Element): Palette {
  const style = getComputedStyle(el);
  const out: Palette = {};
  for (const [name, [variable, fallback]] of Object.entries(COLOURS)) out[name] = style.getPropertyValue(variable).trim() || fallback;
  return out;
}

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

const reducedMotion = (motion?: string) => motion === "reduced" || (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches);

interface Heart {
  id: number;
  x: number;
  drift: number;
}

// the expressions whose eyes follow the pointer and blink
const LOOKING: Expression[] = ["neutral", "attentive", "waiting", "curious", "focused", "friendly"];
const BLINKING: Expression[] = ["neutral", "attentive", "waiting", "curious"];

/** A counter that moves when the page's colour mode changes, so the figure redraws in the new colours. */
function useColourMode(): number {
  const [mode, setMode] = useState(0);
  useEffect(() => {
    if (typeof MutationObserver !== "function") return;
    const watch = new MutationObserver(() => setMode((n) => n + 1));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-mode"] });
    return () => watch.disconnect();
  }, []);
  return mode;
}

const FIELD_RIGHT = ["field-right"];

// the chat renders on every streamed frame; the figure only when what it is given changed
export const OrbFigure = memo(function OrbFigure({ scene, motion, compact = false, placement = "composer", onPlay, spots = FIELD_RIGHT }: OrbFigureProps) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const colourMode = useColourMode();
  const palette = useRef<{ mode: number; colours: Palette } | null>(null);
  const [hover, setHover] = useState(false);
  const pointer = useRef<{ x: number; y: number; at: number } | null>(null);
  const eyes = useRef({ blinkUntil: 0, nextBlink: 0, glance: [0, 0] as [number, number], nextGlance: 0 });
  const presence = useRef(0);
  const sceneStart = useRef(performance.now());
  const [play, setPlay] = useState<{ action: string; expression: Expression; until: number } | null>(null);
  const [mood, setMood] = useState<{ mood: "annoyed" | "hurt"; until: number } | null>(null);
  const [hiddenUntil, setHiddenUntil] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [hearts, setHearts] = useState<Heart[]>([]);
  const [place, setPlace] = useState(() => readPlace(readJson<unknown>(PLACE_KEY, null)));
  const clicks = useRef<number[]>([]);
  const drag = useRef<{ x: number; y: number; moved: boolean } | null>(null);
  const [dragAt, setDragAt] = useState<{ left: number; top: number } | null>(null);
  const reduced = reducedMotion(motion);
  const cell = compact ? 2 : 4;
  const lit = compact ? 1.8 : 3.5;
  const key = scene?.key;

  useEffect(() => {
    sceneStart.current = performance.now();
  }, [key]);

  const now = Date.now();
  // until 0: a sleep from the menu, which only a click ends; -1: one that came by itself
  const activePlay = play && (play.until <= 0 || play.until > now) ? play : null;
  const activeMood = mood && mood.until > now ? mood : null;
  // a hurt figure shows it for a moment and only then hides
  const hidden = hiddenUntil > now && activeMood?.mood !== "hurt";
  const free = placement === "composer" && (!!place || !!dragAt);
  const spot = spots[(scene?.spot?.seed ?? 0) % Math.max(1, spots.length)] ?? "field-right";
  const [standing, setStanding] = useState(spot);
  // a new spot is taken while the figure is away; until then it leaves the old one
  const moving = !free && spot !== standing;
  const shown = !hidden && !moving && ((scene?.visible ?? false) || !!activePlay || free);
  const base: Expression = activeMood?.mood ?? (dragAt ? "joy" : activePlay?.expression ?? scene?.expression ?? "neutral");
  const action = activePlay?.action ?? scene?.action?.type;
  const expression: Expression = hover && base === "neutral" && !action ? "friendly" : base;

  useEffect(() => {
    if (!moving) return;
    if (reduced || free || !document.hasFocus() || presence.current <= 0) setStanding(spot);
  });
  useEffect(() => {
    if (!mood) return;
    const timer = setTimeout(() => setMood(null), Math.max(0, mood.until - Date.now()));
    return () => clearTimeout(timer);
  }, [mood]);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext?.("2d");
    if (!el || !ctx) return;
    const ratio = window.devicePixelRatio || 1;
    // a new scene draws on the same canvas: setting its size, even to the one it has, would clear
    // it and allocate it again, and its colours change only with the colour mode
    const width = Math.trunc(COLS * cell * ratio);
    const height = Math.trunc(ROWS * cell * ratio);
    if (el.width !== width) el.width = width;
    if (el.height !== height) el.height = height;
    if (palette.current?.mode !== colourMode) palette.current = { mode: colourMode, colours: readPalette(el) };
    const colours = palette.current.colours;
    let frame = 0;
    let last = performance.now();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const colour = (name: keyof Palette) => colours[name];
    const draw = () => {
      const at = performance.now();
      presence.current = reduced ? (shown ? 1 : 0) : stepPresence(presence.current, shown, (at - last) / 1000);
      last = at;
      const p = presence.current;
      const t = reduced ? 0 : (at - sceneStart.current) / 1000;
      const act = compact ? { cells: [], lift: 0, turn: 0, squash: 0 } : actionFrame(action, reduced ? 10 : t);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, COLS * cell, ROWS * cell);
      if (moving && p <= 0) setStanding(spot);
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
      const e = eyes.current;
      const wall = Date.now();
      if (!reduced && wall >= e.nextBlink) {
        if (e.nextBlink) e.blinkUntil = wall + 140;
        e.nextBlink = wall + 4000 + Math.random() * 4000;
      }
      const blink = !reduced && BLINKING.includes(expression) && wall < e.blinkUntil;
      const pattern = blink ? [[0, 1], [1, 1]] : (EYES[expression] ?? EYES.neutral ?? []);
      const ptr = pointer.current;
      const rested = !ptr || wall - ptr.at > 6000;
      if (rested && !reduced && wall >= e.nextGlance) {
        e.glance = glanceAt(Math.random(), Math.random());
        e.nextGlance = wall + 1400 + Math.random() * 2600;
      }
      let look: [number, number] = scene?.look ?? [0, 0];
      if (!scene?.look && ptr && !rested && !compact && LOOKING.includes(expression)) {
        const box = el.getBoundingClientRect();
        look = pointerLook(ptr.x - (box.left + CENTER_COL * cell), ptr.y - (box.top + CENTER_ROW * cell));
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
        const band = ((at - sceneStart.current) % 2100) / 2100;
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
      const busy = !reduced && !document.hidden && ((shown && p < 1) || (!shown && p > 0) || !!action || !!scene?.working || wall < e.blinkUntil);
      if (busy) frame = requestAnimationFrame(draw);
      else if (shown && !compact && !reduced) timer = setTimeout(draw, 120);
    };
    draw();
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [scene, shown, expression, action, cell, lit, compact, reduced, colourMode, moving, spot]);

  const startPlay = (name: string) => {
    const p = PLAYS.find((x) => x.action === name) ?? { action: name, expression: IDLE_EXPRESSION[name] ?? ("joy" as Expression), ms: IDLE_MS[name] ?? 1400 };
    setPlay({ action: p.action, expression: p.expression, until: p.ms ? Date.now() + p.ms : 0 });
    if (p.ms) setTimeout(() => setPlay((cur) => (cur?.action === p.action ? null : cur)), p.ms + 20);
  };

  const lastIdle = useRef<string | null>(null);
  const lastMove = useRef(Date.now());
  const idle = shown && !reduced && placement === "composer" && expression === "neutral" && !scene?.action && !scene?.working && !scene?.caption && !activePlay && !activeMood && !dragAt && !menu;
  useEffect(() => {
    const moved = (e: Event) => {
      lastMove.current = Date.now();
      if (e instanceof PointerEvent) pointer.current = { x: e.clientX, y: e.clientY, at: Date.now() };
      // a figure that fell asleep by itself wakes with a stretch
      setPlay((cur) => (cur?.action === "zzz" && cur.until === -1 ? { action: "stretch", expression: "neutral", until: Date.now() + 2000 } : cur));
    };
    window.addEventListener("pointermove", moved);
    window.addEventListener("keydown", moved);
    return () => {
      window.removeEventListener("pointermove", moved);
      window.removeEventListener("keydown", moved);
    };
  }, []);
  useEffect(() => {
    if (!idle) return;
    const timer = setTimeout(
      () => {
        if (Date.now() - lastMove.current >= FIGURE_TIMES.sleepAfter) return setPlay({ action: "zzz", expression: "sleep", until: -1 });
        const options = IDLE.filter((x) => x !== lastIdle.current);
        const next = options[Math.floor(Math.random() * options.length)];
        lastIdle.current = next;
        startPlay(next);
      },
      FIGURE_TIMES.idleMin + Math.random() * (FIGURE_TIMES.idleMax - FIGURE_TIMES.idleMin),
    );
    return () => clearTimeout(timer);
    // one wait per stretch of rest
  }, [idle]);

  useEffect(() => {
    if (!menu) return;
    const close = (e: KeyboardEvent) => e.key === "Escape" && setMenu(null);
    window.addEventListener("keydown", close);
    return () => window.removeEventListener("keydown", close);
  }, [menu]);

  const click = () => {
    const at = Date.now();
    if (play?.action === "zzz") return setPlay(null);
    if (hidden || activeMood?.mood === "hurt") return;
    clicks.current = [...clicks.current.filter((c) => at - c <= 5000), at];
    if (!onPlay && !activePlay && !activeMood && clicks.current.length === 1) return startPlay("laptop");
    const m = clickMood(clicks.current, at);
    if (m === "hurt") {
      setMood({ mood: "hurt", until: at + 1800 });
      setHiddenUntil(at + 16_800);
      clicks.current = [];
      setTimeout(() => setHiddenUntil(0), 16_800);
      return;
    }
    if (m === "annoyed") return setMood({ mood: "annoyed", until: at + 2600 });
    const count = reduced ? 1 : 3;
    for (let i = 0; i < count; i++) {
      setTimeout(() => {
        const id = Math.random();
        setHearts((h) => [...h, { id, x: 50 + Math.random() * 18, drift: (Math.random() * 2 - 1) * 15 }].slice(-9));
        setTimeout(() => setHearts((h) => h.filter((x) => x.id !== id)), 1500);
      }, i * 130);
    }
    orbSignal("poke");
    onPlay?.();
  };

  const style: React.CSSProperties = dragAt
    ? { position: "fixed", left: dragAt.left, top: dragAt.top }
    : place && placement === "composer"
      ? { position: "fixed", left: `calc(${place.x * 100}% )`, top: `calc(${place.y * 100}% )` }
      : {};
  return (
    <div className={`orb orb-${placement}${compact ? " orb-compact" : ""}${free ? " orb-free" : ""}`} data-spot={free ? undefined : standing} style={style} data-testid="orb">
      <canvas ref={canvas} style={{ width: COLS * cell, height: ROWS * cell }} aria-hidden="true" />
      {placement === "composer" && !compact && shown ? (
        <button
          type="button"
          className="orb-hit"
          aria-label="Orb — перетащите, нажмите или откройте меню правой кнопкой"
          title={onPlay ? "Нажмите — сыграем, пока модель работает. Правая кнопка — что ещё умеет Orb" : "Orb: перетащите куда удобно, правая кнопка — что он умеет"}
          onPointerEnter={() => setHover(true)}
          onPointerLeave={() => setHover(false)}
          onDoubleClick={() => startPlay("jump")}
          onContextMenu={(e) => {
            e.preventDefault();
            // opened to the left or upwards where it would come within 8 px of the window's edge
            const x = e.clientX + MENU.width > window.innerWidth - 8 ? e.clientX - MENU.width : e.clientX;
            const y = e.clientY + MENU.height > window.innerHeight - 8 ? e.clientY - MENU.height : e.clientY;
            setMenu({ x: Math.max(8, x), y: Math.max(8, y) });
          }}
          onPointerDown={(e) => {
            if (e.button !== 0) return;
            e.currentTarget.setPointerCapture?.(e.pointerId);
            drag.current = { x: e.clientX, y: e.clientY, moved: false };
          }}
          onPointerMove={(e) => {
            const d = drag.current;
            if (!d || (!d.moved && !isDrag(e.clientX - d.x, e.clientY - d.y))) return;
            d.moved = true;
            setDragAt(clampPlace(e.clientX - 64, e.clientY - 44, window.innerWidth, window.innerHeight));
          }}
          onPointerUp={() => {
            const d = drag.current;
            drag.current = null;
            if (!d?.moved) return click();
            setDragAt((at) => {
              if (at) {
                const next = { x: at.left / window.innerWidth, y: at.top / window.innerHeight };
                writeJson(PLACE_KEY, next);
                setPlace(next);
              }
              return null;
            });
          }}
        />
      ) : null}
      {hearts.map((h) => (
        <span key={h.id} className="orb-heart" style={{ left: h.x, ["--drift" as string]: `${h.drift}px` }} aria-hidden="true">
          ♥
        </span>
      ))}
      {placement === "composer" && shown && (activeMood?.mood === "hurt" || scene?.caption) ? (
        <div className={scene?.captionKind === "bubble" ? "orb-caption bubble" : "orb-caption"} role="status" aria-live="polite">
          {activeMood?.mood === "hurt" ? "Обиделся…" : scene?.caption}
        </div>
      ) : null}
      {menu ? (
        <div className="orb-menu-backdrop" onPointerDown={() => setMenu(null)}>
          <div className="orb-menu" role="menu" aria-label="Действия Orb" style={{ left: menu.x, top: menu.y }} onPointerDown={(e) => e.stopPropagation()}>
            {PLAYS.filter((p) => p.label).map((p) => (
              <button key={p.action} type="button" role="menuitem" onClick={() => (setMenu(null), startPlay(p.action))}>
                {p.label}
              </button>
            ))}
            <button type="button" role="menuitem" onClick={() => (setMenu(null), click())}>
              Погладить
            </button>
            <hr />
            {place ? (
              <button type="button" role="menuitem" onClick={() => (setMenu(null), removeKey(PLACE_KEY), setPlace(null))}>
                Вернуть к полю ввода
              </button>
            ) : null}
            <button type="button" role="menuitem" onClick={() => (setMenu(null), setHiddenUntil(Date.now() + 600_000), setTimeout(() => setHiddenUntil(0), 600_000))}>
              Спрятать на 10 минут
            </button>
            <div className="orb-menu-hint muted">Orb можно перетащить в любое место окна</div>
          </div>
        </div>
      ) : null}
    </div>
  );
});
