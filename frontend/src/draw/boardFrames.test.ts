import { describe, expect, it } from "vitest";
import { INERT_FRAME_NOTICE, inertFrame, inertFrames, showsFrameDocument, storedFrames } from "./boardFrames";

const refresh = '<meta http-equiv="refresh" content="0;url=http://127.0.0.1:9/">';
const notice = { status: "error", message: INERT_FRAME_NOTICE };

describe("a board's embedded pages", () => {
  it.each([
    ["a finished page", { status: "done", html: refresh }],
    ["an error whose text the editor writes into the frame", { status: "error", message: refresh }],
    ["a page still coming", { status: "pending" }],
    ["something that is no page at all", "<b>x</b>"],
    ["a notice with more beside it", { ...notice, html: refresh }],
  ])("never reach the editor: %s", (_name, generationData) => {
    const element = { id: "e", type: "iframe", version: 3, customData: { generationData, note: "kept" } };
    const shown = inertFrame(element);
    expect(showsFrameDocument(element)).toBe(true);
    expect(showsFrameDocument(shown)).toBe(false);
    expect((shown.customData as Record<string, unknown>).generationData).toEqual(notice);
    // and go back into the stored scene exactly as they came
    expect(storedFrames([shown])).toEqual([element]);
  });

  it("leaves every other element, and a held page, as it is", () => {
    const others = [
      { id: "r", type: "rectangle", customData: { generationData: { status: "done", html: refresh } } },
      { id: "m", type: "embeddable", link: "http://127.0.0.1:9/" },
      { id: "n", type: "iframe" },
      { id: "h", type: "iframe", customData: { generationData: notice, velquinHeldDocument: { status: "done", html: "x" } } },
    ];
    expect(inertFrames(others)).toEqual(others);
    expect(storedFrames(others.slice(0, 3))).toEqual(others.slice(0, 3));
  });
});
