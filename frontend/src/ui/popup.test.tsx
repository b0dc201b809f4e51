// Menus close on Escape and on a press elsewhere; dialogs hold the focus while open; the narrow-window
// check follows the window's width.
import { act, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { isNarrowWindow, sidebarCollapsed } from "../sidebar/sidebarModel";
import { useDialog, useDismiss } from "../shell/popup";
import { useNarrowWindow } from "./useNarrowWindow";

let root: Root | null = null;
let container: HTMLElement;

async function render(node: React.ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root?.render(node));
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
});

const byId = (id: string) => document.getElementById(id) as HTMLElement;
const press = (el: Element) => act(async () => void el.dispatchEvent(new Event("pointerdown", { bubbles: true })));
const key = (name: string, target: Element = document.body) =>
  act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true })));

function Menu() {
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement | null>(null);
  useDismiss(area, open, () => setOpen(false));
  return (
    <>
      <div ref={area}>
        <button id="trigger" onClick={() => setOpen((v) => !v)} />
        {open ? (
          <div id="menu" role="menu">
            <button id="item" />
          </div>
        ) : null}
      </div>
      <p id="elsewhere">text</p>
    </>
  );
}

describe("a menu", () => {
  it.each([
    { what: "Escape", act: () => key("Escape"), open: false },
    { what: "a press elsewhere on the page", act: () => press(byId("elsewhere")), open: false },
    { what: "a press on one of its items", act: () => press(byId("item")), open: true },
    { what: "a press on its own button", act: () => press(byId("trigger")), open: true },
    { what: "another key", act: () => key("ArrowDown"), open: true },
  ])("after $what is open: $open", async ({ act: perform, open }) => {
    await render(<Menu />);
    await act(async () => byId("trigger").click());
    expect(byId("menu")).not.toBeNull();
    await perform();
    expect(document.getElementById("menu") !== null).toBe(open);
  });

  it("closes on Escape even when the focus is inside it and a view stops the key", async () => {
    await render(<Menu />);
    await act(async () => byId("trigger").click());
    byId("menu").addEventListener("keydown", (e) => e.stopPropagation());
    await key("Escape", byId("item"));
    expect(document.getElementById("menu")).toBeNull();
  });
});

function Dialog({ onClose, field }: { onClose: () => void; field: boolean }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useDialog(ref, onClose);
  return (
    <div ref={ref} id="dialog" role="dialog" tabIndex={-1}>
      <p>text</p>
      {field ? <input id="field" autoFocus /> : null}
      <button id="first">ok</button>
    </div>
  );
}

function WithDialog({ field }: { field: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button id="opener" onClick={() => setOpen(true)} />
      {open ? <Dialog field={field} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

describe("a dialog", () => {
  it.each([
    { field: false, focused: "first" },
    { field: true, focused: "field" },
  ])("takes the focus ($focused) when it opens and gives it back on Escape", async ({ field, focused }) => {
    await render(<WithDialog field={field} />);
    byId("opener").focus();
    await act(async () => byId("opener").click());
    expect(document.activeElement?.id).toBe(focused);
    await key("Escape");
    expect(document.getElementById("dialog")).toBeNull();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(document.activeElement?.id).toBe("opener");
  });
});

function Width() {
  const narrow = useNarrowWindow();
  return <output id="narrow">{String(narrow)}</output>;
}

const setWidth = (width: number) =>
  act(async () => {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
    window.dispatchEvent(new Event("resize"));
  });

describe("the narrow window", () => {
  it.each([
    [0, false],
    [320, true],
    [640, true],
    [641, false],
    [1280, false],
    [Number.NaN, false],
  ])("a window %d pixels wide is narrow: %s", (width, narrow) => {
    expect(isNarrowWindow(width)).toBe(narrow);
  });

  it.each([
    [true, false, true],
    [false, true, true],
    [false, false, false],
  ])("narrow %s and stored collapse %s collapse the sidebar: %s", (narrow, stored, collapsed) => {
    expect(sidebarCollapsed(narrow, stored)).toBe(collapsed);
  });

  it("follows the window as it grows after sign-in and shrinks again", async () => {
    const before = window.innerWidth;
    try {
      await setWidth(500);
      await render(<Width />);
      expect(byId("narrow").textContent).toBe("true");
      await setWidth(1280);
      expect(byId("narrow").textContent).toBe("false");
      await setWidth(600);
      expect(byId("narrow").textContent).toBe("true");
    } finally {
      Object.defineProperty(window, "innerWidth", { configurable: true, value: before });
    }
  });
});
