// The shared model list on a machine where asking the sources takes longer than the refresh period.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import type { ModelListResult } from "../../model/discovery";

const asked: Array<(r: ModelListResult) => void> = [];
vi.mock("../../model/discovery", async (real) => ({
  ...(await real<typeof import("../../model/discovery")>()),
  discoverModels: () => new Promise<ModelListResult>((resolve) => asked.push(resolve)),
}));

const { REFRESH_MS, useModels } = await import("./useModels");

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
});

function Probe() {
  const { status, models } = useModels("http://127.0.0.1:9", {} as never);
  return <p data-testid="list">{`${status}:${models.length}`}</p>;
}

it("fills the list from a slow answer instead of dropping it for each newer periodic check", async () => {
  vi.useFakeTimers();
  const container = document.createElement("div");
  root = createRoot(container);
  await act(async () => root!.render(<Probe />));
  expect(asked).toHaveLength(1);
  // three periods pass while the first check still waits for its sources
  await act(async () => void vi.advanceTimersByTime(REFRESH_MS * 3));
  expect(asked).toHaveLength(1);
  const answer: ModelListResult = { status: "connected", system: null, models: [{ id: "m" } as never], loadedModel: null, error: null };
  await act(async () => asked[0](answer));
  expect(container.textContent).toBe("connected:1");
  // once it answered, the next period asks again
  await act(async () => void vi.advanceTimersByTime(REFRESH_MS));
  expect(asked).toHaveLength(2);
});
