// The setup page of the desktop shortcut and switches, in the desktop window and in the browser host.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { AppProvider } from "../../context/AppContext";
import { installBridge } from "../../bridge/bridge";
import { setHostForTests, type Host } from "../../platform/host";
import { ALL_SECTIONS } from "../../shell/sections";
import { ShortcutPage } from "./SetupPages";

let root: Root | null = null;
let container: HTMLElement;

async function mount(kind: Host["kind"]) {
  const calls: string[] = [];
  const host: Host = {
    kind,
    invoke: async (cmd) => {
      calls.push(cmd);
      // what each host answers for a shortcut the machine cannot register
      if (cmd === "desktop_shortcuts_set") throw kind === "browser" ? "a global shortcut needs the desktop window; this host runs without one" : "the key combination \"Ctrl+Shift+Space\" could not be registered: another application holds it";
      return null;
    },
    listen: async () => async () => undefined,
  };
  setHostForTests(host);
  installBridge(host);
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <AppProvider>
        <ShortcutPage platform="linux" />
      </AppProvider>,
    );
  });
  await act(() => new Promise((r) => setTimeout(r, 10)));
  const switches = [...container.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
  return { calls, switches, alert: container.querySelector("[role=alert]"), text: container.textContent ?? "" };
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  setHostForTests(null);
  delete window.velquinDesktop;
  localStorage.clear();
});

describe("the shortcut page of the setup", () => {
  it("in the browser host says once that these work in the app, with no error and no switch to flip", async () => {
    const page = await mount("browser");
    expect(page.alert).toBeNull();
    expect(page.calls).not.toContain("desktop_shortcuts_set");
    expect(page.text).toContain("они действуют в окне приложения Velquin Desktop");
    expect(page.switches.map((s) => s.disabled)).toEqual([true, true]);
  });

  it("in the desktop window registers the shortcut and shows why it could not", async () => {
    const page = await mount("desktop");
    expect(page.calls).toContain("desktop_shortcuts_set");
    expect(page.alert?.textContent).toContain("Сочетание не зарегистрировано");
    expect(page.switches.map((s) => s.disabled)).toEqual([false, false]);
    expect(container.querySelector("[data-testid=setup-desktop-only]")).toBeNull();
  });

  it("points to the settings section where the shortcut is chosen", async () => {
    const page = await mount("desktop");
    const section = /Сочетание меняется в Настройках → (.+)$/m.exec(container.querySelector(".setup-caption")?.textContent ?? "")?.[1];
    expect(ALL_SECTIONS.find((s) => s.label === section)?.id).toBe("desktop");
    expect(page.text).not.toContain("Общие");
  });
});
