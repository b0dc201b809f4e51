import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { ModelEntry } from "../../model/modelList";
import { readVisibility, visibilityKey } from "../../chat/composer/modelVisibility";
import { ModelVisibility, VISIBILITY_SAVE_ERROR } from "./ModelVisibility";

const entry = (provider: string, name: string, base: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id: provider === "quorvanta" ? name : `${provider}:${name}`,
  name,
  provider,
  runtime: provider,
  status: "ready",
  catalogBaseUrl: base,
  baseUrl: base,
  ...extra,
});
const API = "https://api.example.test/v1";
const OTHER = "https://other.example.test/v1";
const models: ModelEntry[] = [
  entry("quorvanta", "local-7b", "http://localhost:8100"),
  entry("api", "gpt-5", API),
  entry("api", "gpt-4o", API),
  entry("api", "flux-pro", API),
  entry("api", "text-embedding-3", API),
  entry("api", "gpt-5", OTHER, { id: "api:gpt-5@other" }),
];
const ACCOUNT = "acc";
const catalogue = (base: string) => JSON.stringify(["api", base]);

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  localStorage.clear();
  vi.restoreAllMocks();
});

function mount() {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(<ModelVisibility account={ACCOUNT} models={models} />));
  const box = (id: string) => [...container.querySelectorAll<HTMLInputElement>("input[data-model]")].find((i) => i.dataset.model === id)!;
  const all = (base: string) =>
    [...container.querySelectorAll<HTMLFieldSetElement>("fieldset")].find((f) => f.dataset.catalogue === catalogue(base))!.querySelector<HTMLInputElement>("input:not([data-model])")!;
  return { container, box, all };
}

describe("the model visibility switches", () => {
  it("list each catalogue's chat models only, all shown at first", () => {
    const { container } = mount();
    const listed = [...container.querySelectorAll<HTMLInputElement>("input[data-model]")].map((i) => [i.dataset.model, i.checked]);
    expect(listed).toEqual([
      ["api:gpt-5", true],
      ["api:gpt-4o", true],
      ["api:gpt-5@other", true],
    ]);
    expect(container.querySelectorAll("fieldset")).toHaveLength(2);
  });

  it("hide one model of one catalogue and leave the others and the other catalogue shown", () => {
    const { box } = mount();
    act(() => box("api:gpt-4o").click());
    expect(box("api:gpt-4o").checked).toBe(false);
    expect(box("api:gpt-5").checked).toBe(true);
    expect(readVisibility(ACCOUNT)).toEqual({ [catalogue(API)]: { enabled: ["api:gpt-5"] } });
    act(() => box("api:gpt-4o").click());
    expect(readVisibility(ACCOUNT)[catalogue(API)].enabled.sort()).toEqual(["api:gpt-4o", "api:gpt-5"]);
  });

  it("turn a whole catalogue off and on with its first switch", () => {
    const { box, all } = mount();
    act(() => all(API).click());
    expect([box("api:gpt-5").checked, box("api:gpt-4o").checked, box("api:gpt-5@other").checked]).toEqual([false, false, true]);
    expect(readVisibility(ACCOUNT)[catalogue(API)].enabled).toEqual([]);
    act(() => all(API).click());
    expect([box("api:gpt-5").checked, box("api:gpt-4o").checked]).toEqual([true, true]);
  });

  it("say so when the storage refuses, and keep the old choice", () => {
    localStorage.setItem(visibilityKey(ACCOUNT), JSON.stringify({ [catalogue(API)]: { enabled: ["api:gpt-5", "api:gpt-4o"] } }));
    const { container, box } = mount();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    act(() => box("api:gpt-5").click());
    expect(container.querySelector("[role=alert]")?.textContent).toBe(VISIBILITY_SAVE_ERROR);
    expect(box("api:gpt-5").checked).toBe(true);
  });

  it("follow a change made in another view", () => {
    const { box } = mount();
    act(() => {
      localStorage.setItem(visibilityKey(ACCOUNT), JSON.stringify({ [catalogue(API)]: { enabled: ["api:gpt-4o"] } }));
      window.dispatchEvent(new CustomEvent("velquin:model-visibility-changed", { detail: ACCOUNT }));
    });
    expect(box("api:gpt-5").checked).toBe(false);
  });
});
