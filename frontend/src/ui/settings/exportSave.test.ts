import { afterEach, describe, expect, it, vi } from "vitest";
import { setHostForTests, type Host } from "../../platform/host";
import { saveAccountExport } from "./exportData";

const file = { name: "velquin-data-2026-12-15.json", text: '{"format":"velquin-account-export"}' };
const hostOf = (kind: Host["kind"]): Host => ({ kind, invoke: async () => null, listen: async () => async () => {} });

afterEach(() => setHostForTests(undefined as unknown as null));

describe("saveAccountExport", () => {
  it.each([
    { kind: "desktop" as const, answer: "/home/u/velquin-data.json", expected: "saved", asks: true },
    { kind: "desktop" as const, answer: null, expected: "cancelled", asks: true },
    { kind: "browser" as const, answer: "/never", expected: "downloaded", asks: false },
  ])("in the $kind host answering $answer: $expected", async ({ kind, answer, expected, asks }) => {
    setHostForTests(hostOf(kind));
    const save = vi.fn(async () => answer);
    const download = vi.fn();
    expect(await saveAccountExport(file, save, download)).toBe(expected);
    expect(save).toHaveBeenCalledTimes(asks ? 1 : 0);
    if (asks) expect(save).toHaveBeenCalledWith(file.name, file.text);
    expect(download).toHaveBeenCalledTimes(asks ? 0 : 1);
  });

  it("passes a refusal of the core on instead of claiming a save", async () => {
    setHostForTests(hostOf("desktop"));
    const save = vi.fn(async () => {
      throw "Не удалось сохранить файл /ro/x.json: Permission denied";
    });
    const download = vi.fn();
    await expect(saveAccountExport(file, save, download)).rejects.toBe(
      "Не удалось сохранить файл /ro/x.json: Permission denied",
    );
    expect(download).not.toHaveBeenCalled();
  });
});
