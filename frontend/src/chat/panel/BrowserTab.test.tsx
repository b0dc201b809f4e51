import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../../bridge/bridge";
import type { HostEvent } from "../../platform/host";
import { openWorkbench } from "../artifacts/artifacts";
import { __testing } from "../../layout/layoutStore";
import { MODAL_LAYER, POPUP_LAYER } from "../../shell/modalLayer";
import { Workbench } from "./Workbench";
// The core's own inspector file: the tab must hand over this very text.
import INSPECTOR from "../../../../src/browser/inspector.js?raw";

const HOST_ERROR = "вкладки браузера открываются только в окне приложения: в режиме --browser их нет";

type Args = Record<string, unknown>;
let calls: [string, Args][] = [];
let answers: Record<string, (args: Args) => unknown> = {};
let listeners: ((e: HostEvent) => void)[] = [];
let observers: (() => void)[] = [];
let rect = { left: 500, top: 120, width: 640, height: 480 };
let root: Root | null = null;
let container: HTMLElement | null = null;
// The core's side of it: which tab views exist.
let views = new Set<string>();

const callsOf = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
const settle = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const emit = (payload: unknown) => act(async () => listeners.forEach((h) => h({ event: "browser-event", payload } as HostEvent)));
const q = <T extends Element = HTMLElement>(sel: string) => container!.querySelector<T>(sel);
const click = async (el: Element | null | undefined) => {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await settle();
};
const button = (text: string) => Array.from(container!.querySelectorAll("button")).find((b) => b.textContent === text || b.getAttribute("aria-label") === text);
const browserTabId = () => {
  const stored = JSON.parse(localStorage.getItem("velquin-desktop.workbench.v2.acc/c1") ?? "{}");
  return (stored.sideTabs ?? []).find((t: { kind: string }) => t.kind === "browser")?.id as string;
};

async function mount(visible = true) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<Workbench account="acc" chatId="c1" projectPath="/p" visible={visible}><div>chat</div></Workbench>));
}

async function openBrowser(url = "https://example.org/") {
  await act(async () => openWorkbench({ kind: "browser", url }));
  await settle();
}

