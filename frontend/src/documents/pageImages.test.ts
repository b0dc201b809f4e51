import { describe, expect, it } from "vitest";
import type { WorkerLike } from "./extractDocument";
import { checkPagesAnswer, renderPageImages } from "./pageImages";
import { pageScale, pageWindow, renderPdfPages, type PageDeps } from "./pdfPages";

const png = (size = 10) => new Blob([new Uint8Array(size)], { type: "image/png" });

describe("which pages one request draws", () => {
  it.each([
    [{ first: 1 }, 3, [1, 2, 3]],
    [{ first: 1, count: 2 }, 10, [1, 2]],
    [{ first: 5, count: 99 }, 20, [5, 6, 7, 8, 9, 10]],
    [{ first: 0 }, 2, [1, 2]],
    [{ first: 499, count: 6 }, 900, [499, 500]],
    [{ first: 501 }, 900, []],
    [{ first: "x" as never }, 1, [1]],
  ])("%j of %i pages", (request, count, pages) => {
    expect(pageWindow(request, count)).toEqual(pages);
  });

  it.each([
    [612, 792, 800, 800],
    [612, 792, 99999, 1600],
    [612, 792, 1, 64],
    // a long strip is drawn smaller so that it stays within the pixel limit
    [100, 100000, 1600, 8],
    [1000, 1000, 1600, 1600],
    [1000, 3000, 1600, 1131],
  ])("a %ix%i page asked at %i is %i wide", (w, h, width, drawn) => {
    const scale = pageScale(w, h, width);
    expect(Math.floor(w * scale)).toBe(drawn);
    expect(w * scale * h * scale).toBeLessThanOrEqual(1600 * 2400 + 1);
    expect(h * scale).toBeLessThanOrEqual(8192);
  });

  it("refuses a page without a size", () => {
    expect(() => pageScale(0, 10, 800)).toThrow("PDF page has no size.");
  });
});

describe("drawing pages", () => {
  const pdf = new TextEncoder().encode("%PDF-1.4 fake");
  function deps(numPages: number, log: string[], failAt?: number): PageDeps {
    return {
      open: async () => ({
        numPages,
        getPage: async (n) => ({
          getViewport: ({ scale }) => ({ width: 600 * scale, height: 800 * scale }),
          render: () => ({ promise: n === failAt ? Promise.reject(new Error("bad page")) : Promise.resolve() }),
          cleanup: () => void log.push(`cleanup ${n}`),
        }),
        destroy: async () => void log.push("destroy"),
      }),
      surface: (w, h) => ({ context: {}, canvas: {}, encode: async () => png(w + h), release: () => void log.push(`release ${w}x${h}`) }),
    };
  }

  it("draws the window's pages and lets go of every surface and the document", async () => {
    const log: string[] = [];
    const out = await renderPdfPages(pdf, { first: 2, count: 2, width: 300 }, deps(3, log));
    expect(out.pageCount).toBe(3);
    expect(out.pages.map((p) => [p.page, p.width, p.height])).toEqual([[2, 300, 400], [3, 300, 400]]);
    expect(log).toEqual(["release 300x400", "cleanup 2", "release 300x400", "cleanup 3", "destroy"]);
  });

  it("a page that fails to draw ends the request and still closes everything", async () => {
    const log: string[] = [];
    await expect(renderPdfPages(pdf, { first: 1 }, deps(2, log, 1))).rejects.toThrow("bad page");
    expect(log).toEqual(["release 800x1066", "cleanup 1", "destroy"]);
  });

  it("refuses bytes that are not a PDF before opening them", async () => {
    const log: string[] = [];
    await expect(renderPdfPages(new TextEncoder().encode("<html>"), { first: 1 }, deps(1, log))).rejects.toThrow("File does not have a PDF header.");
    expect(log).toEqual([]);
  });
});

