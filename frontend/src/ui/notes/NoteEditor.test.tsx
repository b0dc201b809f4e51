// The note editor on the page: what a note opens with, and what it hands up as the user edits.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { NoteEditor } from "./NoteEditor";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  // each test's page starts without the editor's styles, as a page that opens its first note
  document.head.querySelectorAll("style").forEach((s) => s.remove());
});

// Opens a note and tells what the page went through meanwhile: blocks drawn and then taken out to
// be drawn again, and styles added once the note was in the page (each lays a large note out anew).
function open(content: string, onContent: (html: () => string) => void = () => undefined) {
  const container = document.createElement("div");
  document.body.append(container);
  const watch = new MutationObserver(() => undefined);
  watch.observe(document.documentElement, { childList: true, subtree: true });
  root = createRoot(container);
  act(() => root!.render(<NoteEditor noteId="n1" title="T" content={content} onTitle={() => undefined} onContent={onContent} />));
  const records = watch.takeRecords();
  watch.disconnect();
  const elements = (nodes: NodeList) => [...nodes].filter((n): n is Element => n.nodeType === Node.ELEMENT_NODE);
  const redrawn = records.filter((r) => container.contains(r.target)).flatMap((r) => elements(r.removedNodes).map((n) => n.nodeName));
  const placed = records.findIndex((r) => elements(r.addedNodes).some((n) => n.matches(".note-body")) && container.contains(r.target));
  const restyled = records.slice(placed + 1).flatMap((r) => elements(r.addedNodes).filter((n) => n.nodeName === "STYLE" || n.nodeName === "LINK").map((n) => n.nodeName));
  return { body: container.querySelector(".note-body") as HTMLElement, redrawn, restyled, placed };
}

it("opens a note drawn and styled once in its place, sanitised, with its blocks as stored", () => {
  const { body, redrawn, restyled, placed } = open(`<h2>Раздел</h2><p>a <strong>b</strong></p><p onclick="x()">c<script>x()</script></p>`);
  expect(body.innerHTML).toBe("<h2>Раздел</h2><p>a <strong>b</strong></p><p>c</p>");
  expect(body.getAttribute("aria-label")).toBe("Текст заметки");
  expect(placed).toBeGreaterThanOrEqual(0);
  expect(redrawn).toEqual([]);
  expect(restyled).toEqual([]);
  expect(document.head.querySelector("style[data-tiptap-style]")).not.toBeNull();
});

it("hands the edited note up as HTML and lets go of its editor when closed", () => {
  let read: (() => string) | null = null;
  const { body } = open("<p>a</p>", (html) => (read = html));
  act(() => (document.querySelector('[aria-label="Жирный"]') as HTMLButtonElement).click());
  const editor = (body as HTMLElement & { editor?: { commands: { insertContent(t: string): boolean }; isDestroyed: boolean } }).editor!;
  act(() => void editor.commands.insertContent("b"));
  expect(read!()).toBe("<p><strong>b</strong>a</p>");
  act(() => root!.unmount());
  root = null;
  expect(editor.isDestroyed).toBe(true);
});

it("a press on a tool leaves the focus in the text, so a key typed at once still goes there", () => {
  const { body } = open("<p>a</p>");
  body.focus();
  for (const name of ["Жирный", "Вставить фото"]) {
    const tool = document.querySelector(`[aria-label="${name}"]`) as HTMLButtonElement;
    expect(tool.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true })), name).toBe(false);
  }
  expect(body.contains(document.activeElement)).toBe(true);
});

it("Enter in the title moves the typing into the text at once, before the next frame", () => {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(<NoteEditor noteId="n2" title="Список" content="" onTitle={() => undefined} onContent={() => undefined} focusTitle />));
  const title = container.querySelector(".note-title") as HTMLInputElement;
  expect(document.activeElement).toBe(title);
  act(() => void title.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  // no frame has passed: a key pressed now must reach the text, not the title
  expect(container.querySelector(".note-body")?.contains(document.activeElement)).toBe(true);
});
