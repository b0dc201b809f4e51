import { describe, expect, it } from "vitest";
import { figureNoticeList } from "./figureNotices";

describe("the figure notice list", () => {
  it("keeps the newest three, and a notice with a known key replaces that one at the top", () => {
    const list = figureNoticeList(() => 7);
    const seen: string[][] = [];
    list.subscribe((l) => seen.push(l.map((n) => n.title)));
    list.showNotice({ kind: "save-failed", title: "a", text: "", key: "k-a" });
    list.showNotice({ kind: "save-failed", title: "b", text: "" });
    list.showNotice({ kind: "conflict", title: "c", text: "" });
    const fourth = list.showNotice({ kind: "export-failed", title: "d", text: "" });
    expect(list.current().map((n) => n.title)).toEqual(["d", "c", "b"]);
    list.showNotice({ kind: "save-failed", title: "b2", text: "", key: list.current()[2].key });
    expect(list.current().map((n) => n.title)).toEqual(["b2", "d", "c"]);
    expect(fourth).toBe("notice-4");
    expect(list.current()[1]).toMatchObject({ id: "notice-4", key: "notice-4", at: 7 });
    list.closeNotice(fourth);
    list.clearNotice("no-such-key");
    expect(list.current().map((n) => n.title)).toEqual(["b2", "c"]);
    list.clearNotice(list.current()[0].key);
    expect(list.current().map((n) => n.title)).toEqual(["c"]);
    // the subscriber is told the list at once and after each change that changed it
    expect(seen).toEqual([[], ["a"], ["b", "a"], ["c", "b", "a"], ["d", "c", "b"], ["b2", "d", "c"], ["b2", "c"], ["c"]]);
  });
});
