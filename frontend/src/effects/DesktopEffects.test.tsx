import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppProvider, useSettings } from "../context/AppContext";
import { installBridge } from "../bridge/bridge";
import { setHostForTests, type Host } from "../platform/host";
import { getSettingPath } from "../settings/settings";
import { DesktopEffects, useDesktopPower } from "./DesktopEffects";
import { KEEP_AWAKE_UNCONFIRMED } from "./keepAwake";

// The browser host answers every subsystem it lacks like this.
const NOT_BUILT = new Set([
  "runtime_manager_status",
  "runtime_manager_start",
  "runtime_manager_check_update",
  "tray_update",
  "set_dock_icon",
  "desktop_shortcuts_set",
]);

function fakeHost(keepAwakeAnswer: boolean, kind: Host["kind"]) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const host: Host = {
    kind,
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      if (NOT_BUILT.has(cmd)) throw `not_built: ${cmd}`;
      if (cmd === "desktop_keep_awake_set") return args.enabled === true ? keepAwakeAnswer : false;
      return null;
    },
    listen: async () => async () => undefined,
  };
  return { host, calls };
}

function Probe() {
  const app = useSettings();
  const power = useDesktopPower();
  return (
    <output data-awake={String(getSettingPath(app.settings, "desktop.keepAwake"))} data-error={power.error ?? ""} data-pending={String(power.pending)} />
  );
}

let root: Root | null = null;
let container: HTMLElement;

async function mount(settings: unknown, keepAwakeAnswer: boolean, kind: Host["kind"] = "browser") {
  localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify(settings));
  localStorage.setItem("velquin_desktop_state", JSON.stringify({ step: "workspace", mode: "normal", user: null, authSession: null }));
  const fake = fakeHost(keepAwakeAnswer, kind);
  setHostForTests(fake.host);
  installBridge(fake.host);
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <AppProvider>
        <DesktopEffects>
          <Probe />
        </DesktopEffects>
      </AppProvider>,
    );
  });
  await act(() => new Promise((r) => setTimeout(r, 20)));
  return { calls: fake.calls, output: () => container.querySelector("output") as HTMLOutputElement };
}

beforeEach(() => localStorage.clear());
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  delete window.velquinDesktop;
  setHostForTests(null);
});

describe("desktop effects on the page", () => {
  it("applies the stored look and sends the desktop settings while the core lacks them", async () => {
    const { calls } = await mount({ appearance: "dark", code: { fontFamily: "Iosevka", wrap: true }, dockIcon: "orb" }, true);
    const html = document.documentElement;
    expect(html.dataset.mode).toBe("advanced");
    expect(html.style.getPropertyValue("--mono")).toMatch(/^'Iosevka', 'Geist Mono'/);
    expect(html.hasAttribute("data-code-wrap")).toBe(true);
    const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    expect(sent("set_dock_icon")).toEqual([{ icon: "orb" }]);
    expect(sent("desktop_shortcuts_set")).toEqual([
      { payload: { quickAccessShortcut: "CommandOrControl+Shift+Space", voiceShortcut: "none" } },
    ]);
    // the runtime start asked for the status, was refused, and stopped there
    expect(sent("runtime_manager_status")).toHaveLength(1);
    expect(sent("runtime_manager_start")).toHaveLength(0);
    // the core starts with the guard off: nothing to send for a stored "off"
    expect(sent("desktop_keep_awake_set")).toEqual([]);
  });

  it("turns keep-awake back off and shows why when the core does not confirm it", async () => {
    const { calls, output } = await mount({ desktop: { keepAwake: true } }, false);
    expect(calls.filter((c) => c.cmd === "desktop_keep_awake_set").map((c) => c.args.enabled)).toEqual([true]);
    expect(output().dataset.awake).toBe("false");
    expect(output().dataset.error).toBe(KEEP_AWAKE_UNCONFIRMED);
    expect(output().dataset.pending).toBe("false");
  });

  it.each([
    // the desktop host pops up its own menu instead of the browser's
    { kind: "desktop" as const, suppressed: true, menus: 1 },
    // the browser host has no menu of its own: the browser's must show
    { kind: "browser" as const, suppressed: false, menus: 0 },
  ])("a right-click in a text field in the $kind host", async ({ kind, suppressed, menus }) => {
    const { calls } = await mount({}, false, kind);
    const field = document.createElement("input");
    container.append(field);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    field.dispatchEvent(event);
    await act(() => Promise.resolve());
    expect(event.defaultPrevented).toBe(suppressed);
    expect(calls.filter((c) => c.cmd === "show_edit_menu")).toHaveLength(menus);
  });
});
