import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { normaliseSettings, setSettingPath } from "../settings/settings";
import {
  countAnswer,
  countUsage,
  flushTelemetry,
  machineContext,
  readCounters,
  readQueue,
  recordDailyOpen,
  recordEvent,
  safeProps,
  setTelemetrySettings,
  startTelemetry,
} from "./usage";

const batches: Array<{ install_id: string; events: unknown[] }> = [];
const allowed = normaliseSettings({});
const localOnly = setSettingPath(allowed, "privacy.localStorageOnly", true);

beforeEach(() => {
  localStorage.clear();
  batches.length = 0;
  window.velquinDesktop = {
    telemetrySend: async (payload: { install_id: string; events: unknown[] }) => {
      batches.push(payload);
      return null;
    },
  };
  setTelemetrySettings(allowed);
});
afterEach(() => {
  delete window.velquinDesktop;
});

describe("usage events", () => {
  it("records nothing while work stays on this device, and empties the queue when switched off", () => {
    recordEvent("setup_step", { step: "theme", index: 0 });
    expect(readQueue()).toHaveLength(1);
    setTelemetrySettings(localOnly);
    expect(readQueue()).toEqual([]);
    recordEvent("setup_step", { step: "profile", index: 1 });
    expect(localStorage.getItem("velquin-desktop.telemetry.queue")).toBeNull();
  });

  it("keeps the last 300 events", () => {
    for (let i = 0; i < 310; i++) recordEvent("e", { i });
    const queue = readQueue();
    expect(queue).toHaveLength(300);
    expect(queue[0].props).toEqual({ i: 10 });
  });

  it("sends 250 events in batches of 100, 100 and 50 and empties the queue", async () => {
    recordDailyOpen();
    localStorage.removeItem("velquin-desktop.telemetry.queue");
    for (let i = 0; i < 250; i++) recordEvent("e", { i });
    await flushTelemetry();
    expect(batches.map((b) => b.events.length)).toEqual([100, 100, 50]);
    expect(new Set(batches.map((b) => b.install_id)).size).toBe(1);
    expect(batches[0].install_id).toMatch(/^[0-9a-f-]{36}$/);
    expect(readQueue()).toEqual([]);
  });

  it("keeps unsent events queued when the core refuses a batch", async () => {
    window.velquinDesktop = { telemetrySend: async () => Promise.reject(new Error("not_built: telemetry")) };
    recordEvent("setup_done", {});
    await flushTelemetry();
    // the pass recorded the day's opening before it failed; both wait for the next one
    expect(readQueue().map((e) => e.name)).toEqual(["setup_done", "app_open"]);
  });
});

describe("usage counters and once-events", () => {
  it("counts only positive amounts, caps each counter and sends them as one usage event", async () => {
    recordDailyOpen();
    countUsage("messages");
    countUsage("messages", undefined, 0);
    countUsage("messages", undefined, -3);
    countUsage("messages", undefined, Number.NaN);
    countUsage("views", "chat", 2);
    countUsage("views");
    countUsage("errors", "ui_exception", 20_000_000);
    countUsage("errors", "ui_exception");
    expect(readCounters()).toEqual({ messages: 1, providers: {}, views: { chat: 2 }, errors: { ui_exception: 10_000_000 } });

    await flushTelemetry();
    const events = batches.flatMap((b) => b.events) as Array<{ name: string; props: unknown }>;
    expect(events.map((e) => e.name)).toEqual(["app_open", "usage"]);
    expect(events[1].props).toEqual({ messages: 1, providers: {}, views: { chat: 2 }, errors: { ui_exception: 10_000_000 } });
    expect(readCounters()).toEqual({ messages: 0, providers: {}, views: {}, errors: {} });
  });

  it("records the opening once per UTC day and the first answer once per installation", () => {
    recordDailyOpen(new Date("2026-03-01T10:00:00Z"));
    recordDailyOpen(new Date("2026-03-01T23:59:00Z"));
    recordDailyOpen(new Date("2026-03-02T00:01:00Z"));
    expect(readQueue().map((e) => e.name)).toEqual(["app_open", "app_open"]);
    expect(localStorage.getItem("velquin-desktop.telemetry.first-open")).toBe("2026-03-01T10:00:00.000Z");

    countAnswer("lmstudio", false);
    countAnswer("gigachat", false);
    countAnswer(undefined, true);
    const first = readQueue().filter((e) => e.name === "first_answer");
    expect(first).toHaveLength(1);
    expect(first[0].props.provider).toBe("lmstudio");
    expect(typeof first[0].props.seconds).toBe("number");
    expect(readCounters()).toEqual({ messages: 2, providers: { lmstudio: 1, cloud: 1 }, views: {}, errors: { answer_velquin: 1 } });
  });

  it("keeps nothing while work stays on this device, and empties the counters when switched off", () => {
    countUsage("messages");
    setTelemetrySettings(localOnly);
    expect(localStorage.getItem("velquin-desktop.telemetry.counters")).toBeNull();
    countUsage("messages");
    recordDailyOpen();
    countAnswer("ollama", false);
    expect(localStorage.getItem("velquin-desktop.telemetry.counters")).toBeNull();
    expect(localStorage.getItem("velquin-desktop.telemetry.queue")).toBeNull();
  });
});

describe("what an event may carry", () => {
  it.each([
    [{ step: "theme", index: 2, done: true }, { step: "theme", index: 2, done: true }],
    [{ reason: "network" }, { reason: "network" }],
    [{ reason: "/home/anna/models/q.gguf" }, {}],
    [{ reason: "C:\\Users\\anna" }, {}],
    [{ email: "anna@example.com" }, {}],
    [{ url: "https://example.com/x?token=1" }, {}],
    [{ text: "Привет, помоги мне переписать письмо начальнику о моём отпуске в августе" }, {}],
    [{ phone: "79161234567" }, {}],
    [{ "Bad-Key": "x", nested: { chat: 3, "/etc": 1, word: "x" } }, { nested: { chat: 3 } }],
  ])("%o becomes %o", (props, expected) => {
    expect(safeProps(props)).toEqual(expected);
  });

  it("describes the machine by its kind only", () => {
    expect(machineContext({ totalBytes: 16 * 1024 ** 3 + 5, cpuName: "AMD Ryzen 7 5800X", osVersion: "Debian 12", platform: "linux" })).toEqual({
      chip: "amd",
      ram_gb: 16,
      os_version: "Debian 12",
    });
    expect(machineContext({ cpuName: "Intel(R) Core(TM) i5", gpuVendor: "NVIDIA" })).toEqual({ chip: "nvidia" });
    expect(machineContext(null)).toEqual({});
  });
});

describe("the send schedule", () => {
  it("sends 8 seconds after start and then every 30 minutes, and counts page errors", async () => {
    vi.useFakeTimers();
    try {
      const stop = startTelemetry();
      window.dispatchEvent(new Event("error"));
      window.dispatchEvent(new Event("unhandledrejection"));
      expect(readCounters().errors).toEqual({ ui_exception: 1, ui_rejection: 1 });
      await vi.advanceTimersByTimeAsync(7_999);
      expect(batches).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(batches).toHaveLength(1);
      recordEvent("setup_done");
      await vi.advanceTimersByTimeAsync(30 * 60_000);
      expect(batches).toHaveLength(2);
      stop();
      recordEvent("setup_done");
      await vi.advanceTimersByTimeAsync(60 * 60_000);
      expect(batches).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
