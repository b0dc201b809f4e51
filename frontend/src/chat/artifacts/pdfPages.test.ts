import { describe, expect, it } from "vitest";
import { initialPages, nextPage, pagesNote, pagesReducer, type DrawnPage, type PagesState } from "./pdfPages";

const drawn = (...pages: number[]): DrawnPage[] => pages.map((page) => ({ page, width: 10, height: 10, url: `blob:${page}` }));

describe("drawn PDF pages", () => {
  it.each([
    ["nothing yet", initialPages, 1],
    ["a known count", { ...initialPages, pageCount: 3 }, 1],
    ["more to draw", { ...initialPages, pageCount: 9, pages: drawn(1, 2, 3) }, 4],
    ["all drawn", { ...initialPages, pageCount: 3, pages: drawn(1, 2, 3) }, null],
    ["while drawing", { ...initialPages, loading: true }, null],
    ["after a failure", { ...initialPages, error: "x" }, null],
    ["past the limit", { ...initialPages, pageCount: 800, pages: drawn(...Array.from({ length: 500 }, (_, i) => i + 1)) }, null],
  ] as [string, PagesState, number | null][])("%s asks for %s", (_, state, next) => {
    expect(nextPage(state)).toBe(next);
  });

  it("a retry asks again after a failure", () => {
    expect(nextPage({ ...initialPages, pageCount: 5, pages: drawn(1), error: "x" }, true)).toBe(2);
  });

  it("keeps pages in order, once each, and stops when an answer brings nothing new", () => {
    let s = pagesReducer(initialPages, { type: "request" });
    expect(s.loading).toBe(true);
    s = pagesReducer(s, { type: "drawn", pageCount: 10, pages: drawn(1, 2) });
    s = pagesReducer(s, { type: "drawn", pageCount: 10, pages: drawn(2, 3) });
    expect(s.pages.map((p) => p.page)).toEqual([1, 2, 3]);
    expect(nextPage(s)).toBe(4);
    s = pagesReducer(s, { type: "drawn", pageCount: 10, pages: [] });
    expect(nextPage(s)).toBeNull();
    s = pagesReducer(pagesReducer(s, { type: "request" }), { type: "failed", message: "boom" });
    expect([s.loading, s.error, s.pages.length]).toEqual([false, "boom", 3]);
  });

  it.each([
    [null, null],
    [500, null],
    [501, "Показаны первые 500 из 501 страниц."],
  ])("a document of %s pages notes %j", (pageCount, note) => {
    expect(pagesNote({ ...initialPages, pageCount })).toBe(note);
  });
});
