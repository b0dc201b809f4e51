// The small running game the figure offers while an answer streams: jump over the obstacles.
import { useEffect, useRef, useState } from "react";
import { readText, writeText } from "../storage/local";
import { crashes, jumpSpeed, nextGap, RUNNER } from "./figureMath";
import { POPUP_LAYER } from "../shell/modalLayer";

export const BEST_KEY = "velquin-desktop.orb-runner-best";

type Phase = "ready" | "running" | "paused" | "over";

// obstacle shapes in 3 px cells, drawn with weights 3, 2 and 1
const SHAPES = [
  { w: 3, h: 4, weight: 3 },
  { w: 5, h: 3, weight: 2 },
  { w: 3, h: 7, weight: 1 },
];

const pad = (n: number) => String(Math.max(0, Math.floor(n))).padStart(5, "0");
const readBest = () => {
  const n = Number(readText(BEST_KEY));
  return Number.isFinite(n) && n > 0 ? n : 0;
};

const css = (el: Element, name: string, fallback: string) => getComputedStyle(el).getPropertyValue(name).trim() || fallback;

function shape(random: () => number) {
  let r = random() * 6;
  for (const s of SHAPES) {
    if ((r -= s.weight) < 0) return s;
  }
  return SHAPES[0];
}

export function OrbRunner({ streaming, onClose }: { streaming: boolean; onClose: () => void }) {
  const field = useRef<HTMLCanvasElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  // focused once when it opens; after a pause the user may type elsewhere
  useEffect(() => box.current?.focus(), []);
  const [phase, setPhase] = useState<Phase>("ready");
  const [score, setScore] = useState(0);
  const [best, setBest] = useState(readBest);
  const world = useRef({ y: 0, vy: 0, speed: RUNNER.startSpeed, distance: 0, obstacles: [] as Array<{ x: number; w: number; h: number }>, gap: 0, last: 0, frame: 0 });
  const phaseRef = useRef(phase);
  phaseRef.current = phase;

  const press = () => {
    const p = phaseRef.current;
    const w = world.current;
    if (p === "running") {
      const el = field.current;
      if (w.y === 0 && el) w.vy = jumpSpeed(el.clientHeight - RUNNER.ground);
      return;
    }
    if (p === "over" || p === "ready") {
      Object.assign(w, { y: 0, vy: 0, speed: RUNNER.startSpeed, distance: 0, obstacles: [], gap: nextGap(true, RUNNER.startSpeed, Math.random), last: 0 });
      setScore(0);
    }
    w.last = 0;
    setPhase("running");
  };

  useEffect(() => {
    if (phase !== "running") return;
    const el = field.current;
    const ctx = el?.getContext?.("2d");
    if (!el || !ctx) return;
    const w = world.current;
    const tick = (at: number) => {
      if (document.hidden || !document.hasFocus()) {
        w.last = 0;
        w.frame = requestAnimationFrame(tick);
        return;
      }
      const dt = w.last ? Math.min(40, at - w.last) : 16;
      w.last = at;
      const width = el.clientWidth;
      const height = el.clientHeight;
      el.width = width;
      el.height = height;
      const ground = height - RUNNER.ground;
      w.speed = Math.min(RUNNER.maxSpeed, w.speed + RUNNER.speedGain * dt);
      w.distance += w.speed * dt;
      if (w.vy !== 0 || w.y > 0) {
        w.y = Math.max(0, w.y + w.vy * dt);
        w.vy = w.y === 0 ? 0 : w.vy - RUNNER.gravity * dt;
      }
      for (const o of w.obstacles) o.x -= w.speed * dt;
      w.obstacles = w.obstacles.filter((o) => o.x + o.w * RUNNER.cell > -10);
      const lastEdge = w.obstacles.length ? w.obstacles[w.obstacles.length - 1].x + w.obstacles[w.obstacles.length - 1].w * RUNNER.cell : -Infinity;
      if (width + 4 - lastEdge > w.gap) {
        const s = shape(Math.random);
        w.obstacles.push({ x: width + 4, w: s.w, h: s.h });
        w.gap = nextGap(false, w.speed, Math.random);
      }
      const runner = { x: RUNNER.left, y: ground - 30 - w.y, w: 42, h: 30 };
      const crashed = w.obstacles.some((o) => crashes(runner, { x: o.x, y: ground - o.h * RUNNER.cell, w: o.w * RUNNER.cell, h: o.h * RUNNER.cell }));
      ctx.clearRect(0, 0, width, height);
      ctx.fillStyle = css(el, "--vq-runner-faint", "rgba(238,239,241,0.35)");
      const offset = w.distance % 24;
      for (let x = -offset; x < width; x += 24) ctx.fillRect(x, ground + 2, 10, 1);
      ctx.fillStyle = css(el, "--vq-runner-ink", "#eeeff1");
      ctx.fillRect(0, ground, width, 1);
      for (const o of w.obstacles) ctx.fillRect(o.x, ground - o.h * RUNNER.cell, o.w * RUNNER.cell, o.h * RUNNER.cell);
      ctx.fillStyle = css(el, "--vq-runner-body", "#e4e4ea");
      ctx.fillRect(runner.x, runner.y, runner.w, runner.h - 6);
      ctx.fillStyle = css(el, "--vq-runner-panel", "#19191e");
      ctx.fillRect(runner.x + 6, runner.y + 6, runner.w - 12, 12);
      ctx.fillStyle = css(el, "--vq-runner-eye", "#ffffff");
      const eye = crashed ? 1 : 3;
      ctx.fillRect(runner.x + 12, runner.y + 10, 3, eye);
      ctx.fillRect(runner.x + 27, runner.y + 10, 3, eye);
      ctx.fillStyle = css(el, "--vq-runner-shade", "#b4b4be");
      const step = Math.floor(w.distance / 30) % 2;
      ctx.fillRect(runner.x + 9 + step * 3, runner.y + runner.h - 6, 6, 6);
      ctx.fillRect(runner.x + 27 - step * 3, runner.y + runner.h - 6, 6, 6);
      const points = Math.floor(w.distance / 10);
      setScore(points);
      if (crashed) {
        if (points > readBest()) {
          writeText(BEST_KEY, String(points));
          setBest(points);
        }
        setPhase("over");
        return;
      }
      w.frame = requestAnimationFrame(tick);
    };
    w.frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(w.frame);
  }, [phase]);

  const hint =
    phase === "ready"
      ? "Пробел, ↑ или клик — прыжок · Esc — выйти"
      : phase === "paused"
        ? "Пауза. Нажмите на игру, чтобы продолжить"
        : phase === "over"
          ? `Столкновение! ${score} очков. Клик или пробел — ещё раз`
          : "";

  return (
    <div
      className="orb-runner"
      {...POPUP_LAYER}
      role="dialog"
      aria-label="Мини-игра, пока модель работает"
      tabIndex={0}
      ref={box}
      onBlur={() => phaseRef.current === "running" && setPhase("paused")}
      onKeyDown={(e) => {
        if (e.key === "Escape") return onClose();
        if (e.key === " " || e.key === "ArrowUp" || e.key === "w") {
          e.preventDefault();
          press();
        }
      }}
    >
      <div className="orb-runner-bar">
        <span className="orb-runner-score">{pad(score)}</span>
        {best ? <span className="muted">рекорд {pad(best)}</span> : null}
        <span className="muted">{streaming ? "Модель работает…" : "Ответ готов"}</span>
        {!streaming ? (
          <button type="button" className="btn small" onClick={onClose}>
            К ответу
          </button>
        ) : null}
        <button type="button" className="icon-btn" aria-label="Закрыть игру" title="Закрыть (Esc)" onClick={onClose}>
          ×
        </button>
      </div>
      <canvas ref={field} className="orb-runner-field" onPointerDown={press} />
      {hint ? <div className="orb-runner-hint muted">{hint}</div> : null}
    </div>
  );
}
