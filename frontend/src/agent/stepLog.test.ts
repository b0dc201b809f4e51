import { describe, expect, it } from "vitest";
import { StepLog } from "./stepLog";

// A hand-driven page: idle moments come when the test says, the clock moves when it says, and each
// call's answer is held until the test releases it.
function page() {
  let clock = 0;
  let busy = false;
  const waiting: Array<() => void> = [];
  const sent: unknown[] = [];
  const answers: Array<() => void> = [];
  const log = new StepLog(
    (record) => {
      sent.push(record);
      if (record === "refused") return Promise.reject(new Error("Invalid model diagnostics"));
      if (record === "thrown") throw new Error("bridge gone");
      return new Promise<void>((resolve) => answers.push(resolve));
    },
    { busy: () => busy, whenIdle: (run) => waiting.push(run), waitMs: 1000, now: () => clock },
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    log,
    sent,
    setBusy: (value: boolean) => (busy = value),
    advance: (ms: number) => (clock += ms),
    // one idle moment for every callback waiting
    async idle() {
      for (const run of waiting.splice(0)) run();
      await settle();
    },
    async answer() {
      answers.shift()?.();
      await settle();
    },
  };
}

describe("the step log", () => {
  it("sends its records in order, one call at a time, only when the page is idle", async () => {
    const p = page();
    p.log.add("a");
    p.log.add("b");
    expect(p.sent).toEqual([]);
    await p.idle();
    expect(p.sent).toEqual(["a"]);
    // the next waits for the first one's answer, then for another idle moment
    await p.idle();
    expect(p.sent).toEqual(["a"]);
    await p.answer();
    expect(p.sent).toEqual(["a"]);
    await p.idle();
    expect(p.sent).toEqual(["a", "b"]);
  });

  it("keeps out of the way of the run's requests, unless a record has waited too long", async () => {
    const p = page();
    p.setBusy(true);
    p.log.add("a");
    await p.idle();
    p.advance(999);
    await p.idle();
    expect(p.sent).toEqual([]);
    p.setBusy(false);
    await p.idle();
    expect(p.sent).toEqual(["a"]);
    await p.answer();

    p.setBusy(true);
    p.log.add("b");
    p.advance(1000);
    await p.idle();
    expect(p.sent).toEqual(["a", "b"]);
  });

  it("sends everything left at once when flushed, in order, and nothing twice", async () => {
    const p = page();
    p.setBusy(true);
    for (const r of ["a", "b", "c"]) p.log.add(r);
    p.log.flush();
    expect(p.sent).toEqual(["a", "b", "c"]);
    p.setBusy(false);
    p.advance(5000);
    await p.idle();
    expect(p.sent).toEqual(["a", "b", "c"]);
  });

  it("goes on after a record the core refuses or a bridge that throws", async () => {
    const p = page();
    for (const r of ["refused", "thrown", "c"]) p.log.add(r);
    for (let i = 0; i < 3; i++) await p.idle();
    expect(p.sent).toEqual(["refused", "thrown", "c"]);
  });
});
