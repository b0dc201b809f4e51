import { describe, expect, it } from "vitest";
import { noteContentHtml, sanitizeNoteFragment, sanitizeNoteHtml } from "./noteHtml";

const htmlOf = (tree: DocumentFragment) => {
  const host = document.createElement("div");
  host.append(tree);
  return host.innerHTML;
};

// What a hostile note from the cloud may carry; none of it may run, load a script or navigate.
describe("note HTML on its way into the main view", () => {
  it.each([
    ["a script element", `<p>a</p><script>window.pwned=1</script>`, "<p>a</p>"],
    ["an event attribute", `<p onclick="pwned()">a</p><img src="https://x/y.png" onerror="pwned()">`, `<p>a</p><img src="https://x/y.png">`],
    ["a javascript: link", `<a href="javascript:pwned()">a</a>`, "<a>a</a>"],
    ["a javascript: link hidden by case and blanks", `<a href=" JaVaScRiPt:pwned()">a</a>`, "<a>a</a>"],
    ["a data: link", `<a href="data:text/html,<script>pwned()</script>">a</a>`, "<a>a</a>"],
    ["an SVG with a script", `<svg onload="pwned()"><script>pwned()</script><a href="javascript:x"><text>t</text></a></svg>`, ""],
    ["an SVG picture", `<img src="data:image/svg+xml,<svg onload=pwned()>">`, "<img>"],
    ["a frame and an object", `<iframe src="https://x"></iframe><object data="x"></object><embed src="x">`, ""],
    ["a form that posts", `<form action="https://x"><input name="a"><button>b</button></form>`, "b"],
    ["styles and classes", `<p style="background:url(javascript:x)" class="evil">a</p><style>*{}</style>`, "<p>a</p>"],
    ["a base and a meta refresh", `<base href="https://x/"><meta http-equiv="refresh" content="0;url=https://x">a`, "a"],
    ["mathml", `<math><mi xlink:href="javascript:x">m</mi></math>`, ""],
    ["a template that hides markup", `<template><img src=x onerror=pwned()></template>a`, "a"],
  ])("drops %s", (_name, html, want) => {
    expect(sanitizeNoteHtml(html)).toBe(want);
    expect(htmlOf(sanitizeNoteFragment(html))).toBe(want);
  });

  it.each([
    ["headings, lists and marks", "<h1>T</h1><ul><li><strong>b</strong> <em>i</em></li></ul>"],
    ["web and mail links", `<p><a href="https://example.org/a?b=1">w</a> <a href="mailto:a@b.c">m</a></p>`],
    ["raster pictures from the web or inline", `<img src="https://x/y.jpg" alt="y"><img src="data:image/png;base64,AAAA">`],
    ["a table", "<table><tbody><tr><td colspan=\"2\">a</td></tr></tbody></table>"],
  ])("keeps %s", (_name, html) => {
    expect(sanitizeNoteHtml(html)).toBe(html);
  });

  it("turns an agent's Markdown into sanitised HTML and leaves HTML notes as HTML", () => {
    expect(noteContentHtml("# План\n\n- один\n- [x](javascript:alert(1))")).toBe("<h1>План</h1>\n<ul>\n<li>один</li>\n<li>[x](javascript:alert(1))</li>\n</ul>\n");
    expect(noteContentHtml("<p>уже HTML <b>жирный</b></p>")).toBe("<p>уже HTML <b>жирный</b></p>");
    expect(noteContentHtml("  ")).toBe("");
    expect(noteContentHtml(undefined)).toBe("");
  });

  it("leaves nothing that runs when the result is put into a live document", () => {
    const hostile = `<img src=x onerror="window.__ran=1"><svg><script>window.__ran=1</script></svg><a href="javascript:window.__ran=1">x</a>`;
    const host = document.createElement("div");
    host.innerHTML = sanitizeNoteHtml(hostile);
    host.querySelector("a")?.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect((window as { __ran?: number }).__ran).toBeUndefined();
    expect(host.querySelectorAll("script, svg, [onerror]").length).toBe(0);
  });
});
