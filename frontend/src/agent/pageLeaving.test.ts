import { describe, expect, it } from "vitest";
import { pageLeaving } from "./pageLeaving";

describe("the page going away", () => {
  it("is known to every pagehide listener, also one added before, and not after the page comes back", () => {
    const seen: boolean[] = [];
    let leaving = () => false;
    // a listener of the page's own, added first, as the browser's cut requests are read after it
    window.addEventListener("pagehide", () => seen.push(leaving()), { once: true });
    leaving = pageLeaving(window);
    expect(leaving()).toBe(false);
    window.dispatchEvent(new Event("pagehide"));
    expect(seen).toEqual([true]);
    window.dispatchEvent(new Event("pageshow"));
    expect(leaving()).toBe(false);
  });
});
