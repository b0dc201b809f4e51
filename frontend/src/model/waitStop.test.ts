import { describe, expect, it } from "vitest";
import { WaitStop } from "./waitStop";

const later = <T,>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
};

describe("WaitStop", () => {
  it("answers each wait with what its work settles to, until the stop ends the one under way and every later one", async () => {
    const stop = new WaitStop();
    await expect(stop.wait(Promise.resolve(1))).resolves.toBe(1);
    await expect(stop.wait(Promise.reject(new Error("broken")))).rejects.toThrow("broken");
    const hanging = later<number>();
    const waiting = stop.wait(hanging.promise);
    stop.stop(new Error("too late"));
    stop.stop(new Error("a second stop"));
    await expect(waiting).rejects.toThrow("too late");
    // the work that lost fails afterwards without an unhandled rejection, and later waits end at once
    hanging.reject(new Error("closed"));
    await expect(stop.wait(new Promise<number>(() => undefined))).rejects.toThrow("too late");
    await expect(stop.wait(Promise.reject(new Error("dropped")))).rejects.toThrow("too late");
  });

  it("keeps nothing of a finished round: a long loop's pieces can be collected while it goes on", async () => {
    const gc = (globalThis as { gc?: () => void }).gc;
    const stop = new WaitStop();
    const registry = new FinalizationRegistry<number>(() => (collected += 1));
    let collected = 0;
    for (let i = 0; i < 200; i += 1) {
      const piece = { text: "word ".repeat(50), i };
      registry.register(piece, i);
      await stop.wait(Promise.resolve(piece));
    }
    expect(gc).toBeTypeOf("function");
    for (let i = 0; i < 5 && collected < 190; i += 1) {
      gc!();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(collected).toBeGreaterThanOrEqual(190);
  });
});
