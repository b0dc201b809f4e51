// The wizard's model page with a catalogue and a machine description from the bridge.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AppProvider, useAuth } from "../../context/AppContext";
import { SetupWizard } from "./SetupWizard";

const GB = 1024 ** 3;
let root: Root;
let host: HTMLDivElement;
let app: ReturnType<typeof useAuth>;
const runtimeAsks: AbortSignal[] = [];

function Probe() {
  app = useAuth();
  return null;
}

beforeEach(async () => {
  localStorage.clear();
  runtimeAsks.length = 0;
  window.velquinDesktop = {
    machineMemory: async () => ({ totalBytes: 16 * GB }),
    modelCatalogRemote: async () => ({
      families: [{ family: "coder", name: "Coder 3B", purposes: ["code"], variants: [{ id: "coder-3b", size: 4 * GB }] }],
    }),
  };
  // the runtime never answers; local providers are not there
  vi.stubGlobal("fetch", (url: string, init?: { signal?: AbortSignal }) => {
    if (String(url).endsWith("/api/system") && init?.signal) {
      runtimeAsks.push(init.signal);
      return new Promise(() => undefined);
    }
    return Promise.reject(new TypeError("connection refused"));
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () =>
    root.render(
      <AppProvider>
        <Probe />
        <SetupWizard />
      </AppProvider>,
    ),
  );
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
  delete window.velquinDesktop;
});

const button = (text: string | RegExp) =>
  [...host.querySelectorAll("button")].find((b) =>
    typeof text === "string" ? b.textContent?.trim() === text : text.test(b.textContent ?? ""),
  ) as HTMLButtonElement;
const click = (text: string | RegExp) => act(async () => button(text).click());
const title = () => host.querySelector(".setup-title")?.textContent;

it("starts the recommended download on the model page and cancels it only when the page is left with another choice", async () => {
  for (let i = 0; i < 4; i++) await click("Продолжить");
  expect(title()).toBe("Первая модель");
  expect(host.querySelector(".setup-lead")?.textContent).toMatch(/^Подобрали под этот компьютер/);
  expect(button(/Coder 3B/).getAttribute("aria-pressed")).toBe("true");
  expect(button(/Coder 3B/).textContent).toContain("Лучший выбор");

  await click("Скачать · 4.0 GB");
  expect(title()).toBe("Velquin всегда под рукой");
  expect(runtimeAsks).toHaveLength(1);

  await click("Назад");
  await click(/Выберу позже/);
  expect(runtimeAsks[0].aborted).toBe(false);
  await click("Продолжить");
  expect(runtimeAsks[0].aborted).toBe(true);

  for (let i = 0; i < 3; i++) await click("Продолжить");
  expect(title()).toBe("Всё готово");
  expect(host.querySelector(".setup-download")).toBeNull();
  await click("Открыть Velquin");
  expect(app.step).toBe("workspace");
});

it("presses the primary button with Enter, but not while a button has the focus", async () => {
  await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" })));
  expect(title()).toBe("Как к вам обращаться?");
  await act(async () => {
    button("Назад").focus();
    button("Назад").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  });
  expect(title()).toBe("Как к вам обращаться?");
  await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true })));
  expect(title()).toBe("Как к вам обращаться?");
});
