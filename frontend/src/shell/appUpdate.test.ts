import { describe, expect, it, vi } from "vitest";
import {
  CHECK_EVERY_MS,
  FIRST_CHECK_MS,
  NO_UPDATE,
  createUpdateController,
  onProgress,
  readCheckAnswer,
  updateButtonLabel,
  type UpdateState,
  type UpdaterPort,
} from "./appUpdate";
import { fill } from "../i18n/translate";

const t = (text: string, values?: Record<string, unknown>) => fill(text, values);
const FOUND = { version: "0.0.17", currentVersion: "0.0.16", date: null, body: "Исправления" };

function manualTimers() {
  const timeouts: Array<{ run: () => void; ms: number; live: boolean }> = [];
  const intervals: Array<{ run: () => void; ms: number; live: boolean }> = [];
  return {
    timeouts,
    intervals,
    timers: {
      setTimeout: (run: () => void, ms: number) => (timeouts.push({ run, ms, live: true }), timeouts.length - 1),
      clearTimeout: (h: unknown) => void (timeouts[h as number].live = false),
      setInterval: (run: () => void, ms: number) => (intervals.push({ run, ms, live: true }), intervals.length - 1),
      clearInterval: (h: unknown) => void (intervals[h as number].live = false),
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function port(over: Partial<UpdaterPort> = {}) {
  return {
    check: vi.fn(async () => FOUND as unknown),
    downloadAndInstall: vi.fn(async (_on: (p: unknown) => void) => undefined),
    restart: vi.fn(async () => undefined),
    ...over,
  };
}

describe("update checks", () => {
  it("plans the first check 6 s after the shell is shown and then every 4 hours, once per page", async () => {
    const m = manualTimers();
    const p = port({ check: vi.fn(async () => null) });
    const c = createUpdateController({ port: p, timers: m.timers });
    c.start();
    c.start();
    expect(m.timeouts.map((x) => x.ms)).toEqual([FIRST_CHECK_MS]);
    expect(m.intervals.map((x) => x.ms)).toEqual([CHECK_EVERY_MS]);
    expect([FIRST_CHECK_MS, CHECK_EVERY_MS]).toEqual([6_000, 14_400_000]);
    m.timeouts[0].run();
    await settle();
    m.intervals[0].run();
    await settle();
    expect(p.check).toHaveBeenCalledTimes(2);
    expect(c.state()).toBe(NO_UPDATE);
  });

  it("stops checking once an update is known, and a failed check changes nothing", async () => {
    const m = manualTimers();
    const answers: Array<() => Promise<unknown>> = [
      () => Promise.reject("feed unreadable"),
      async () => ({ version: "" }),
      async () => FOUND,
    ];
    const p = port({ check: vi.fn(() => answers.shift()!()) });
    const c = createUpdateController({ port: p, timers: m.timers });
    const seen: UpdateState[] = [];
    c.subscribe((s) => seen.push(s));
    await c.check();
    await c.check();
    expect(seen).toEqual([]);
    await c.check();
    expect(c.state()).toMatchObject({ phase: "available", update: { version: "0.0.17" } });
    await c.check();
    expect(p.check).toHaveBeenCalledTimes(3);
  });

  it("runs one check at a time", async () => {
    let release!: (v: unknown) => void;
    const p = port({ check: vi.fn(() => new Promise((r) => (release = r))) });
    const c = createUpdateController({ port: p, timers: manualTimers().timers });
    const first = c.check();
    void c.check();
    expect(p.check).toHaveBeenCalledTimes(1);
    release(null);
    await first;
  });

  it.each([
    [null, null],
    ["0.0.17", null],
    [{ version: "  " }, null],
    [{ version: "0.0.17", currentVersion: "0.0.16", date: "2026-12-10", body: null }, { version: "0.0.17", currentVersion: "0.0.16", date: "2026-12-10", body: null }],
    [{ version: "0.0.17" }, { version: "0.0.17", currentVersion: null, date: null, body: null }],
  ])("reads the check answer %j", (answer, expected) => {
    expect(readCheckAnswer(answer)).toEqual(expected);
  });
});

describe("download progress and the button", () => {
  const downloading: UpdateState = { ...NO_UPDATE, phase: "downloading", update: FOUND };
  const run = (events: unknown[]) => events.reduce<UpdateState>((s, e) => onProgress(s, e), downloading);
  it.each<[string, unknown[], number, string]>([
    ["nothing received yet", [{ event: "Started", data: { contentLength: 1000 } }], 0, "Загрузка 0%"],
    ["a third", [{ event: "Started", data: { contentLength: 900 } }, { event: "Progress", data: { chunkLength: 300 } }], 33, "Загрузка 33%"],
    [
      "everything received but not finished stays at 99",
      [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 60 } }, { event: "Progress", data: { chunkLength: 60 } }],
      99,
      "Загрузка 99%",
    ],
    ["no announced length", [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 5000 } }], 0, "Загрузка 0%"],
    ["finished", [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished", data: {} }], 100, "Перезапуск…"],
    ["unreadable events change nothing", [{ event: "Progress", data: { chunkLength: -4 } }, { event: "Other" }, null], 0, "Загрузка 0%"],
  ])("%s", (_name, events, percent, label) => {
    const state = run(events);
    expect(state.percent).toBe(percent);
    expect(updateButtonLabel(state, t)).toBe(label);
  });

  it.each<[UpdateState["phase"], string | null]>([
    ["none", null],
    ["available", "Обновить до 0.0.17"],
    ["restarting", "Перезапуск…"],
    ["failed", "Повторить обновление"],
  ])("labels the %s phase", (phase, label) => {
    expect(updateButtonLabel({ ...NO_UPDATE, phase, update: FOUND }, t)).toBe(label);
  });
});

describe("installing", () => {
  it("downloads with progress, then relaunches", async () => {
    const seen: string[] = [];
    const p = port({
      async downloadAndInstall(on) {
        on({ event: "Started", data: { contentLength: 200 } });
        on({ event: "Progress", data: { chunkLength: 100 } });
        on({ event: "Finished", data: {} });
      },
    });
    const c = createUpdateController({ port: p, timers: manualTimers().timers });
    c.subscribe((s) => seen.push(`${s.phase}:${s.percent}${s.installed ? ":installed" : ""}`));
    await c.check();
    await c.install();
    expect(seen).toEqual([
      "available:0",
      "downloading:0",
      "downloading:0",
      "downloading:50",
      "installing:100",
      "installing:100:installed",
      "restarting:100:installed",
    ]);
    expect(p.restart).toHaveBeenCalledTimes(1);
  });

  it("turns a failed download into a retry that downloads again", async () => {
    const p = port({ downloadAndInstall: vi.fn().mockRejectedValueOnce("signature mismatch").mockResolvedValueOnce(undefined) });
    const c = createUpdateController({ port: p, timers: manualTimers().timers });
    await c.check();
    await c.install();
    expect(updateButtonLabel(c.state(), t)).toBe("Повторить обновление");
    await c.check();
    expect(p.check).toHaveBeenCalledTimes(1);
    await c.install();
    expect(p.downloadAndInstall).toHaveBeenCalledTimes(2);
    expect(c.state().phase).toBe("restarting");
  });

  it("after an installed update fails to relaunch, the retry only relaunches", async () => {
    const p = port({ restart: vi.fn().mockRejectedValueOnce("busy").mockResolvedValueOnce(undefined) });
    const c = createUpdateController({ port: p, timers: manualTimers().timers });
    await c.check();
    await c.install();
    expect(c.state()).toMatchObject({ phase: "failed", installed: true });
    await c.install();
    expect(p.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(p.restart).toHaveBeenCalledTimes(2);
  });

  it("ignores presses while nothing is known or a download runs", async () => {
    let finish!: () => void;
    const p = port({ downloadAndInstall: vi.fn(() => new Promise<void>((r) => (finish = r))) });
    const c = createUpdateController({ port: p, timers: manualTimers().timers });
    await c.install();
    expect(p.downloadAndInstall).not.toHaveBeenCalled();
    await c.check();
    const running = c.install();
    await c.install();
    expect(p.downloadAndInstall).toHaveBeenCalledTimes(1);
    finish();
    await running;
  });
});
