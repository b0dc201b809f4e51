import { describe, expect, it } from "vitest";
import { hasMorePhotos, photoResults } from "./photoSearch";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const photo = (id: string, urls: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({ id, urls, ...extra });

describe("the photo service's reply", () => {
  it("keeps the photos a note may hold, each once, with their credit", () => {
    const reply = {
      total_pages: 3,
      results: [
        photo("a", { thumb: "https://img.example/a-t", regular: "https://img.example/a" }, { alt_description: "a red car", user: { name: "Ann" } }),
        photo("a", { regular: "https://img.example/a-again" }),
        photo("b", { small: PNG }, { description: "  sea  " }),
        photo("http", { regular: "http://img.example/plain" }),
        photo("script", { regular: "javascript:alert(1)" }),
        photo("svg", { regular: "data:image/svg+xml;base64,PHN2Zz4=" }),
        photo("bad-thumb", { regular: "https://img.example/c", thumb: "http://img.example/c-t" }),
        photo("", { regular: "https://img.example/anonymous" }),
        { id: "no-urls" },
        "text",
        null,
      ],
    };
    expect(photoResults(reply)).toEqual([
      { id: "a", preview: "https://img.example/a-t", src: "https://img.example/a", alt: "a red car", author: "Ann" },
      { id: "b", preview: PNG, src: PNG, alt: "sea", author: "" },
    ]);
    expect(hasMorePhotos(reply, 2)).toBe(true);
    expect(hasMorePhotos(reply, 3)).toBe(false);
  });

  it.each([[{ results: [] }], [{ results: "x" }], [[]], [null], ["<html>"], [{}]])("a reply %j has no photos and no next page", (reply) => {
    expect(photoResults(reply)).toEqual([]);
    expect(hasMorePhotos(reply, 1)).toBe(false);
  });
});
