// The assistant figure drawn from a scene: a pixel creature on a canvas that fades in and out cell
// by cell, wobbles, blinks, acts out the scene's action and shows its caption. It can be clicked,
// stroked, dragged anywhere in the window and commanded from its menu.
import { memo, useEffect, useRef, useState } from "react";
import { readJson, removeKey, writeJson } from "../storage/local";
import "./orb.css";
import { clampPlace, clickMood, COLS, isDrag, readPlace, ROWS } from "./figureMath";
import { COLOURS, type FigureInput, type Palette } from "./figureLoop";
import { useFigureLoop } from "./useFigureLoop";
import { orbSignal } from "./orbSignal";
import type { Expression, OrbScene } from "./sceneRules";
import { POPUP_LAYER } from "../shell/modalLayer";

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


// read in one go when drawing starts (and after a colour-mode change), not per cell of every frame
function readPalette(el: Element): Palette {
  const style = getComputedStyle(el);
  const out: Palette = {};
  for (const [name, [variable, fallback]] of Object.entries(COLOURS)) out[name] = style.getPropertyValue(variable).trim() || fallback;
  return out;
}


const reducedMotion = (motion?: string) => motion === "reduced" || (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches);

interface Heart {
  id: number;
  x: number;
  drift: number;
}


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

  const input = useRef<FigureInput | null>(null);
  const { drawer: loop, page } = useFigureLoop(canvas, pointer, presence, input, setStanding);
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    // the colours change only with the colour mode
    if (palette.current?.mode !== colourMode) palette.current = { mode: colourMode, colours: readPalette(el) };
    const next: FigureInput = { scene, shown, expression, action, cell, lit, compact, reduced, moving, spot, colours: palette.current.colours, ratio: window.devicePixelRatio || 1, sceneStart: sceneStart.current };
    input.current = next;
    loop.current?.update(next);
  }, [scene, shown, expression, action, cell, lit, compact, reduced, colourMode, moving, spot, loop]);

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
      <canvas key={page ? "page" : "handed-over"} ref={canvas} style={{ width: COLS * cell, height: ROWS * cell }} aria-hidden="true" />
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
          <div className="orb-menu" role="menu" aria-label="Действия Orb" {...POPUP_LAYER} style={{ left: menu.x, top: menu.y }} onPointerDown={(e) => e.stopPropagation()}>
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
