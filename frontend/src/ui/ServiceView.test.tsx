import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ShellProvider } from "../context/ShellContext";
import { ServiceView } from "./ServiceView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <ShellProvider>
        <ServiceView />
      </ShellProvider>,
    );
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
