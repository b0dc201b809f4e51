import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ReconcilePanel } from "./ReconcilePanel";

let root: Root | null = null;
let container: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
});

const run = (provider: string, baseUrl: string) => ({ scope: { accountId: "a", workspaceId: "desktop" }, request: { binding: { provider, baseUrl, model: "m" } } });

async function show(r: unknown, kernel: (c: string, f: Record<string, unknown>) => Promise<unknown>) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<ReconcilePanel runId="run-1" run={r} kernel={kernel} />));
  return container;
}

const button = (el: HTMLElement, text: string) => Array.from(el.querySelectorAll("button")).find((b) => b.textContent === text) as HTMLButtonElement;

describe("the Duvod reconciliation panel", () => {
  it("is offered only for Duvod at its public address", async () => {
    const el = await show(run("lmstudio", "http://localhost:1234/v1"), async () => null);
    expect(el.querySelector("[data-testid=reconcile]")).toBeNull();
  });

  it("prepares a template from the run's attempts and sends the filled batch to the kernel", async () => {
    const sent: [string, Record<string, unknown>][] = [];
    const kernel = async (command: string, fields: Record<string, unknown>) => {
      sent.push([command, fields]);
      if (command === "Attempts") return { items: [{ attemptId: "t1", providerGenerationId: "gen-1", providerRequestId: null, usage: null }], hasMore: false };
      return {};
    };
    const el = await show(run("duvod", "https://api.duvod.ai/api/v1"), kernel);
    await act(async () => button(el, "Подготовить шаблон").click());
    const area = el.querySelector("[data-testid=reconcile-json]") as HTMLTextAreaElement;
    expect(JSON.parse(area.value).records).toEqual([{ generationId: "gen-1", requestId: null, currency: "RUB", usage: {} }]);
    await act(async () => button(el, "Сверить импорт").click());
    expect(sent.map(([c]) => c)).toEqual(["Attempts", "ReconcileHistory", "Snapshot"]);
    expect(sent[1][1]).toMatchObject({ runId: "run-1", batch: { version: 1, source: "manual", status: "complete", records: [{ generationId: "gen-1" }] } });
    expect(el.querySelector("[role=status]")?.textContent).toContain("Сверка метаданных завершена. Неизвестный расход остаётся неизвестным.");
  });
});
