import { describe, expect, it } from "vitest";
import { AgentError } from "./agentError";
import { checkResearchPackage } from "./runControls";
import { isContinueRequest, isValidSteering, kernelErrorText } from "./turnRules";

describe("continue requests", () => {
  it.each([
    ["Продолжай.", true],
    ["  продолжи работу!", true],
    ["Продолжить с места остановки…", true],
    ["ПРОДОЛЖАЙ ЗАДАЧУ", true],
    ["continue the task", true],
    ["Resume", true],
    ["Продолжай работу над другим", false],
    ["продолжайте", false],
    ["continue please", false],
  ])("%j -> %s", (text, expected) => {
    expect(isContinueRequest(text)).toBe(expected);
  });
});

describe("kernel error texts", () => {
  it.each([
    [new Error("Kernel: owner_gate_ambiguous"), "Linux", "У старой блокировки нет проверяемого владельца. Перезапустите Linux, чтобы безопасно восстановить сервис."],
    [new Error("Kernel: owner_gate_ambiguous"), "", "У старой блокировки нет проверяемого владельца. Перезапустите компьютер, чтобы безопасно восстановить сервис."],
    [new AgentError("terminal_run", "x"), undefined, "Эта задача уже завершена."],
    [new Error("Kernel: something_new"), undefined, "Kernel: something_new"],
    [new Error("plain failure"), undefined, "plain failure"],
  ])("%s", (error, os, expected) => {
    expect(kernelErrorText(error, os)).toBe(expected);
  });

  it("names the computer's own system when the caller does not", () => {
    const text = kernelErrorText({ code: "owner_gate_ambiguous" });
    expect(text).not.toContain("{os}");
    expect(text).toMatch(/^У старой блокировки нет проверяемого владельца\. Перезапустите (Linux|macOS|Windows|компьютер),/);
  });
});

function steering(items: Array<Record<string, unknown>>, applied = 0, extra: Record<string, unknown> = {}) {
  const last = items[applied - 1] as { appliedTurn?: number } | undefined;
  return {
    version: 1,
    revision: items.length,
    appliedRevision: applied,
    historyBaseTurn: last?.appliedTurn ?? 0,
    items,
    lifetimeTaskCounts: { reviewCount: 0, stalledReviews: 0, progressCount: 0 },
    planRefreshRequired: false,
    ...extra,
  };
}
const item = (n: number, more: Record<string, unknown> = {}) => ({
  id: "s" + n, text: "t" + n, revision: n, turnIndex: n, receivedAt: "2026-01-01T00:00:00.000Z", ...more,
});
const applied = (n: number) =>
  item(n, { appliedTurn: n + 1, snapshotSequence: n, supersededQuestion: null, abandonedOperationIds: [] });

describe("steering records", () => {
  it.each([
    ["empty", steering([]), true],
    ["one pending", steering([item(1)]), true],
    ["one applied", steering([applied(1), item(2)], 1), true],
    ["count differs from revision", { ...steering([item(1)]), revision: 2 }, false],
    ["unknown key", steering([item(1)], 0, { extra: 1 }), false],
    ["duplicate id", steering([item(1), { ...item(2), id: "s1" }]), false],
    ["revision out of place", steering([{ ...item(1), revision: 2 }]), false],
    ["time without milliseconds", steering([{ ...item(1), receivedAt: "2026-01-01T00:00:00Z" }]), false],
    ["applied without its fields", steering([item(1)], 1), false],
    ["wrong history base", { ...steering([applied(1)], 1), historyBaseTurn: 0 }, false],
    ["NUL in text", steering([{ ...item(1), text: "a\0" }]), false],
  ])("%s", (_name, record, ok) => {
    expect(isValidSteering(record)).toBe(ok);
  });
});

describe("research packages", () => {
  const id = "a".repeat(64);
  const answer = (path: string) => ({
    version: 1, runId: "r", chatId: "c", packageId: id, path, integrity: "verified", scientificValidity: "not_assessed",
    experimentReplay: "not_performed", fileCount: 1, sourceCount: 2, commandCount: 0, unavailableObservations: 0,
  });

  it("accepts a package in its own folder", () => {
    expect(checkResearchPackage(answer("/data/packages/" + id), "r", "c", id).packageId).toBe(id);
  });

  it.each([["/data/packages/other"], ["relative/" + id], ["/data/\u0007/" + id], ["/data/\u0085/" + id]])("refuses the path %j", (path) => {
    expect(() => checkResearchPackage(answer(path), "r", "c")).toThrow(expect.objectContaining({ code: "research_package_invalid" }));
  });
});
