// The local-model settings sections over a host answering the runtime commands and a runtime
// answering its HTTP API.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider, useSettings } from "../../context/AppContext";
import { installBridge } from "../../bridge/bridge";
import { setHostForTests, type Host } from "../../platform/host";
import { getSettingPath } from "../../settings/settings";
import { ALL_SECTIONS, searchSections } from "../../shell/sections";
import { LocalModelSection, localModelGroups } from "./LocalModelSections";

let root: Root | null = null;
let container: HTMLElement;
let settings: unknown;
const requests: string[] = [];
const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
// the core's answer to a typed folder: the resolved one, or its refusal
const FOLDERS: Record<string, string> = { "/srv/models": "/srv/models", "/home/u/link": "/srv/other" };
const typedFolder = (args: Record<string, unknown>) =>
  FOLDERS[String(args.path)] ?? Promise.reject(`Папка не найдена: ${String(args.path)}`);

function Probe() {
  settings = useSettings().settings;
  return null;
}

function host(status: Record<string, unknown>): Host {
  return {
    kind: "browser",
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      if (cmd === "runtime_manager_status") return status;
      if (cmd === "runtime_manager_choose_models_dir" || cmd === "runtime_manager_choose_import_dir") return typedFolder(args);
      if (cmd === "machine_memory") return { totalBytes: 8 * 1024 ** 3, availableBytes: 3 * 1024 ** 3, gpu: { name: "Radeon 780M", vendor: "amd" } };
      throw `not_built: ${cmd}`;
    },
    listen: async () => async () => undefined,
  };
}

async function mount(id: string, status: Record<string, unknown> = { state: "stopped", binaryFound: true }) {
  localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify({ runtime: { baseUrl: "http://127.0.0.1:8100" } }));
  const h = host(status);
  setHostForTests(h);
  installBridge(h);
  const rows = new Set((localModelGroups(id) ?? []).flatMap((g) => g.rows.map((r) => r.id)));
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <AppProvider>
        <Probe />
        <LocalModelSection id={id} rows={rows} />
      </AppProvider>,
    );
  });
  await act(() => new Promise((r) => setTimeout(r, 20)));
}

const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
const input = (label: string) => container.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;

function type(el: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
  set?.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(() => {
  localStorage.clear();
  requests.length = 0;
  calls.length = 0;
  vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
    requests.push(`${init?.method ?? "GET"} ${url}${init?.body ? " " + String(init.body) : ""}`);
    if (url.endsWith("/api/models"))
      return new Response(JSON.stringify([{ id: "qwen", status: "loaded" }, { id: "llama", status: "available", size: 2 * 1024 ** 3 }]));
    return new Response("{}");
  });
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  delete window.velquinDesktop;
  setHostForTests(null);
  vi.unstubAllGlobals();
});

describe("local-model settings", () => {
  it("writes the runtime's address when the field is left, not on every key, and Escape keeps the old one", async () => {
    await mount("local-api");
    const field = input("Адрес runtime");
    await act(async () => type(field, "http://127.0.0.1:81"));
    expect(getSettingPath(settings, "runtime.baseUrl")).toBe("http://127.0.0.1:8100");
    await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(field.value).toBe("http://127.0.0.1:8100");
    await act(async () => type(field, " http://127.0.0.1:8200 "));
    await act(async () => field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(getSettingPath(settings, "runtime.baseUrl")).toBe("http://127.0.0.1:8200");
    expect(container.textContent).toContain("http://127.0.0.1:8200/v1");
  });

  it.each([
    ["hardware", "Вычисления", "cpu", "runtime.compute", "cpu"],
    ["model-defaults", "Окно контекста", "16384", "runtime.contextLength", 16384],
    ["loaded-models", "Выгружать модель без работы", "60", "runtime.idleUnloadMinutes", 60],
    ["runtime", "Канал обновлений", "beta", "runtime.updateChannel", "beta"],
  ])("%s: %s writes %s", async (id, label, value, path, stored) => {
    await mount(id);
    const select = container.querySelector(`select[aria-label="${label}"]`) as HTMLSelectElement;
    await act(async () => {
      select.value = value;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(getSettingPath(settings, path)).toEqual(stored);
  });

  it("lists the runtime's models and deletes only one that is not loaded", async () => {
    await mount("local-models", { state: "running", binaryFound: true, system: { current_model: "qwen" } });
    const rows = [...container.querySelectorAll(".models-list li")];
    expect(rows.map((r) => [r.querySelector(".models-name")?.textContent, r.querySelector("button")?.disabled])).toEqual([
      ["qwen", true],
      ["llama", false],
    ]);
    await act(async () => rows[1].querySelector("button")?.click());
    expect(requests).toContain("DELETE http://127.0.0.1:8100/api/models/llama");
  });

  // the browser has no folder dialog: the folder is typed, and what the core answers is taken
  it.each([
    ["Выбрать…", "models-dir-path", "Выбрать", "runtime_manager_choose_models_dir"],
    ["Импортировать", "import-dir-path", "Импортировать", "runtime_manager_choose_import_dir"],
  ])("%s takes a typed folder the core checked", async (open, testId, submit, command) => {
    await mount("local-models", { state: "running", binaryFound: true, system: {} });
    await act(async () => button(open)?.click());
    const form = () => container.querySelector(`[data-testid=${testId}]`);
    const take = async (text: string) => {
      await act(async () => type(form()!.querySelector("input")!, text));
      await act(async () => [...form()!.querySelectorAll("button")].find((b) => b.textContent === submit)!.click());
      await act(() => new Promise((r) => setTimeout(r, 20)));
    };
    await take("/srv/missing");
    expect(form()?.querySelector("[role=alert]")?.textContent).toBe("Папка не найдена: /srv/missing");
    await take(" /home/u/link ");
    expect(form()).toBeNull();
    expect(calls.filter((c) => c.cmd === command).map((c) => c.args.path)).toEqual(["/srv/missing", "/home/u/link"]);
    if (command === "runtime_manager_choose_models_dir") expect(getSettingPath(settings, "runtime.modelsDir")).toBe("/srv/other");
    else expect(requests).toContain('POST http://127.0.0.1:8100/api/models/import {"path":"/srv/other"}');
  });

  it("unloads the loaded model", async () => {
    await mount("loaded-models", { state: "running", binaryFound: true, system: { current_model: "org/qwen" } });
    expect(container.textContent).toContain("org/qwen");
    await act(async () => button("Выгрузить")?.click());
    expect(requests).toContain("POST http://127.0.0.1:8100/api/models/org%2Fqwen/unload");
  });

  it("shows the machine's memory and graphics card", async () => {
    await mount("hardware");
    expect(container.textContent).toContain("Память 8.0 GB");
    expect(container.textContent).toContain("Свободно 3.0 GB");
    expect(container.textContent).toContain("Видеокарта Radeon 780M");
  });

  it("finds the models page by a word only it holds", () => {
    const found = searchSections(ALL_SECTIONS, (id) => localModelGroups(id) ?? [], "GGUF");
    expect(found.map((s) => s.id)).toEqual(["local-models"]);
  });
});
