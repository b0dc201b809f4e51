import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../bridge/bridge";
import { setHostForTests, type Host } from "../platform/host";
import { StepTitlebar } from "./WindowControls";

let root: Root | null = null;
let container: HTMLElement | null = null;

function onPlatform(platform: string) {
  Object.defineProperty(navigator, "platform", { value: platform, configurable: true });
}

async function mount(kind: Host["kind"], platform: string) {
  onPlatform(platform);
  const sent: string[] = [];
  const fake: Host = {
    kind,
    invoke: async (cmd) => {
      sent.push(cmd);
      return false;
    },
    listen: async () => async () => undefined,
  };
  setHostForTests(fake);
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
  installBridge(fake);
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container as HTMLElement);
    root.render(<StepTitlebar />);
  });
  return sent;
}

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
  setHostForTests(null);
});

describe("the strip above the sign-in screens", () => {
  it.each([
    { kind: "desktop" as const, platform: "Linux x86_64", drawn: true },
    { kind: "desktop" as const, platform: "Win32", drawn: true },
    { kind: "desktop" as const, platform: "MacIntel", drawn: false },
    { kind: "browser" as const, platform: "Linux x86_64", drawn: false },
  ])("$kind on $platform: drawn $drawn", async ({ kind, platform, drawn }) => {
    await mount(kind, platform);
    const bar = container?.querySelector("header[data-drag-region]");
    expect(bar !== null && bar !== undefined).toBe(drawn);
    if (drawn) {
      const labels = [...(bar as Element).querySelectorAll("button")].map((b) => b.getAttribute("aria-label"));
      expect(labels).toEqual(["Свернуть", "Развернуть", "Закрыть"]);
    }
  });

  it("closes the window from its own button", async () => {
    const sent = await mount("desktop", "Linux x86_64");
    const close = container?.querySelector('button[aria-label="Закрыть"]') as HTMLButtonElement;
    await act(async () => close.click());
    expect(sent).toContain("window_close");
  });
});
