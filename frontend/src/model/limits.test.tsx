// The memory suggestion for local windows, the composer's banner, and the chat's limits as the
// view derives them from the runtime's model info and the user's overrides.
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { affordableWindow, composerBanner, memorySuggestion, windowGuard, type MemoryFacts } from "./limits";
import { reportToolBudget, useChatLimits, type ChatLimits } from "./useChatLimits";
import { WindowBanner } from "./WindowBanner";
import { readOverride, writeOverride } from "./overrides";
import { ModelClient } from "./modelClient";
import type { ModelEntry } from "./modelList";
import { normaliseSettings } from "../settings/settings";

const GiB = 1024 ** 3;
const mem = (availableGiB: number, modelGiB: number, loaded = false): MemoryFacts => ({ availableBytes: availableGiB * GiB, modelBytes: modelGiB * GiB, loaded });

describe("the memory suggestion", () => {
  it.each<[string, number, number | null, MemoryFacts, number | null, string]>([
    ["tools fit in what is needed", 2000, 131_072, mem(32, 4), 12_288, "enough"],
    ["the model's own window is the limit", 30_000, 16_384, mem(64, 4), 16_384, "model"],
    ["free memory is the limit", 60_000, 131_072, mem(6, 4), 4096, "memory"],
    ["nothing affordable", 60_000, 131_072, mem(4.5, 4), null, "memory"],
    ["a loaded model's weights are not counted twice", 60_000, 131_072, mem(2.5, 4, true), 8192, "memory"],
  ])("%s", (_name, tools, N, facts, window, reason) => {
    expect(memorySuggestion(tools, N, facts)).toEqual({ window, reason });
  });
  it("never exceeds free memory, and makes none without knowing it", () => {
    const facts = mem(10, 8);
    const w = affordableWindow(facts)!;
    expect(w * (8 * GiB) / 16_384 + 8 * GiB).toBeLessThanOrEqual(10 * GiB);
    expect(memorySuggestion(0, null, { availableBytes: null, modelBytes: 4 * GiB, loaded: false })).toBeNull();
  });
});

describe("the composer's banner", () => {
  const tools = { dropped: ["velquin-web", "github"], usedTokens: 5200, budget: 4096 };
  it.each([
    [
      "a blocking window",
      { window: 3000, guard: windowGuard(3000, null, "tiny"), local: false },
      { level: "block", title: ["Окно модели не вместит ответ"], details: ["3000 токенов"], increaseTo: null },
    ],
    [
      "a warning window a local model can outgrow",
      { window: 6000, guard: windowGuard(6000, 32_768, "q"), local: true, suggestion: { window: 16_384, reason: "enough" as const } },
      { level: "warn", title: ["Окно модели", " — ", "6000", " ", "токенов"], details: [], increaseTo: 16_384 },
    ],
    [
      "tools left out, no memory for more",
      { window: 16_384, guard: null, tools, local: true, suggestion: { window: 8192, reason: "memory" as const }, memory: mem(6, 4) },
      { level: "tools", title: ["Инструменты не помещаются в окно модели"], details: ["не отправляется: velquin-web, github", "памяти не хватает"], increaseTo: null },
    ],
  ])("%s", (_name, inputs, expected) => {
    expect(composerBanner(inputs)).toMatchObject(expected);
  });
  it("explains itself in the tooltip", () => {
    const b = composerBanner({ window: 16_384, guard: null, tools, local: true, suggestion: { window: 8192, reason: "memory" }, memory: mem(6, 4) });
    expect(b?.tooltip).toEqual(["Схемы инструментов занимают 5200 токенов при бюджете 4096.", "Увеличить нельзя: модель занимает 4.0 GB, свободно 6.0 GB."]);
    expect(composerBanner({ window: 32_768, guard: null, tools: { ...tools, dropped: [] }, local: true })).toBeNull();
  });
});

describe("the chat's limits", () => {
  let root: Root | null = null;
  afterEach(async () => {
    await act(async () => root?.unmount());
    root = null;
    localStorage.clear();
    document.body.innerHTML = "";
  });

  async function mount(model: ModelEntry, client: ModelClient, chatId: string) {
    const seen: { current: ChatLimits | null } = { current: null };
    function Probe() {
      const l = useChatLimits(model, normaliseSettings({}), client, chatId);
      seen.current = l;
      return <WindowBanner banner={l.banner} onIncrease={l.increase} />;
    }
    const container = document.createElement("div");
    document.body.append(container);
    await act(async () => {
      root = createRoot(container);
      root.render(<Probe />);
    });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    return { seen, container };
  }

  it("take the runtime's training window and follow an override the banner writes", async () => {
    (window as { velquinDesktop?: unknown }).velquinDesktop = { machineMemory: async () => ({ totalBytes: 64 * GiB, availableBytes: 48 * GiB }) };
    const client = new ModelClient("http://rt.test", (async (url: string) =>
      url.endsWith("/api/models")
        ? new Response(JSON.stringify([{ id: "qwen3-8b", training_context: 40_960, recommended_settings: { context_size: 6144 } }]))
        : new Response("{}", { status: 404 })) as unknown as typeof fetch);
    const model: ModelEntry = { id: "qwen3-8b", name: "qwen3-8b", provider: "quorvanta", runtime: "Runtime", status: "ready", size: 5 * GiB };
    try {
      const { seen, container } = await mount(model, client, "chat-a");
      // the runtime recommends 6144: a warned window, with room to grow to what the tools need
      expect(seen.current?.limits?.window).toBe(6144);
      expect(seen.current?.banner?.increaseTo).toBe(12_288);
      await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="window-increase"]')!.click());
      expect(readOverride(model)).toEqual({ contextLength: 12_288 });
      expect([seen.current?.limits?.window, seen.current?.limits?.contextMode, seen.current?.banner]).toEqual([12_288, "manual", null]);
      // a turn that had to leave tools out brings the banner back
      await act(async () => reportToolBudget("chat-a", { dropped: ["github"], usedTokens: 6000, budget: 6144 }));
      expect(container.querySelector('[data-testid="window-banner"]')?.getAttribute("data-level")).toBe("tools");
      await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="window-banner-dismiss"]')!.click());
      expect(container.querySelector('[data-testid="window-banner"]')).toBeNull();
    } finally {
      delete (window as { velquinDesktop?: unknown }).velquinDesktop;
    }
  });

  it("cap the output by the override of at least 256 tokens", async () => {
    const model: ModelEntry = { id: "api:gpt-5", name: "gpt-5", provider: "api", runtime: "API", status: "ready", context_size: 400_000, max_output: 128_000 };
    writeOverride(model, { maxOutputTokens: 2000 });
    const { seen } = await mount(model, new ModelClient("http://rt.test", (async () => new Response("{}")) as unknown as typeof fetch), "chat-b");
    expect([seen.current?.limits?.window, seen.current?.limits?.outputCap, seen.current?.banner]).toEqual([400_000, 2000, null]);
  });
});
