import { describe, expect, it, vi } from "vitest";
import { keepOnLeave, leaveHandover, takeHandover, type CutStep } from "./executorHandover";

function tab(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { items, read: (k: string) => items.get(k) ?? null, write: (k: string, v: string) => (items.set(k, v), true) };
}

const KEY = "velquin-desktop.tab-executor";
const step: CutStep = { runId: "run_1", workId: "work:1", parts: [{ type: "text", text: "s0 s1 " }] };
let n = 0;
const fresh = () => `fresh-${++n}`;

describe("the tab's executor across a reload", () => {
  it.each([
    ["a first page", undefined, false, []],
    ["the page after a reload", { executorId: "exec-1", left: true, steps: [step] }, true, [step]],
    ["a copy of a tab whose page still lives", { executorId: "exec-1", left: false }, false, []],
    ["a kept value that is not ours", "{not json", false, []],
    ["a kept id that is no id", { executorId: "a b", left: true, steps: [step] }, false, []],
    ["a cut step too large to keep, or without words", { executorId: "exec-1", left: true, steps: [{ ...step, parts: [{ type: "text", text: "x".repeat(300_000) }] }, { ...step, parts: [{ type: "text", text: "  " }] }] }, true, []],
  ] as Array<[string, unknown, boolean, CutStep[]]>)("%s", (_name, kept, same, steps) => {
    const store = tab(kept === undefined ? {} : { [KEY]: typeof kept === "string" ? kept : JSON.stringify(kept) });
    const h = takeHandover(fresh, store);
    expect(h.executorId === "exec-1").toBe(same);
    expect(h.steps).toEqual(steps);
    // taken at once: a copy of this tab made now gets an id of its own
    expect(JSON.parse(store.items.get(KEY)!)).toEqual({ executorId: h.executorId, left: false });
    expect(takeHandover(fresh, store).executorId).not.toBe(h.executorId);
  });

  it("leaves the executor and its cut steps when the page goes away", () => {
    const store = tab();
    leaveHandover({ executorId: "exec-2", steps: [step, { ...step, workId: "bad id!" }] }, store);
    expect(takeHandover(fresh, store)).toEqual({ executorId: "exec-2", steps: [step] });
  });

  it("a page the back-forward cache brings back is the executor again, unless a page opened meanwhile took it", () => {
    const target = new EventTarget();
    const store = tab();
    const reload = vi.fn();
    vi.stubGlobal("location", { reload });
    try {
      keepOnLeave(target, () => ({ executorId: "exec-3", steps: [step] }), store);
      const show = () => target.dispatchEvent(Object.assign(new Event("pageshow"), { persisted: true }));
      target.dispatchEvent(new Event("pagehide"));
      expect(JSON.parse(store.items.get(KEY)!)).toMatchObject({ executorId: "exec-3", left: true, steps: [step] });
      show();
      expect(JSON.parse(store.items.get(KEY)!)).toEqual({ executorId: "exec-3", left: false });
      expect(reload).not.toHaveBeenCalled();

      target.dispatchEvent(new Event("pagehide"));
      takeHandover(fresh, store);
      show();
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