describe("the worker's answer", () => {
  const page = (n: number, extra: Record<string, unknown> = {}) => ({ page: n, width: 100, height: 140, image: png(), ...extra });
  it.each([
    ["pages in order", { type: "pages", pageCount: 3, pages: [page(2), page(3)] }, 2, "ok"],
    ["no pages", { type: "pages", pageCount: 0, pages: [] }, 1, "ok"],
    ["a gap", { type: "pages", pageCount: 4, pages: [page(2), page(4)] }, 2, "invalid"],
    ["the wrong first page", { type: "pages", pageCount: 4, pages: [page(1)] }, 2, "invalid"],
    ["past the count", { type: "pages", pageCount: 1, pages: [page(1), page(2)] }, 1, "invalid"],
    ["not a PNG", { type: "pages", pageCount: 1, pages: [page(1, { image: new Blob(["<svg/>"], { type: "image/svg+xml" }) })] }, 1, "invalid"],
    ["too wide", { type: "pages", pageCount: 1, pages: [page(1, { width: 5000 })] }, 1, "invalid"],
    ["a text for a picture", { type: "pages", pageCount: 1, pages: [page(1, { image: "data:image/png;base64,AA" })] }, 1, "invalid"],
    ["too many pages", { type: "pages", pageCount: 9, pages: [1, 2, 3, 4, 5, 6, 7].map((n) => page(n)) }, 1, "invalid"],
    ["nothing", null, 1, "invalid"],
    ["an extraction", { status: "ok", blocks: [], limitations: [] }, 1, "invalid"],
  ])("%s", (_, data, first, expected) => {
    const result = checkPagesAnswer(data, first);
    expect(result.ok ? "ok" : result.message === "Document parser returned an invalid response." ? "invalid" : result.message).toBe(expected);
  });

  it("passes on the reader's own failure", () => {
    expect(checkPagesAnswer({ type: "error", status: "encrypted", message: "Password required" }, 1)).toEqual({ ok: false, status: "encrypted", message: "Password required" });
  });
});

describe("asking the worker", () => {
  function worker(answer: (message: Record<string, unknown>) => unknown, log: string[]): () => WorkerLike {
    return () => {
      const w: WorkerLike = {
        onmessage: null,
        onerror: null,
        onmessageerror: null,
        terminate: () => void log.push("terminate"),
        postMessage: (message) => {
          const reply = answer(message as Record<string, unknown>);
          if (reply !== undefined) queueMicrotask(() => w.onmessage?.({ data: reply } as MessageEvent));
        },
      };
      return w;
    };
  }

  it("sends a copy of the bytes with the window and ends the worker after the answer", async () => {
    const log: string[] = [];
    const bytes = new TextEncoder().encode("%PDF-1.4").buffer;
    let sent: Record<string, unknown> = {};
    const result = await renderPageImages({ bytes, first: 3, width: 640 }, {
      workerFactory: worker((m) => ((sent = m), { type: "pages", pageCount: 3, pages: [{ page: 3, width: 10, height: 10, image: png() }] }), log),
    });
    expect(result.ok).toBe(true);
    expect(sent).toMatchObject({ type: "pages", first: 3, width: 640 });
    expect(sent.bytes).not.toBe(bytes);
    expect(bytes.byteLength).toBe(8);
    expect(log).toEqual(["terminate"]);
  });

  it.each([
    ["a silent worker", { timeoutMs: 5 }, "Document parsing exceeded its time limit."],
    ["a file over the limit", { big: true }, "Document exceeds the 16 MiB reader limit."],
    ["no worker at all", { noWorker: true }, "This environment does not provide the isolated document reader."],
  ])("%s", async (_, o: { timeoutMs?: number; big?: boolean; noWorker?: boolean }, message) => {
    const log: string[] = [];
    const bytes = new ArrayBuffer(o.big ? 16 * 1024 * 1024 + 1 : 8);
    const workerFactory = o.noWorker ? () => { throw new Error("no"); } : worker(() => undefined, log);
    const result = await renderPageImages({ bytes, first: 1, width: 100 }, { timeoutMs: o.timeoutMs ?? 1000, workerFactory });
    expect(result).toMatchObject({ ok: false, message });
  });
});
