// The models view over a host that answers the runtime commands the way the core does.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../context/AppContext";
import { installBridge } from "../../bridge/bridge";
import { DesktopEffects } from "../../effects/DesktopEffects";
import { setHostForTests, type Host } from "../../platform/host";
import ModelsView from "./ModelsView";

type Handler = (args: Record<string, unknown>) => unknown;

function fakeHost(answers: Record<string, Handler>, kind: Host["kind"]) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, (e: { payload: unknown }) => void>();
  const host: Host = {
    kind,
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw `not_built: ${cmd}`;
      return answer(args);
    },
    listen: async (event, handler) => {
      listeners.set(event, handler as (e: { payload: unknown }) => void);
      return async () => {
        listeners.delete(event);
      };
    },
  };
  return { host, calls, emit: (event: string, payload: unknown) => listeners.get(event)?.({ payload }) };
}

let root: Root | null = null;
let container: HTMLElement;

async function mount(answers: Record<string, Handler>, kind: Host["kind"] = "browser") {
  // the runtime is started from this view only: nothing starts it on its own here
  localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify({ runtime: { autoStart: false } }));
  localStorage.setItem("velquin_desktop_state", JSON.stringify({ step: "workspace", mode: "normal", user: null, authSession: null }));
  const fake = fakeHost({ machine_memory: () => ({ totalBytes: 16 * 1024 ** 3 }), ...answers }, kind);
  setHostForTests(fake.host);
  installBridge(fake.host);
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <AppProvider>
        <DesktopEffects>
          <ModelsView />
        </DesktopEffects>
      </AppProvider>,
    );
  });
  await settle();
  return fake;
}

const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));
const state = () => container.querySelector("[data-testid=runtime-state]")?.textContent;
const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
const click = async (text: string) => {
  const b = button(text);
  if (!b) throw new Error(`no button ${text}: ${container.textContent}`);
  await act(async () => b.click());
};

beforeEach(() => {
  localStorage.clear();
  // the runtime's own HTTP API is not there
  vi.stubGlobal("fetch", () => Promise.reject(new TypeError("connection refused")));
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  delete window.velquinDesktop;
  setHostForTests(null);
  vi.unstubAllGlobals();
});

