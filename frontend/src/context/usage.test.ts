import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { normaliseSettings, setSettingPath } from "../settings/settings";
import { flushTelemetry, readQueue, recordEvent, setTelemetrySettings } from "./usage";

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
    expect(readQueue().map((e) => e.name)).toEqual(["setup_done"]);
  });
});
