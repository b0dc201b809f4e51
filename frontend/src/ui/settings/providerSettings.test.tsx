// The providers section of the settings: addresses are checked before they are stored, keys go
// only to the secure store, and the connection check names every enabled source.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppProvider } from "../../context/AppContext";
import { ProviderSettings } from "./ProviderSettings";
import { checkProviderAddress, checkProviderKey } from "./providerForm";

describe("provider addresses and keys", () => {
  it.each([
    ["api", "https://api.example.test/v1/", { ok: true, value: "https://api.example.test/v1" }],
    ["api", "  ", { ok: true, value: "" }],
    ["api", "http://192.168.1.5:8000/v1", { ok: true, value: "http://192.168.1.5:8000/v1" }],
    ["api", "http://api.example.test/v1", { ok: false, error: "Адрес провайдера без https допустим только для этого компьютера или локальной сети." }],
    ["api", "https://user:pw@api.example.test/v1", { ok: false, error: "Укажите адрес, начинающийся с http:// или https://, без логина, пароля, параметров и #." }],
    ["api", "ftp://api.example.test", { ok: false, error: "Укажите адрес, начинающийся с http:// или https://, без логина, пароля, параметров и #." }],
    ["ollama", "http://gpu-box.example.test:11434", { ok: true, value: "http://gpu-box.example.test:11434" }],
    ["gigachat", "http://127.0.0.1:9000/api/v1", { ok: false, error: "Адрес Giga должен начинаться с https://" }],
    ["duvod", "https://duvod.example.test/dashboard/keys", { ok: false, error: "Укажите адрес API Duvod, а не страницу кабинета. Ключ вводится отдельно." }],
    ["duvod", "https://api.duvod.example.test/v1?key=1", { ok: false, error: "Укажите корректный адрес API Duvod." }],
  ] as const)("%s address %j", (provider, text, expected) => {
    expect(checkProviderAddress(provider, text)).toEqual(expected);
  });

  it.each([
    [" sk-abc ", { ok: true, value: "sk-abc" }],
    ["", { ok: false, error: "Введите ключ." }],
    ["sk-a\nb", { ok: false, error: "Ключ не должен содержать пробелов и переносов строк." }],
  ])("key %j", (text, expected) => {
    expect(checkProviderKey(text)).toEqual(expected);
  });
});

const ACCOUNT = "u1";
const PROVIDERS_KEY = `velquin_desktop_model_providers_v1:${ACCOUNT}`;
let root: Root | null = null;
let container: HTMLDivElement;
let secrets: Map<string, string>;
let bridge: Record<string, ReturnType<typeof vi.fn>>;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("velquin_desktop_state", JSON.stringify({ step: "workspace", mode: "normal", user: { id: ACCOUNT, email: "a@b" }, authSession: null }));
  localStorage.setItem("velquin_desktop_settings_v1", JSON.stringify({ capabilities: { networkAccess: true }, runtime: { baseUrl: "http://127.0.0.1:9" } }));
  localStorage.setItem(PROVIDERS_KEY, JSON.stringify({ ollama: { enabled: true, baseUrl: "http://127.0.0.1:11434" }, lmstudio: { enabled: false } }));
  secrets = new Map();
  bridge = {
    getSecret: vi.fn(async (k: string) => secrets.get(k) ?? null),
    setSecret: vi.fn(async (k: string, v: string) => void secrets.set(k, v)),
    deleteSecret: vi.fn(async (k: string) => void secrets.delete(k)),
  };
  (window as { velquinDesktop?: unknown }).velquinDesktop = bridge;
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      if (url === "http://127.0.0.1:11434/api/tags") return new Response(JSON.stringify({ models: [{ model: "qwen3:8b" }, { model: "gemma4:31b" }] }));
      throw new TypeError("connection refused");
    }),
  );
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

async function mount() {
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <AppProvider>
        <ProviderSettings />
      </AppProvider>,
    );
  });
}

const block = (id: string) => container.querySelector<HTMLElement>(`[data-provider="${id}"]`)!;
const stored = () => JSON.parse(localStorage.getItem(PROVIDERS_KEY) ?? "{}");
function type(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const button = (scope: HTMLElement, text: string) => [...scope.querySelectorAll("button")].find((b) => b.textContent === text)!;

describe("the providers section", () => {
  it("keeps a key only in the secure store and shows just that one is set", async () => {
    await mount();
    const api = block("api");
    expect(api.querySelector('[data-testid="provider-key-state-api"]')!.textContent).toBe("Ключ не задан");
    const input = api.querySelector<HTMLInputElement>('input[type="password"]')!;
    await act(async () => type(input, "  sk-live-1234567890 "));
    await act(async () => button(api, "Сохранить ключ").click());
    expect(bridge.setSecret).toHaveBeenCalledWith("modelProviders.api.apiKey", "sk-live-1234567890");
    expect(input.value).toBe("");
    expect(api.querySelector('[data-testid="provider-key-state-api"]')!.textContent).toBe("Ключ сохранён");
    expect(document.body.innerHTML).not.toContain("sk-live");
    expect(Object.values({ ...localStorage }).join("\n")).not.toContain("sk-live");
    await act(async () => button(api, "Удалить ключ").click());
    expect(bridge.deleteSecret).toHaveBeenCalledWith("modelProviders.api.apiKey");
    expect(api.querySelector('[data-testid="provider-key-state-api"]')!.textContent).toBe("Ключ не задан");
  });

  it("shows the secure store's refusal without losing the typed key", async () => {
    bridge.setSecret.mockRejectedValueOnce("Войдите в аккаунт Velquin — ключи хранятся у аккаунта");
    await mount();
    const giga = block("gigachat");
    const input = giga.querySelector<HTMLInputElement>('input[type="password"]')!;
    await act(async () => type(input, "giga-key"));
    await act(async () => button(giga, "Сохранить ключ").click());
    expect(giga.querySelector('[role="alert"]')!.textContent).toBe("Войдите в аккаунт Velquin — ключи хранятся у аккаунта");
    expect(input.value).toBe("giga-key");
  });

  it("stores a checked address, and keeps a refused one on screen only", async () => {
    await mount();
    const input = container.querySelector<HTMLInputElement>('[data-testid="provider-address-api"]')!;
    await act(async () => type(input, "https://user:pw@api.example.test/v1"));
    await act(async () => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(container.querySelector('[data-testid="provider-address-error-api"]')).not.toBeNull();
    expect(stored().api?.baseUrl).not.toContain("user:pw");
    expect(input.value).toBe("https://user:pw@api.example.test/v1");
    await act(async () => type(input, "https://api.example.test/v1/"));
    await act(async () => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(container.querySelector('[data-testid="provider-address-error-api"]')).toBeNull();
    expect(stored().api.baseUrl).toBe("https://api.example.test/v1");
  });

  it("switches providers and GigaChat's access type in the account's provider settings", async () => {
    await mount();
    await act(async () => container.querySelector<HTMLInputElement>('[data-testid="provider-enabled-codex"]')!.click());
    const scope = block("gigachat").querySelector("select")!;
    await act(async () => {
      scope.value = "GIGACHAT_API_CORP";
      scope.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect([stored().codex.enabled, stored().gigachat.scope]).toEqual([true, "GIGACHAT_API_CORP"]);
  });

  it("runs the connection check over the enabled sources", async () => {
    await mount();
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="provider-probe-run"]')!.click());
    const rows = [...container.querySelectorAll('[data-testid="provider-probe"] li')].map((li) => li.textContent);
    expect(rows).toEqual(["Ollama: 2 модели"]);
  });
});
