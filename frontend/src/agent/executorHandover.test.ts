import { describe, expect, it, vi } from "vitest";
import { keepOnLeave, takeHandover } from "./executorHandover";

function tab(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { items, read: (k: string) => items.get(k) ?? null, write: (k: string, v: string) => (items.set(k, v), true) };
}

const KEY = "velquin-desktop.tab-executor";
let n = 0;
const fresh = () => `fresh-${++n}`;

describe("the tab's executor across a reload", () => {
  it.each([
    ["the page after a reload", "reload", { executorId: "exec-1", left: true }, true],
    ["the page after a reload, in a browser that cannot tell how it was opened", null, { executorId: "exec-1", left: true }, true],
    // a reload may start the next page before the one before has gone: nothing waits for it
    ["the page after a reload, the page before not gone yet", "reload", { executorId: "exec-1", left: false }, true],
    ["a first page", "navigate", undefined, false],
    ["a page opened anew in a tab that had one", "navigate", { executorId: "exec-1", left: true }, false],
    ["a kept value that is not ours", "reload", "{not json", false],
    ["a kept id that is no id", "reload", { executorId: "a b", left: true }, false],
  ] as Array<[string, string | null, unknown, boolean]>)("%s", (_name, navigation, kept, same) => {
    const store = tab(kept === undefined ? {} : { [KEY]: typeof kept === "string" ? kept : JSON.stringify(kept) });
    const h = takeHandover(fresh, { store, navigation });
    expect(h.executorId === "exec-1").toBe(same);
    expect(h).toEqual({ executorId: h.executorId });
    // the page is the executor now: a page opened anew is another one
    expect(JSON.parse(store.items.get(KEY)!)).toEqual({ executorId: h.executorId, left: false });
    expect(takeHandover(fresh, { store, navigation: "navigate" }).executorId).not.toBe(h.executorId);
  });

  it("a page the back-forward cache brings back is the executor again, unless a page opened meanwhile took it", () => {
    const target = new EventTarget();
    const store = tab();
    const reload = vi.fn();
    vi.stubGlobal("location", { reload });
    try {
      let known = false;
      keepOnLeave(target, () => (known ? { executorId: "exec-3" } : null), store);
      const show = () => target.dispatchEvent(Object.assign(new Event("pageshow"), { persisted: true }));
      // a page that does not know yet which executor it is hands nothing on
      target.dispatchEvent(new Event("pagehide"));
      expect(store.items.get(KEY)).toBeUndefined();
      known = true;
      target.dispatchEvent(new Event("pagehide"));
      expect(JSON.parse(store.items.get(KEY)!)).toEqual({ executorId: "exec-3", left: true });
      show();
      expect(JSON.parse(store.items.get(KEY)!)).toEqual({ executorId: "exec-3", left: false });
      expect(reload).not.toHaveBeenCalled();

      target.dispatchEvent(new Event("pagehide"));
      takeHandover(fresh, { store, navigation: "reload" });
      show();
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
