import { describe, expect, it } from "vitest";
import { createFullscreenTracker, fillsScreen, fullscreenState, type FullscreenView, type ScreenFacts } from "./fullscreen";

const screen = (over: Partial<ScreenFacts> = {}): ScreenFacts => ({
  documentFullscreen: false,
  innerWidth: 1280,
  innerHeight: 800,
  availWidth: 1920,
  availHeight: 1050,
  ...over,
});

describe("full-screen fallback", () => {
  it.each<[string, Partial<ScreenFacts>, boolean]>([
    ["a window smaller than the screen", {}, false],
    ["the document in full screen", { documentFullscreen: true }, true],
    ["a window exactly the available size", { innerWidth: 1920, innerHeight: 1050 }, true],
    ["4 pixels short on both sides", { innerWidth: 1916, innerHeight: 1046 }, true],
    ["5 pixels short in height", { innerWidth: 1920, innerHeight: 1045 }, false],
    ["wider than the available area (panels covered)", { innerWidth: 1920, innerHeight: 1080 }, true],
    ["no screen size known", { innerWidth: 1920, innerHeight: 1050, availWidth: 0, availHeight: 0 }, false],
  ])("%s", (_name, over, expected) => {
    expect(fillsScreen(screen(over))).toBe(expected);
  });

  const full = () => screen({ innerWidth: 1920, innerHeight: 1050 });
  it.each<[string, (() => Promise<unknown>) | undefined, () => ScreenFacts, boolean]>([
    ["the core's yes wins over a small window", async () => true, () => screen(), true],
    ["the core's no wins over a window that fills the screen", async () => false, full, false],
    ["the browser host's refusal falls back", () => Promise.reject("no native window in the browser host"), full, true],
    ["an answer that is not a flag falls back", async () => "yes", () => screen(), false],
    ["no bridge member falls back", undefined, full, true],
  ])("%s", async (_name, ask, facts, expected) => {
    expect(await fullscreenState(ask, facts)).toBe(expected);
  });
});

function fakeSchedule() {
  let next = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { at: number; run: () => void }>();
  let now = 0;
  return {
    frames,
    schedule: {
      frame: (run: () => void) => (frames.set(next, run), next++),
      cancelFrame: (h: number) => void frames.delete(h),
      later: (run: () => void, ms: number) => (timers.set(next, { at: now + ms, run }), next++),
      cancelLater: (h: number) => void timers.delete(h),
    },
    flushFrames() {
      const due = [...frames.values()];
      frames.clear();
      due.forEach((r) => r());
    },
    advance(ms: number) {
      now += ms;
      for (const [h, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now) {
          timers.delete(h);
          t.run();
        }
      }
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function deferredQuery() {
  const pending: Array<(v: boolean) => void> = [];
  return {
    pending,
    query: () => new Promise<boolean>((resolve) => pending.push(resolve)),
  };
}

describe("full-screen tracker", () => {
  it("folds a burst of requests into one ask per frame and never asks twice at once", async () => {
    const s = fakeSchedule();
    const q = deferredQuery();
    const tracker = createFullscreenTracker({ query: q.query, schedule: s.schedule, onChange: () => undefined });
    tracker.request();
    tracker.request();
    tracker.request();
    expect(s.frames.size).toBe(1);
    s.flushFrames();
    expect(q.pending).toHaveLength(1);

    // requests while the ask runs wait for it, then make one more ask
    tracker.request();
    s.flushFrames();
    tracker.request();
    s.flushFrames();
    expect(q.pending).toHaveLength(1);
    q.pending[0](false);
    await settle();
    s.flushFrames();
    expect(q.pending).toHaveLength(2);
  });

  it("asks again once resizing has been quiet for 320 ms", async () => {
    const s = fakeSchedule();
    let asks = 0;
    const tracker = createFullscreenTracker({
      query: async () => (asks++, false),
      schedule: s.schedule,
      onChange: () => undefined,
    });
    tracker.resized();
    s.flushFrames();
    await settle();
    expect(asks).toBe(1);
    s.advance(200);
    tracker.resized();
    s.flushFrames();
    await settle();
    expect(asks).toBe(2);
    s.advance(300);
    expect(s.frames.size).toBe(0);
    s.advance(20);
    s.flushFrames();
    await settle();
    expect(asks).toBe(3);
  });

  it("marks a change as a transition for 360 ms and reports nothing when the state stays", async () => {
    const s = fakeSchedule();
    const answers = [true, true, false];
    const seen: FullscreenView[] = [];
    const tracker = createFullscreenTracker({
      query: async () => answers.shift() ?? false,
      schedule: s.schedule,
      onChange: (v) => seen.push(v),
    });
    const ask = async () => {
      tracker.request();
      s.flushFrames();
      await settle();
    };
    await ask();
    expect(seen).toEqual([{ fullscreen: true, transitioning: true }]);
    await ask();
    expect(seen).toHaveLength(1);
    s.advance(359);
    expect(tracker.current().transitioning).toBe(true);
    s.advance(1);
    expect(tracker.current()).toEqual({ fullscreen: true, transitioning: false });
    await ask();
    expect(tracker.current()).toEqual({ fullscreen: false, transitioning: true });
  });

  it("keeps the state when an ask fails and does nothing after disposal", async () => {
    const s = fakeSchedule();
    const seen: FullscreenView[] = [];
    let fail = true;
    const tracker = createFullscreenTracker({
      query: async () => {
        if (fail) throw new Error("gone");
        return true;
      },
      schedule: s.schedule,
      onChange: (v) => seen.push(v),
    });
    tracker.request();
    s.flushFrames();
    await settle();
    expect(seen).toEqual([]);
    fail = false;
    tracker.request();
    tracker.dispose();
    s.flushFrames();
    await settle();
    expect(seen).toEqual([]);
  });
});
