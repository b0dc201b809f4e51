// What the page benches share with the native ones (bench/support/shipped_core.h): the shipped
// program (the release build, unless VELQUIN_BINARY names another), pauses between a user's
// actions, and p50 and p95 of each side with their ratio against the bench's floor.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const release = join(root, "build/release/velquin-desktop");

/** Points the harness's startCore at the release build unless VELQUIN_BINARY says otherwise. */
export function useShippedBinary() {
  if (!process.env.VELQUIN_BINARY && existsSync(release)) process.env.VELQUIN_BINARY = release;
  if (!process.env.VELQUIN_BINARY) throw new Error("no build/release/velquin-desktop (make build-run), or set VELQUIN_BINARY");
  return process.env.VELQUIN_BINARY;
}

/**
 * Waits for the promise the page keeps as window[name], at most timeoutMs. A page is awaited this way
 * and not with the driver's polling wait: that one puts the driver's own script on the page's main
 * thread the first time, in the middle of the first question being timed.
 */
export function pageSettles(page, name, timeoutMs) {
  return page.evaluate(
    ([name, t]) => Promise.race([window[name], new Promise((_, no) => setTimeout(() => no(new Error(`${name}: nothing in ${t} ms`)), t))]),
    [name, timeoutMs],
  );
}

// The pause before each timed action: 0.5 to 2 s by default, as a user's or a model's next step
// follows the last; BENCH_GAP_MS="MIN-MAX" (or one number, "0" for none) changes it.
export function gapBounds() {
  const given = process.env.BENCH_GAP_MS;
  if (!given) return [500, 2000];
  const m = /^(\d+)(?:-(\d+))?$/.exec(given);
  if (!m) throw new Error('BENCH_GAP_MS takes "MIN-MAX" or one number of milliseconds');
  const lo = Number(m[1]);
  const hi = m[2] === undefined ? lo : Number(m[2]);
  return [lo, Math.max(lo, hi)];
}

let seed = 20260;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

export function pause() {
  const [lo, hi] = gapBounds();
  const ms = lo + Math.floor(random() * (hi - lo + 1));
  return ms > 0 ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve();
}

export function describePacing() {
  const [lo, hi] = gapBounds();
  if (hi === 0) return "back to back";
  return lo === hi ? `${lo} ms apart` : `${lo / 1000}-${hi / 1000} s apart`;
}

export function percentile(list, p) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil(p * sorted.length))) - 1];
}

/** Both sides in turns after `warmup` untimed rounds, each action after a pause; the first swaps every round. */
export async function interleave({ warmup, rounds }, ours, floor) {
  for (let i = 0; i < warmup; i++) {
    await ours();
    await floor();
  }
  const a = [];
  const b = [];
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? [[ours, a], [floor, b]] : [[floor, b], [ours, a]];
    for (const [run, into] of order) {
      await pause();
      into.push(await run());
    }
  }
  return { ours: a, floor: b };
}

/** One line per side and the ratios, as the native benches print them. */
export function report(what, ours, floor, goal) {
  const f = (x) => x.toFixed(1);
  const [a50, a95, b50, b95] = [percentile(ours.ms, 0.5), percentile(ours.ms, 0.95), percentile(floor.ms, 0.5), percentile(floor.ms, 0.95)];
  console.log(`${what}, ${ours.ms.length} each:`);
  console.log(`  ${ours.label} p50 ${f(a50)} ms, p95 ${f(a95)} ms; floor (${floor.label}) p50 ${f(b50)} ms, p95 ${f(b95)} ms`);
  console.log(`  ratio against the floor p50 ${(a50 / b50).toFixed(2)}, p95 ${(a95 / b95).toFixed(2)} (${goal ? `goal at most ${goal.toFixed(2)}` : "no goal here"})`);
}
