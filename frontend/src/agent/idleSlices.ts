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
