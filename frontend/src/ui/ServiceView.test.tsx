import { afterEach, describe, expect, it } from "vitest";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ShellProvider, useShell } from "../context/ShellContext";
import type { WorkShellStore } from "../shell/workShell";
import { ServiceView, useServiceNavigation } from "./ServiceView";

let root: Root | null = null;
let container: HTMLElement;

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  delete window.velquinDesktop;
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
