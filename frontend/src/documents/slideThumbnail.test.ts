import { strToU8, zipSync } from "fflate";
import { describe, expect, it } from "vitest";
import { drawSlide, readFirstSlide, readSlides, slideShapes, thumbnailSize } from "./slideThumbnail";

const SIZE = { width: 12192000, height: 6858000 };

function shape(body: string, xfrm = '<a:xfrm><a:off x="1000" y="2000"/><a:ext cx="3000" cy="4000"/></a:xfrm>', ph = "") {
  return `<p:sp><p:nvSpPr><p:nvPr>${ph}</p:nvPr></p:nvSpPr><p:spPr>${xfrm}${body}</p:spPr><p:txBody><a:p><a:r><a:rPr sz="3200" b="1"><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:rPr><a:t>Hello &amp; bye</a:t></a:r><a:br/><a:r><a:t>second</a:t></a:r></a:p><a:p/></p:txBody></p:sp>`;
}

function pptx(slides: Record<number, string>, size = SIZE): Uint8Array {
  const files: Record<string, Uint8Array> = {
    "[Content_Types].xml": strToU8("<Types/>"),
    "ppt/presentation.xml": strToU8(`<p:presentation><p:sldSz cx="${size.width}" cy="${size.height}"/></p:presentation>`),
  };
  for (const [n, body] of Object.entries(slides)) files[`ppt/slides/slide${n}.xml`] = strToU8(`<p:sld><p:cSld>${body}</p:cSld></p:sld>`);
  return zipSync(files);
}

describe("slide shapes", () => {
  it("reads place, fill, outline and text of a shape", () => {
    const { shapes } = slideShapes(shape('<a:solidFill><a:srgbClr val="00FF00"/></a:solidFill><a:ln><a:solidFill><a:srgbClr val="0000ff"/></a:solidFill></a:ln>'), SIZE);
    expect(shapes).toEqual([
      { x: 1000, y: 2000, width: 3000, height: 4000, fill: "#00ff00", line: "#0000ff", picture: false, paragraphs: ["Hello & bye\nsecond", ""], size: 32, color: "#ff0000", bold: true, placeholder: null },
    ]);
  });

  it.each([
    ["title", { y: SIZE.height * 0.05, height: SIZE.height * 0.18 }],
    ["body", { y: SIZE.height * 0.28, height: SIZE.height * 0.62 }],
  ])("a %s placeholder without a place of its own gets the usual one", (type, expected) => {
    const { shapes } = slideShapes(shape("", "", `<p:ph type="${type}"/>`), SIZE);
    expect(shapes[0]).toMatchObject({ placeholder: type, ...expected });
  });

  it("takes the slide background and marks pictures; a bad colour is no colour", () => {
    const xml = `<p:bg><p:bgPr><a:solidFill><a:srgbClr val="112233"/></a:solidFill></p:bgPr></p:bg><p:pic><p:spPr><a:xfrm><a:off x="1" y="2"/><a:ext cx="3" cy="4"/></a:xfrm></p:spPr></p:pic>${shape('<a:solidFill><a:srgbClr val="url(x)"/></a:solidFill>')}`;
    const { background, shapes } = slideShapes(xml, SIZE);
    expect(background).toBe("#112233");
    expect(shapes.map((s) => [s.picture, s.fill])).toEqual([[true, null], [false, null]]);
  });
});

describe("the first slide of a package", () => {
  it("is the lowest-numbered slide with the package's slide size", () => {
    const layout = readFirstSlide(pptx({ 3: shape(""), 2: shape("", '<a:xfrm><a:off x="7" y="8"/><a:ext cx="9" cy="10"/></a:xfrm>') }));
    expect([layout.width, layout.height]).toEqual([SIZE.width, SIZE.height]);
    expect(layout.shapes.map((s) => s.x)).toEqual([7]);
  });

  it.each([
    ["not a package", new TextEncoder().encode("just text"), "Office package has no valid ZIP directory."],
    ["no presentation part", zipSync({ "ppt/slides/slide1.xml": strToU8("<p:sld/>") }), "Office package lacks ppt/presentation.xml."],
    ["too many slides", pptx(Object.fromEntries(Array.from({ length: 501 }, (_, i) => [i + 1, ""]))), "Presentation has too many slides."],
    ["a legacy file", new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0, 0, 0]), "Legacy PPT is unsupported; save it as PPTX."],
  ])("%s is refused", (_, bytes, message) => {
    expect(() => readFirstSlide(bytes)).toThrow(message);
  });

  it("an empty presentation is a blank slide", () => {
    expect(readFirstSlide(pptx({})).shapes).toEqual([]);
  });

  it("every slide comes in the order of its number, not of its name", () => {
    const at = (x: number) => shape("", `<a:xfrm><a:off x="${x}" y="0"/><a:ext cx="9" cy="9"/></a:xfrm>`);
    const slides = readSlides(pptx({ 10: at(10), 2: at(2), 1: at(1) }));
    expect(slides.map((s) => s.shapes[0].x)).toEqual([1, 2, 10]);
    expect(slides.every((s) => s.width === SIZE.width)).toBe(true);
    expect(readSlides(pptx({}))).toEqual([]);
  });
});

describe("drawing a slide", () => {
  it.each([
    [SIZE, { width: 640, height: 360 }],
    [{ width: 6858000, height: 9144000 }, { width: 480, height: 640 }],
  ])("a %j slide is drawn at %j", (size, px) => {
    expect(thumbnailSize(size)).toMatchObject(px);
  });

  it("draws at the side it is given, for a viewer wider than a thumbnail", () => {
    expect(thumbnailSize(SIZE, 1280)).toMatchObject({ width: 1280, height: 720 });
  });

  it("fills the background and each shape, and writes its lines inside its box", () => {
    const calls: string[] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (target, key: string) => (key in target ? target[key] : (...args: unknown[]) => void calls.push(`${key}(${args.map((a) => (typeof a === "number" ? Math.round(a) : a)).join(",")})`)),
      set: (target, key: string, value) => ((target[key] = value), calls.push(`${key}=${value}`), true),
    });
    const layout = readFirstSlide(pptx({ 1: shape('<a:solidFill><a:srgbClr val="00FF00"/></a:solidFill>', '<a:xfrm><a:off x="0" y="0"/><a:ext cx="6096000" cy="3429000"/></a:xfrm>') }));
    drawSlide(layout, ctx as never);
    expect(calls.slice(0, 4)).toEqual(["fillStyle=#ffffff", "fillRect(0,0,640,360)", "fillStyle=#00ff00", "fillRect(0,0,320,180)"]);
    expect(calls.filter((c) => c.startsWith("fillText")).map((c) => c.split(",")[0])).toEqual(["fillText(Hello & bye", "fillText(second"]);
    expect(calls).toContain("font=bold 2.1px sans-serif".replace("2.1", (32 * 12700 * (640 / SIZE.width)).toFixed(1)));
  });
});
