import { afterEach, describe, expect, it, vi } from "vitest";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ShellProvider, useShell } from "../context/ShellContext";
import type { WorkShellStore } from "../shell/workShell";
import { MODAL_LAYER, POPUP_LAYER } from "../shell/modalLayer";
import { ServiceView, useServiceNavigation } from "./ServiceView";

let root: Root | null = null;
let container: HTMLElement;

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  delete window.velquinDesktop;
  vi.restoreAllMocks();
});

async function mount(refuse: "browserAction" | "openExternal") {
  const refusal = async () => Promise.reject("browser: the view is gone");
  window.velquinDesktop = {
    browserOpen: async () => null,
    browserSetBounds: async () => null,
    browserAction: async () => null,
    openExternal: async () => null,
    onBrowserEvent: () => () => undefined,
    [refuse]: refusal,
  };
  await render(<ServiceView />);
}

async function render(node: ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(<ShellProvider>{node}</ShellProvider>);
  });
}

describe("the service view", () => {
  it.each([
    ["browserAction", "←"],
    ["openExternal", "Открыть в браузере"],
  ] as const)("shows the core's refusal of %s", async (refuse, button) => {
    await mount(refuse);
    expect(container.querySelector("[role='alert']")).toBeNull();
    const target = [...container.querySelectorAll("button")].find((b) => b.textContent === button);
    await act(async () => target?.click());
    expect(container.querySelector("[role='alert']")?.textContent).toContain("browser: the view is gone");
  });
});

describe("a page asked for in the service view", () => {
  it("opens the view at it from another view, navigates the open view, and goes on after a return", async () => {
    localStorage.clear();
    const calls: unknown[][] = [];
    let emit: (p: unknown) => void = () => undefined;
    let store: WorkShellStore | null = null;
    window.velquinDesktop = {
      browserOpen: async (...args: unknown[]) => void calls.push(["open", ...args]),
      browserNavigate: async (...args: unknown[]) => void calls.push(["navigate", ...args]),
      browserSetBounds: async () => null,
      onBrowserEvent: (handler: (p: unknown) => void) => {
        emit = handler;
        return () => undefined;
      },
    };
    function Shell() {
      const { shell, workShell } = useShell();
      store = workShell;
      useServiceNavigation(workShell);
      return shell.view === "service" ? <ServiceView /> : <div data-view={shell.view} />;
    }
    await render(<Shell />);
    const ask = (detail: unknown) =>
      act(async () => void window.dispatchEvent(new CustomEvent("velquin:service-navigate", { detail })));
    const site = "http://127.0.0.1:5000";
    const view = () => [store?.get().service, store?.get().view];

    await ask({ service: "id", url: `${site}/account/security` });
    expect(view()).toEqual(["id", "service"]);
    expect(calls).toEqual([["open", "svc-id", `${site}/account/security`, expect.any(Object), expect.stringContaining("nav.site-nav"), null]]);

    await ask({ service: "id", url: `${site}/account/devices` });
    expect(calls.slice(1)).toEqual([["navigate", "svc-id", `${site}/account/devices`]]);
    // where the page goes itself is remembered, and not asked of the view again
    await act(async () => emit({ id: "svc-id", url: `${site}/account/keys`, loading: false }));
    expect(store!.get().urls.id).toBe(`${site}/account/keys`);
    // a service that is not a web page, or one marked soon, is no place for a page
    await ask({ service: "notes", url: `${site}/notes` });
    await ask({ service: "worker", url: `${site}/worker` });
    expect(view()).toEqual(["id", "service"]);
    expect(calls).toHaveLength(2);

    // from another view: back in the service view, whose child view lives on and is navigated
    await act(async () => store!.setView("chat"));
    expect(container.querySelector("[data-view=chat]")).not.toBeNull();
    await ask({ service: "id", url: `${site}/account/billing` });
    expect(view()).toEqual(["id", "service"]);
    expect(calls.slice(2)).toEqual([["navigate", "svc-id", `${site}/account/billing`]]);
  });
});

describe("the service view's place", () => {
  it("is told again only when something changes, and steps aside while a popup or a modal layer lies over it", async () => {
    // the frames the page asks for, run when the test says a frame passes
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => undefined);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.dataset.rect) return new DOMRect(...this.dataset.rect.split(",").map(Number));
      return this.dataset.testid === "service-pane" ? new DOMRect(100, 80, 600, 400) : new DOMRect();
    });
    const placed: Array<[unknown, unknown]> = [];
    window.velquinDesktop = {
      browserOpen: async () => null,
      browserSetBounds: async (_id: unknown, rect: unknown, visible: unknown) => void placed.push([rect, visible]),
      onBrowserEvent: () => () => undefined,
    };
    const pass = async (n = 1) => {
      for (let i = 0; i < n; i++) await act(async () => frames.splice(0).forEach((cb) => cb(0)));
    };
    await render(<ServiceView />);
    await pass(5);
    expect(placed.at(-1)).toEqual([{ x: 100, y: 80, width: 600, height: 400 }, true]);
    expect(frames).toEqual([]);
    const told = placed.length;
    await pass(5);
    expect(placed).toHaveLength(told);

    const layer = (mark: Record<string, string>, rect: string) => {
      const el = document.createElement("div");
      for (const [k, v] of Object.entries(mark)) el.setAttribute(k, v);
      el.dataset.rect = rect;
      return el;
    };
    for (const over of [layer(POPUP_LAYER, "650,100,200,200"), layer(MODAL_LAYER, "0,0,0,0")]) {
      await act(async () => void document.body.append(over));
      await pass();
      expect(placed.at(-1)).toEqual([{ x: 0, y: 0, width: 1, height: 1 }, false]);
      await act(async () => over.remove());
      await pass();
      expect(placed.at(-1)).toEqual([{ x: 100, y: 80, width: 600, height: 400 }, true]);
    }
    // a popup beside the pane leaves it be
    const beside = layer(POPUP_LAYER, "720,100,200,200");
    await act(async () => void document.body.append(beside));
    await pass();
    expect(placed.at(-1)?.[1]).toBe(true);
    beside.remove();
  });
});
