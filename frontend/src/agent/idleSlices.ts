// Work done ahead in a page's quiet moments, a few pieces at a time.

// A slice of it: short enough that a key pressed meanwhile waits no longer than a frame.
const SLICE_MS = 8;

/** Runs `uses` in turn, as many as a slice allows each time `later` calls back. */
export function inIdleSlices(uses: Array<() => void>, later: (fn: () => void) => void, now: () => number = () => performance.now()): void {
  const left = [...uses];
  const slice = () => {
    const until = now() + SLICE_MS;
    while (left.length && now() < until) left.shift()!();
    if (left.length) later(slice);
  };
  later(slice);
}

type TaskScheduler = { scheduler?: { postTask?: (run: () => void, options: { priority: "background" }) => Promise<unknown> } };

/**
 * Runs `run` once the page has nothing more urgent to do: as a background task where the browser
 * has them, since an idle callback there can wait out its whole bound while the page's screen
 * stands still; else through `idle` (the browser's idle callback, at the latest after its bound).
 */
export function whenQuiet(run: () => void, idle: (run: () => void) => void): void {
  const post = (globalThis as TaskScheduler).scheduler?.postTask;
  if (typeof post !== "function") return idle(run);
  post.call((globalThis as TaskScheduler).scheduler, run, { priority: "background" }).catch(() => undefined);
}