describe("the runtime in the models view", () => {
  it("installs a missing runtime with its progress and shows it running", async () => {
    let installed = false;
    let finish: (v: unknown) => void = () => undefined;
    const fake = await mount({
      runtime_manager_status: () => ({ state: installed ? "running" : "stopped", binaryFound: installed, system: installed ? {} : null }),
      runtime_manager_install_update: () => new Promise((r) => (finish = r)),
    });
    expect(state()).toBe("Не установлен");
    expect(button("Запустить")).toBeUndefined();

    await click("Установить runtime");
    await settle();
    const install = fake.calls.find((c) => c.cmd === "runtime_manager_install_update");
    expect(install?.args.payload).toMatchObject({ startAfterInstall: true, compute: "auto", channel: "stable" });
    expect(state()).toBe("Устанавливается");
    // nothing else can be done while it installs
    expect(button("Установить runtime")).toBeUndefined();

    await act(async () => fake.emit("runtime-install-progress", { stage: "download", what: "runtime", received: 30, total: 120 }));
    expect(container.querySelector("[data-testid=runtime-install-progress]")?.textContent).toBe("Скачивается runtime · 25%");

    installed = true;
    await act(async () => finish({ release: { runtimeVersion: "1.2.0" }, status: { state: "running" } }));
    await settle();
    expect(state()).toBe("Работает");
    expect(container.querySelector("[data-testid=runtime-install-progress]")?.textContent).toBe("Runtime установлен");
    expect(button("Остановить")).toBeDefined();
  });

  it("tells a failed install and offers it again", async () => {
    await mount({
      runtime_manager_status: () => ({ state: "stopped", binaryFound: false }),
      runtime_manager_install_update: () => Promise.reject("Runtime checksum mismatch: 00ff"),
    });
    await click("Установить runtime");
    await settle();
    expect(container.querySelector("[data-testid=runtime-install-progress]")?.textContent).toBe("Runtime checksum mismatch: 00ff");
    expect(state()).toBe("Не установлен");
    expect(button("Установить runtime")?.disabled).toBe(false);
  });

  it("checks for an update and installs it from the release line", async () => {
    const fake = await mount({
      runtime_manager_status: () => ({ state: "running", binaryFound: true, system: {} }),
      runtime_manager_check_update: () => ({ runtimeVersion: "1.3.0", installedVersion: "1.2.0", updateAvailable: true, notes: "Быстрее" }),
      runtime_manager_install_update: () => ({}),
    });
    await click("Проверить обновление");
    await settle();
    expect(container.querySelector("[data-testid=runtime-release]")?.textContent).toContain("Доступна версия 1.3.0");
    await click("Обновить runtime");
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "runtime_manager_install_update")).toHaveLength(1);
  });

  const diagnosing = (save: Handler) => ({
      runtime_manager_status: () => ({ state: "error", binaryFound: true, error: "runtime exited" }),
      runtime_manager_diagnose: () => ({
        id: "20260101-abc",
        report: {
          schema_version: 1,
          checks: [
            { name: "host_start", status: "fail", code: "host_exited" },
            { name: "worker_start", status: "skipped" },
          ],
        },
      }),
      runtime_manager_save_diagnostics: save,
  });

  it("runs the diagnostics, tells the failed checks and saves the report in the dialog", async () => {
    const fake = await mount(diagnosing(() => ({ saved: true })), "desktop");
    await click("Диагностика");
    await settle();
    const report = container.querySelector("[data-testid=runtime-diagnostics]")?.textContent ?? "";
    expect(report).toContain("Проверка нашла неполадки");
    expect(report).toContain("Запуск runtime не пройден (host_exited)");
    expect(report).toContain("Запуск worker пропущен");
    await click("Сохранить отчёт");
    await settle();
    expect(fake.calls.find((c) => c.cmd === "runtime_manager_save_diagnostics")?.args).toEqual({ id: "20260101-abc", path: null });
    expect(container.querySelector("[data-testid=diagnostics-saved]")?.textContent).toBe("Отчёт сохранён");
  });

  // the browser has no save dialog: the place is typed, the core checks it and says why it refuses
  it("saves the report to a typed place in the browser", async () => {
    const fake = await mount(
      diagnosing(({ path }) => (path === "/home/u/old.zip" ? Promise.reject("Файл уже есть: /home/u/old.zip. Укажите другое имя.") : { saved: true, path: "/home/u/r.zip" })),
    );
    await click("Диагностика");
    await settle();
    await click("Сохранить отчёт");
    const field = container.querySelector<HTMLInputElement>("[data-testid=diagnostics-save-path] input")!;
    const type = async (text: string) => {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await click("Сохранить");
      await settle();
    };
    await type("  ");
    expect(container.querySelector("[data-testid=diagnostics-save-path] [role=alert]")?.textContent).toBe("Укажите путь.");
    await type(" /home/u/old.zip ");
    expect(container.querySelector("[data-testid=diagnostics-save-path] [role=alert]")?.textContent).toBe("Файл уже есть: /home/u/old.zip. Укажите другое имя.");
    await type("/home/u/r.zip");
    const saves = fake.calls.filter((c) => c.cmd === "runtime_manager_save_diagnostics").map((c) => c.args);
    expect(saves).toEqual([{ id: "20260101-abc", path: "/home/u/old.zip" }, { id: "20260101-abc", path: "/home/u/r.zip" }]);
    expect(container.querySelector("[data-testid=diagnostics-save-path]")).toBeNull();
    expect(container.querySelector("[data-testid=diagnostics-saved]")?.textContent).toBe("Отчёт сохранён: /home/u/r.zip");
    // saving again leaves the last save unsaid until this one is done
    await click("Сохранить отчёт");
    expect(container.querySelector("[data-testid=diagnostics-saved]")).toBeNull();
  });

  it("shows the core's refusal of an action", async () => {
    await mount({
      runtime_manager_status: () => ({ state: "stopped", binaryFound: true }),
      runtime_manager_start: () => Promise.reject("Дождитесь завершения установки или запуска runtime"),
    });
    await click("Запустить");
    await settle();
    expect(container.querySelector("[role=alert]")?.textContent).toBe("Дождитесь завершения установки или запуска runtime");
  });
});