beforeEach(() => {
  localStorage.clear();
  __testing.forget();
  calls = [];
  listeners = [];
  observers = [];
  views = new Set();
  rect = { left: 500, top: 120, width: 640, height: 480 };
  answers = {
    browser_open: (a) => (views.add(String(a.id)), true),
    browser_set_bounds: (a) => views.has(String(a.id)),
    browser_close: (a) => views.delete(String(a.id)),
  };
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
  installBridge({
    invoke: async (cmd: string, args?: Args) => {
      calls.push([cmd, args ?? {}]);
      const answer = answers[cmd];
      return answer ? answer(args ?? {}) : null;
    },
    listen: async (event: string, handler: (e: HostEvent) => void) => {
      if (event === "browser-event") listeners.push(handler);
      return async () => void (listeners = listeners.filter((h) => h !== handler));
    },
  } as never);
  vi.stubGlobal(
    "ResizeObserver",
    class {
      cb: () => void;
      constructor(cb: () => void) {
        this.cb = cb;
      }
      observe() {
        observers.push(this.cb);
      }
      disconnect() {
        observers = observers.filter((o) => o !== this.cb);
      }
    },
  );
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => (cb(0), 1));
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    // an element of a test says where it lies as "left,top,width,height"
    if (this.dataset.rect) return new DOMRect(...this.dataset.rect.split(",").map(Number));
    if (!this.classList.contains("browser-view")) return new DOMRect();
    return new DOMRect(rect.left, rect.top, rect.width, rect.height);
  });
});

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("browser tab", () => {
  it("opens its page as a view at the body's window rectangle with the inspector as its first script", async () => {
    await mount();
    await openBrowser("https://example.org/");
    const id = browserTabId();
    expect(callsOf("browser_open")).toEqual([
      { id, url: "https://example.org/", x: 500, y: 120, width: 640, height: 480, initScript: INSPECTOR, userAgent: null },
    ]);
    expect(INSPECTOR).toContain("__velquinInspect");
    expect(q("[data-testid=browser-error]")).toBeNull();
  });

  it("follows the body's size and place, and leaves an unchanged place alone", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    rect = { left: 420, top: 120, width: 720, height: 300 };
    await act(async () => observers.forEach((cb) => cb()));
    await settle();
    rect = { left: 10, top: 40, width: 200, height: 100 };
    await act(async () => void window.dispatchEvent(new Event("resize")));
    await settle();
    await act(async () => void window.dispatchEvent(new Event("resize")));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([
      { id, x: 420, y: 120, width: 720, height: 300, visible: true },
      { id, x: 10, y: 40, width: 200, height: 100, visible: true },
    ]);
    expect(callsOf("browser_open")).toEqual([]);
  });

  it("places the view one call at a time, so the newest place is the last the core carries out", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    const held: (() => void)[] = [];
    answers.browser_set_bounds = (a) => new Promise((resolve) => held.push(() => resolve(views.has(String(a.id)))));
    const answerNext = async () => {
      await act(async () => held.shift()!());
      await settle();
    };
    const places = () => callsOf("browser_set_bounds").map((a) => (a.visible ? a.height : "aside"));
    for (const height of [300, 200, 100]) {
      rect = { ...rect, height };
      await act(async () => observers.forEach((cb) => cb()));
      await settle();
    }
    expect(places()).toEqual([300]);
    await answerNext();
    expect(places()).toEqual([300, 100]);
    await click(button("+"));
    expect(places()).toEqual([300, 100]);
    await answerNext();
    expect(places()).toEqual([300, 100, "aside"]);
    await answerNext();
    expect(held).toEqual([]);
    expect(callsOf("browser_set_bounds").at(-1)).toEqual({ id, x: 0, y: 0, width: 1, height: 1, visible: false });
  });

  it("places the page where the body moved while it was opening", async () => {
    let answer: () => void = () => undefined;
    answers.browser_open = (a) => new Promise((resolve) => (answer = () => resolve((views.add(String(a.id)), true))));
    await mount();
    await openBrowser();
    const id = browserTabId();
    expect(callsOf("browser_open")).toEqual([expect.objectContaining({ id, height: 480 })]);
    rect = { ...rect, height: 260 };
    await act(async () => observers.forEach((cb) => cb()));
    await settle();
    await act(async () => answer());
    await settle();
    expect(callsOf("browser_set_bounds").at(-1)).toEqual({ id, x: 500, y: 120, width: 640, height: 260, visible: true });
  });

  it("hides the page while another tab or view covers it, and shows the same page again", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    await click(button("+"));
    expect(callsOf("browser_set_bounds")).toEqual([expect.objectContaining({ id, visible: false })]);
    calls = [];
    await click(q("[data-testid=tab-browser]"));
    expect(callsOf("browser_set_bounds")).toEqual([{ id, x: 500, y: 120, width: 640, height: 480, visible: true }]);
    calls = [];
    await act(async () => root!.render(<Workbench account="acc" chatId="c1" projectPath="/p" visible={false}><div>chat</div></Workbench>));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([expect.objectContaining({ id, visible: false })]);
    expect(callsOf("browser_open")).toEqual([]);
    expect(callsOf("browser_close")).toEqual([]);
  });

  it("steps aside while the workbench asks before closing another tab", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    await click(q("[data-testid=toggle-bottom]"));
    calls = [];
    await click(q("[data-testid=tab-terminal] .tab-close"));
    expect(q("[role=dialog]")).toBeTruthy();
    expect(callsOf("browser_set_bounds")).toEqual([expect.objectContaining({ id, visible: false })]);
    await click(button("Оставить открытым"));
    expect(callsOf("browser_set_bounds").at(-1)).toEqual(expect.objectContaining({ id, visible: true }));
  });

  it("steps aside while any modal dialog of the app is open, and comes back when the last one closes", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    const dialog = () => Object.assign(document.createElement("div"), { role: "dialog" });
    const first = dialog();
    first.setAttribute("aria-modal", "true");
    const second = first.cloneNode() as HTMLElement;
    // the body says what the core last did with the page: a click over it waits for "aside"
    const page = () => q("[data-testid=browser-view]")?.getAttribute("data-page");
    expect(page()).toBe("shown");
    await act(async () => void document.body.append(first, second));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([expect.objectContaining({ id, visible: false })]);
    expect(page()).toBe("aside");
    await act(async () => first.remove());
    await settle();
    expect(callsOf("browser_set_bounds")).toHaveLength(1);
    expect(page()).toBe("aside");
    await act(async () => second.remove());
    await settle();
    expect(callsOf("browser_set_bounds").at(-1)).toEqual({ id, x: 500, y: 120, width: 640, height: 480, visible: true });
    expect(page()).toBe("shown");
    // a popover that is not modal leaves the page where it is
    calls = [];
    const popover = dialog();
    await act(async () => void document.body.append(popover));
    await settle();
    popover.remove();
    expect(callsOf("browser_set_bounds")).toEqual([]);
  });

  it("follows a move of the body that keeps its size, as a change of the layout around it makes", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    rect = { ...rect, left: 380, top: 160 };
    await act(async () => void document.body.append(document.createElement("div")));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([{ id, x: 380, y: 160, width: 640, height: 480, visible: true }]);
  });

  it.each([
    ["a menu", (el: HTMLElement) => (el.setAttribute("role", "menu"), el.setAttribute("data-layer", POPUP_LAYER["data-layer"]))],
    ["a popover of any class", (el: HTMLElement) => ((el.className = "floating-card"), el.setAttribute("data-layer", POPUP_LAYER["data-layer"]))],
    ["a dialog that is not modal", (el: HTMLElement) => (el.setAttribute("role", "dialog"), el.setAttribute("data-layer", POPUP_LAYER["data-layer"]))],
  ])("steps aside while %s of the popup layer lies over the page, and leaves it be while one lies beside it", async (_, make) => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    const beside = document.createElement("div");
    make(beside);
    beside.dataset.rect = "100,120,200,300";
    await act(async () => void document.body.append(beside));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([]);
    const over = document.createElement("div");
    make(over);
    // it reaches into the page's left edge by a pixel
    over.dataset.rect = "300,400,201,50";
    await act(async () => void document.body.append(over));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([expect.objectContaining({ id, visible: false })]);
    await act(async () => over.remove());
    await settle();
    expect(callsOf("browser_set_bounds").at(-1)).toEqual({ id, x: 500, y: 120, width: 640, height: 480, visible: true });
    beside.remove();
  });

  it("steps aside while a backdrop of the modal layer is up, wherever it lies", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    calls = [];
    const backdrop = document.createElement("div");
    backdrop.setAttribute("data-layer", MODAL_LAYER["data-layer"]);
    await act(async () => void document.body.append(backdrop));
    await settle();
    expect(callsOf("browser_set_bounds")).toEqual([expect.objectContaining({ id, visible: false })]);
    await act(async () => backdrop.remove());
    await settle();
    expect(callsOf("browser_set_bounds").at(-1)).toEqual(expect.objectContaining({ id, visible: true }));
  });

  it("opens a page hidden when a dialog was already up as the tab appeared, and shows it once the dialog goes", async () => {
    const up = Object.assign(document.createElement("div"), { role: "dialog" });
    up.setAttribute("aria-modal", "true");
    document.body.append(up);
    await mount();
    await openBrowser();
    expect(callsOf("browser_open")).toEqual([]);
    await act(async () => up.remove());
    await settle();
    expect(callsOf("browser_open")).toHaveLength(1);
  });

  it("hides a page whose opening answered only after the tab was left", async () => {
    let answer: (v: unknown) => void = () => undefined;
    answers.browser_open = (a) => new Promise((resolve) => (answer = () => resolve((views.add(String(a.id)), true))));
    await mount();
    await openBrowser();
    const id = browserTabId();
    expect(callsOf("browser_open")).toHaveLength(1);
    await click(button("+"));
    expect(callsOf("browser_set_bounds").filter((a) => a.visible === false)).toEqual([]);
    await act(async () => answer(true));
    await settle();
    expect(callsOf("browser_set_bounds").at(-1)).toEqual(expect.objectContaining({ id, visible: false }));
  });

  it("closes the view and forgets the tab's pages when the tab closes", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    await emit({ id, url: "https://example.org/", loading: false });
    expect(localStorage.getItem(`velquin-desktop.workbench.browser.${id}`)).not.toBeNull();
    await click(q("[data-testid=tab-browser] .tab-close"));
    expect(callsOf("browser_close")).toEqual([{ id }]);
    expect(views.size).toBe(0);
    expect(localStorage.getItem(`velquin-desktop.workbench.browser.${id}`)).toBeNull();
  });

  it("keeps the address bar, loading mark, title and stored page in step with the tab's events", async () => {
    await mount();
    await openBrowser("https://example.org/");
    const id = browserTabId();
    const input = () => q<HTMLInputElement>("[data-testid=browser-address]")!;
    await emit({ id, url: "https://example.org/next", loading: true });
    expect(input().value).toBe("https://example.org/next");
    expect(input().getAttribute("aria-busy")).toBe("true");
    await emit({ id: "other", url: "https://elsewhere.test/", loading: false, title: "Чужая" });
    expect(input().value).toBe("https://example.org/next");
    await emit({ id, url: "https://example.org/next", loading: false });
    await emit({ id, title: "Следующая страница" });
    expect(input().getAttribute("aria-busy")).toBe("false");
    expect(q("[data-testid=tab-browser] .tab-title")?.textContent).toBe("Следующая страница");
    expect(JSON.parse(localStorage.getItem(`velquin-desktop.workbench.browser.${id}`)!)).toEqual({
      entries: ["https://example.org/next"],
      index: 0,
    });
  });

  const oldSite = `http://127.0.0.1:4000/${"a".repeat(32)}/docs/index.html#top`;
  const newSite = `http://127.0.0.1:4001/${"b".repeat(32)}/docs/index.html`;
  it.each([
    ["a web page", "https://later.test/", "https://later.test/", []],
    ["a project page under the token of an earlier launch", oldSite, `${newSite}#top`, ["/site/docs/index.html"]],
  ])("reopens the page it last showed after a restart: %s", async (_name, stored, opened, asked) => {
    localStorage.setItem(
      "velquin-desktop.workbench.v2.acc/c1",
      JSON.stringify({ sideOpen: true, sideTabs: [{ id: "browser-old", kind: "browser", params: { url: "https://first.test/" } }], sideActive: "browser-old" }),
    );
    localStorage.setItem("velquin-desktop.workbench.browser.browser-old", JSON.stringify({ entries: ["https://first.test/", stored], index: 1 }));
    localStorage.setItem("velquin.localSites", JSON.stringify([{ token: "a".repeat(32), root: "/site" }]));
    answers.browser_local_url = () => newSite;
    await mount();
    await settle();
    expect(callsOf("browser_local_url").map((a) => a.path)).toEqual(asked);
    expect(callsOf("browser_open").map((a) => a.url)).toEqual([opened]);
  });

  it("shows the host's error in the tab and opens nothing", async () => {
    answers.browser_set_bounds = () => {
      throw HOST_ERROR;
    };
    await mount();
    await openBrowser();
    expect(q("[data-testid=browser-error]")?.textContent).toBe(HOST_ERROR);
    expect(callsOf("browser_open")).toEqual([]);
  });

  it("drives the page: typed addresses, history moves and the core's refusal", async () => {
    await mount();
    await openBrowser();
    const id = browserTabId();
    const input = q<HTMLInputElement>("[data-testid=browser-address]")!;
    const submit = async (text: string) => {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await click(button("Открыть"));
    };
    await submit("docs.example.org/a");
    await submit("localhost:5173");
    answers.browser_navigate = () => {
      throw "открываются только адреса http и https";
    };
    await submit("ftp://example.org/");
    expect(callsOf("browser_navigate")).toEqual([
      { id, url: "https://docs.example.org/a" },
      { id, url: "http://localhost:5173" },
      { id, url: "ftp://example.org/" },
    ]);
    expect(q("[data-testid=browser-error]")?.textContent).toBe("открываются только адреса http и https");
    for (const label of ["Назад", "Вперёд", "Перезагрузить"]) await click(button(label));
    await emit({ id, url: "https://example.org/slow", loading: true });
    expect(button("Перезагрузить")).toBeUndefined();
    await click(button("Остановить"));
    expect(callsOf("browser_action")).toEqual([
      { id, action: "back" },
      { id, action: "forward" },
      { id, action: "reload" },
      { id, action: "stop" },
    ]);
  });

  it("turns the element picker on and off and reads and clears the page's console log", async () => {
    let active = false;
    let entries = [{ n: 1, level: "error", message: "from the first line", stack: "", time: 1 }];
    answers.browser_inspect = (a) => {
      if (a.action === "start") active = true;
      if (a.action === "stop") active = false;
      if (a.action === "logs") return { url: "u", title: "t", entries };
      if (a.action === "clear-logs") {
        const before = entries;
        entries = [];
        return { url: "u", title: "t", entries: before };
      }
      return { active, errors: 0, logs: entries.length };
    };
    await mount();
    await openBrowser();
    const picker = () => button("Выбрать элемент")!;
    await click(picker());
    expect(picker().getAttribute("aria-pressed")).toBe("true");
    await click(picker());
    expect(picker().getAttribute("aria-pressed")).toBe("false");
    await click(button("Журнал консоли"));
    expect(q("[data-testid=browser-logs]")?.textContent).toBe("from the first line");
    await click(button("Очистить"));
    expect(q("[data-testid=browser-logs]")?.textContent).not.toContain("from the first line");
    expect(callsOf("browser_inspect").map((a) => a.action)).toEqual(["start", "stop", "logs", "clear-logs"]);
  });
});
