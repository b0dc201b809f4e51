import { describe, expect, it } from "vitest";
import { addressFromInput, currentUrl, normaliseHistory, recordVisit, type BrowserHistory } from "./browserHistory";

const h = (entries: string[], index: number): BrowserHistory => ({ entries, index });

describe("browser tab history", () => {
  it.each([
    ["first page", null, "a", h(["a"], 0)],
    ["same page again", h(["a", "b"], 1), "b", h(["a", "b"], 1)],
    ["back to the page before", h(["a", "b", "c"], 2), "b", h(["a", "b", "c"], 1)],
    ["forward to the page after", h(["a", "b", "c"], 0), "b", h(["a", "b", "c"], 1)],
    ["a new page after going back drops the pages ahead", h(["a", "b", "c"], 0), "d", h(["a", "d"], 1)],
  ])("%s", (_name, before, url, after) => {
    expect(recordVisit(before, url)).toEqual(after);
  });

  it("keeps the last 50 pages and stays on the newest", () => {
    let history: BrowserHistory | null = null;
    for (let i = 0; i < 60; i++) history = recordVisit(history, `p${i}`);
    expect(history!.entries).toHaveLength(50);
    expect(history!.entries[0]).toBe("p10");
    expect(currentUrl(history)).toBe("p59");
  });

  it.each([
    ["not an object", "https://a.test/", null],
    ["no entries", { index: 0 }, null],
    ["only empty entries", { entries: ["", 3], index: 0 }, null],
    ["index past the end", { entries: ["a", "b"], index: 9 }, h(["a", "b"], 1)],
    ["negative index", { entries: ["a", "b"], index: -2 }, h(["a", "b"], 0)],
    ["index missing", { entries: ["a", "b"] }, h(["a", "b"], 1)],
    ["non-text entries dropped", { entries: ["a", null, "b"], index: 1 }, h(["a", "b"], 1)],
  ])("a stored record with %s reads safely", (_name, stored, want) => {
    expect(normaliseHistory(stored)).toEqual(want);
  });
});

describe("typed addresses", () => {
  it.each([
    ["example.org", "https://example.org"],
    ["  docs.example.org/a?b=1  ", "https://docs.example.org/a?b=1"],
    ["localhost:5173/app", "http://localhost:5173/app"],
    ["127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["https://example.org/", "https://example.org/"],
    ["HTTP://Example.org", "HTTP://Example.org"],
    ["ftp://example.org/", "ftp://example.org/"],
    ["mailto:someone@example.org", "mailto:someone@example.org"],
    ["javascript:alert(1)", "javascript:alert(1)"],
    ["just words", "just words"],
    ["word", "word"],
    ["", ""],
  ])("%j goes to the core as %j", (typed, sent) => {
    expect(addressFromInput(typed)).toBe(sent);
  });
});
