// Whether the window is in full screen: the core is asked, the page's own view stands in when
// it cannot answer, and asks are folded into animation frames so a burst of events costs one.

export interface ScreenFacts {
  documentFullscreen: boolean;
  innerWidth: number;
  innerHeight: number;
  availWidth: number;
  availHeight: number;
}

const SLACK = 4;

export function fillsScreen(f: ScreenFacts): boolean {
  if (f.documentFullscreen) return true;
  if (!(f.availWidth > 0 && f.availHeight > 0)) return false;
  return f.innerWidth >= f.availWidth - SLACK && f.innerHeight >= f.availHeight - SLACK;
}

/** The core's answer when it gives one, else the page's view of the screen. */
export async function fullscreenState(
  ask: (() => Promise<unknown>) | undefined,
  facts: () => ScreenFacts,
): Promise<boolean> {
  if (ask) {
    try {
      const answer = await ask();
      if (typeof answer === "boolean") return answer;
    } catch {
      // no native window (the browser host) or the call failed
    }
  }
  return fillsScreen(facts());
}

export interface FrameScheduler {
  frame(run: () => void): number;
  cancelFrame(handle: number): void;
  later(run: () => void, ms: number): number;
  cancelLater(handle: number): void;
}

export interface FullscreenView {
  fullscreen: boolean;
  transitioning: boolean;
}

export interface FullscreenTracker {
  /** Asks again in the next animation frame. */
  request(): void;
  /** A resize: ask now, and once more when resizing has been quiet for a while. */
  resized(): void;
  current(): FullscreenView;
  dispose(): void;
}

export const RECHECK_AFTER_RESIZE_MS = 320;
export const TRANSITION_MS = 360;

export function createFullscreenTracker(options: {
  query: () => Promise<boolean>;
  schedule: FrameScheduler;
  onChange: (view: FullscreenView) => void;
  recheckMs?: number;
  transitionMs?: number;
}): FullscreenTracker {
  const { query, schedule, onChange } = options;
  const recheckMs = options.recheckMs ?? RECHECK_AFTER_RESIZE_MS;
  const transitionMs = options.transitionMs ?? TRANSITION_MS;
  let view: FullscreenView = { fullscreen: false, transitioning: false };
  let frame: number | null = null;
  let recheck: number | null = null;
  let transition: number | null = null;
  let inFlight = false;
  let again = false;
  let disposed = false;

  const publish = (next: FullscreenView) => {
    view = next;
    if (!disposed) onChange(view);
  };

  const settle = (fullscreen: boolean) => {
    if (disposed || fullscreen === view.fullscreen) return;
    if (transition != null) schedule.cancelLater(transition);
    transition = schedule.later(() => {
      transition = null;
      publish({ ...view, transitioning: false });
    }, transitionMs);
    publish({ fullscreen, transitioning: true });
  };

  const run = async () => {
    frame = null;
    if (disposed) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    try {
      settle(await query());
    } catch {
      // the state stays as it was
    } finally {
      inFlight = false;
      if (again && !disposed) {
        again = false;
        request();
      }
    }
  };

  function request() {
    if (disposed || frame != null) return;
    frame = schedule.frame(() => void run());
  }

  return {
    request,
    resized() {
      request();
      if (recheck != null) schedule.cancelLater(recheck);
      recheck = schedule.later(() => {
        recheck = null;
        request();
      }, recheckMs);
    },
    current: () => view,
    dispose() {
      disposed = true;
      if (frame != null) schedule.cancelFrame(frame);
      if (recheck != null) schedule.cancelLater(recheck);
      if (transition != null) schedule.cancelLater(transition);
    },
  };
}
