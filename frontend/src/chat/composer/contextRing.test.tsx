import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ContextRing, contextUsage } from "./ContextRing";
import { ModelPicker } from "./Composer";
import type { ChatMessage } from "../session/history";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});
function mount(node: React.ReactNode) {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(node));
  return container;
}

const text = (n: number) => "x".repeat(n);

describe("context usage", () => {
  it.each<[string, ChatMessage[], number, number, { used: number; percent: number; measured: boolean }]>([
    [
      "the newest answer's measured request",
      [
        { id: "u", role: "user", content: text(7000), timestamp: 1 },
        { id: "a", role: "assistant", content: "ok", timestamp: 2, modelUsage: { inputTokens: 8200, outputTokens: 300 } },
      ],
      0,
      10_000,
      { used: 8200, percent: 82, measured: true },
    ],
    [
      "an estimate since the last summary, with the draft",
      [
        { id: "u0", role: "user", content: text(70_000), timestamp: 1 },
        { id: "a0", role: "assistant", content: "old", timestamp: 2, modelUsage: { inputTokens: 9000 } },
        { id: "c", role: "compaction", content: text(350), timestamp: 3 },
        { id: "u1", role: "user", content: text(3150), timestamp: 4 },
      ],
      3500,
      10_000,
      { used: 2000, percent: 20, measured: false },
    ],
    [
      "the engine's plan of the request it is sending, before the provider measured it",
      [
        { id: "u", role: "user", content: text(7000), timestamp: 1 },
        { id: "a", role: "assistant", content: "", timestamp: 2, contextBudget: { promptTokens: 4600, requestId: "a:2" }, turnUsage: { count: 1 } },
      ],
      350,
      10_000,
      { used: 4700, percent: 47, measured: false },
    ],
    [
      "the provider's measure of the request the budget was for",
      [{ id: "a", role: "assistant", content: "", timestamp: 2, contextBudget: { promptTokens: 4600, requestId: "a:2" }, modelUsage: { requestId: "a:2", inputTokens: 5100 } }],
      0,
      10_000,
      { used: 5100, percent: 51, measured: true },
    ],
    ["a request beyond the window, shown as full", [{ id: "a", role: "assistant", content: "", timestamp: 1, modelUsage: { inputTokens: 50_000 } }], 0, 10_000, { used: 50_000, percent: 100, measured: true }],
  ])("counts %s", (_name, messages, draft, window, expected) => {
    expect(contextUsage(messages, window, draft)).toMatchObject(expected);
  });

  it("knows no percentage without a window", () => {
    expect(contextUsage([], 0, 10)).toBeNull();
  });

  it("turns high at 80 % and offers a summary, which says so while it is made", () => {
    let asked = 0;
    const usage = { used: 8000, window: 10_000, percent: 80, measured: true, lastInput: 8000, lastOutput: 120 };
    const render = (compacting: boolean) => (
      <ContextRing usage={usage} source="Окно по данным провайдера" compacting={compacting} onCompact={compacting ? undefined : () => asked++} />
    );
    const container = mount(render(false));
    const ring = container.querySelector<HTMLButtonElement>("[data-testid=context-ring]")!;
    expect(ring.dataset.level).toBe("high");
    act(() => ring.click());
    const pop = container.querySelector("[data-testid=context-ring-popover]")!;
    expect(pop.textContent).toContain("Окно по данным провайдера");
    expect(pop.textContent).toContain("Токены запроса: 8000 · Токены ответа: 120");
    expect(pop.textContent).toContain("Когда окно заполняется, старая часть разговора сворачивается в сводку.");
    act(() => container.querySelector<HTMLButtonElement>("[data-testid=context-compact]")!.click());
    expect(asked).toBe(1);
    act(() => root!.render(render(true)));
    const busy = container.querySelector<HTMLButtonElement>("[data-testid=context-compact]")!;
    expect([busy.textContent, busy.disabled]).toEqual(["Сжимаю…", true]);
  });
});

describe("model picker", () => {
  it("opens the provider settings from its menu and closes", () => {
    let managed = 0;
    const container = mount(
      <ModelPicker models={[{ id: "m", name: "m", provider: "quorvanta", runtime: "Runtime", status: "ready" }]} value="m" status="connected" onChange={() => {}} onRefresh={() => {}} onManage={() => managed++} />,
    );
    act(() => container.querySelector<HTMLButtonElement>("[data-testid=model-picker]")!.click());
    const manage = container.querySelector<HTMLButtonElement>("[data-testid=model-manage]")!;
    expect(manage.textContent).toBe("Управление моделями");
    act(() => manage.click());
    expect(managed).toBe(1);
    expect(container.querySelector("[data-testid=model-manage]")).toBeNull();
  });
});
