import { describe, expect, it } from "vitest";
import { checkThumbnailUrl, SlideThumbnails, ThumbnailCache } from "./slideThumbnails";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const bytes = (text: string) => new TextEncoder().encode(text).buffer;

describe("thumbnail cache", () => {
  it("lets the least recently used go first once the total passes the limit", () => {
    const cache = new ThumbnailCache(10);
    cache.set("a", "aaaa");
    cache.set("b", "bbbb");
    cache.get("a");
    cache.set("c", "cccc");
    expect(cache.keys()).toEqual(["a", "c"]);
    expect(cache.size).toBe(8);
    cache.set("a", "AAAAAA");
    expect([cache.keys(), cache.size]).toEqual([["c", "a"], 10]);
    cache.set("huge", "x".repeat(11));
    expect(cache.keys()).toEqual(["c", "a"]);
  });
});

describe("thumbnail addresses", () => {
  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["data:image/png;base64,<script>", false],
    ["https://example.org/a.png", false],
    ["data:image/png;base64," + "A".repeat(3 * 1024 * 1024), false],
    [42, false],
  ])("%s", (url, ok) => {
    if (ok) expect(checkThumbnailUrl(url)).toBe(url);
    else expect(() => checkThumbnailUrl(url)).toThrow("Invalid thumbnail");
  });
});

describe("making thumbnails", () => {
  it("draws one at a time and keeps each by account and content", async () => {
    const log: string[] = [];
    let running = 0;
    const thumbs = new SlideThumbnails(new ThumbnailCache(), async ({ bytes: b }) => {
      running += 1;
      log.push(`start ${new TextDecoder().decode(b)} with ${running} running`);
      await new Promise((r) => setTimeout(r, 5));
      running -= 1;
      return { ok: true as const, url: PNG };
    });
    const urls = await Promise.all([thumbs.thumbnail("acc", bytes("one")), thumbs.thumbnail("acc", bytes("two")), thumbs.thumbnail("acc", bytes("one"))]);
    expect(log).toEqual(["start one with 1 running", "start two with 1 running"]);
    expect(urls[0]).toMatch(/^data:image\/png;base64,/);
    await thumbs.thumbnail("other", bytes("one"));
    expect(log).toHaveLength(3);
  });

  it("passes on the reader's failure, skips what was cancelled while waiting, and keeps going", async () => {
    const seen: string[] = [];
    const thumbs = new SlideThumbnails(new ThumbnailCache(), async ({ bytes: b }) => {
      const name = new TextDecoder().decode(b);
      seen.push(name);
      return name === "bad" ? { ok: false, message: "Thumbnail unavailable" } : { ok: true as const, url: PNG };
    });
    const stop = new AbortController();
    const bad = expect(thumbs.thumbnail(null, bytes("bad"))).rejects.toThrow("Thumbnail unavailable");
    const cancelled = expect(thumbs.thumbnail(null, bytes("gone"), stop.signal)).rejects.toThrow("Thumbnail unavailable");
    stop.abort();
    await bad;
    await cancelled;
    await expect(thumbs.thumbnail(null, bytes("good"))).resolves.toMatch(/^data:image\/png/);
    expect(seen).toEqual(["bad", "good"]);
    await expect(thumbs.thumbnail(null, new ArrayBuffer(0))).rejects.toThrow("Invalid PPTX size");
  });
});
