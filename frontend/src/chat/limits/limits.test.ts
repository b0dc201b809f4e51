import { describe, expect, it } from "vitest";
import { autoRaise, checkSave, detailTime, formFromRecord, normaliseStored, pausedAtLimit, profileLimits, roubleAccounting, roubles, runAccounting, stoppedAtLimit, type Usage } from "./limits";
import { detailRows } from "./LimitsDialog";

const normal = profileLimits("normal-v2");
const used = (u: Partial<Usage>): Usage => ({ modelRequests: 0, httpAttempts: 0, activeMs: 0, confirmedTokens: 0, reservedTokens: 0, ...u });
const lm = { provider: "lmstudio", baseUrl: "http://localhost:1234/v1" };
const duvod = { provider: "duvod", baseUrl: "https://api.duvod.ai/api/v1" };

describe("limits records", () => {
  it("offers the two profiles", () => {
    expect(normal).toMatchObject({ modelRequests: 64, httpAttempts: 192, activeMs: 3_600_000, totalTokens: 4_000_000 });
    expect(profileLimits("long-v2")).toMatchObject({ modelRequests: 256, httpAttempts: 768, activeMs: 480 * 60_000, totalTokens: 32_000_000 });
    expect(profileLimits("normal-v2", "gigachat").httpAttempts).toBe(768);
  });

  it.each([
    ["garbage", "x", normal],
    ["zero steps", { ...normal, modelRequests: 0 }, normal],
    ["too many tokens", { ...normal, totalTokens: 1_000_000_001 }, normal],
    ["an older valid record", { ...normal, version: 1, profile: "long-v1", modelRequests: 10 }, { ...normal, profile: "custom-v1", modelRequests: 10 }],
    ["a first-version record of counts only", { version: 1, modelRequests: 10, httpAttempts: 30, activeMs: 60_000 }, { version: 2, profile: "custom-v1", modelRequests: 10, httpAttempts: 30, activeMs: 60_000, totalTokens: 4_000_000 }],
    ["a first-version record with a zero count", { version: 1, modelRequests: 0, httpAttempts: 30, activeMs: 60_000 }, normal],
  ])("stored %s", (_n, stored, expected) => {
    expect(normaliseStored(stored)).toEqual(expected);
  });
});

describe("saving limits", () => {
  const form = formFromRecord(normal);

  it.each([
    ["fractional minutes", { minutes: "1.5" }, "Введите целые положительные лимиты запросов, токенов и времени."],
    ["empty steps", { modelRequests: "" }, "Введите целые положительные лимиты запросов, токенов и времени."],
    ["negative tokens", { totalTokens: "-5" }, "Введите целые положительные лимиты запросов, токенов и времени."],
    ["a spend limit for LM Studio", { spendRub: "100" }, "Для выбранного подключения рублёвый учёт недоступен. Уберите сохранённый лимит расходов."],
  ])("refuses %s", (_n, patch, error) => {
    expect(checkSave({ ...form, ...patch }, lm, null)).toEqual({ ok: false, error });
  });

  it("takes a spend limit for Duvod at its own address only", () => {
    expect(checkSave({ ...form, spendRub: "100" }, duvod, null)).toMatchObject({ ok: true, record: { spendRub: 100 } });
    expect(roubleAccounting({ provider: "duvod", baseUrl: "http://api.duvod.ai/api/v1" })).toBe(false);
    expect(roubleAccounting({ provider: "duvod", baseUrl: "https://api.duvod.ai.evil.example/api/v1" })).toBe(false);
  });

  it("continues a stopped run only above what it used", () => {
    const u = used({ modelRequests: 64, httpAttempts: 70, activeMs: 60_000 });
    expect(checkSave(form, lm, u)).toEqual({ ok: false, error: "Увеличьте достигнутый лимит, чтобы продолжить ту же задачу." });
    expect(checkSave({ ...form, modelRequests: "65" }, lm, u)).toMatchObject({ ok: true });
  });
});

describe("stopping and raising", () => {
  it("sees a run stopped at a limit", () => {
    expect(stoppedAtLimit("budget", normal, used({}))).toBe(true);
    expect(stoppedAtLimit(null, normal, used({ modelRequests: 64 }))).toBe(true);
    expect(stoppedAtLimit(null, normal, used({ confirmedTokens: 3_000_000, reservedTokens: 1_000_000 }))).toBe(true);
    expect(stoppedAtLimit("cancelled", normal, used({ modelRequests: 3 }))).toBe(false);
  });

  it("doubles the steps of a run that used 64", () => {
    const raised = autoRaise(normal, used({ modelRequests: 64, httpAttempts: 64, activeMs: 30 * 60_000 }), lm);
    expect(raised).toMatchObject({ profile: "custom-v1", modelRequests: 128, httpAttempts: 192, activeMs: 3_600_000 });
  });

  it("cannot raise past the maxima", () => {
    expect(autoRaise(normal, used({ modelRequests: 1_000_000 }), lm)).toBeNull();
  });
});

describe("details texts", () => {
  it.each([[250, "250 мс"], [1500, "1,5 с"], [125_000, "2 мин"]])("time %i", (ms, t) => {
    expect(detailTime(ms)).toBe(t);
  });
  it.each([[12.5, "12,50 ₽"], [0.00012345, "0,00012345 ₽"], [0.000000001, "< 0,00000001 ₽"], [3, "3,00 ₽"]])("roubles %s", (v, t) => {
    expect(roubles(v)).toBe(t);
  });
});

describe("runs paused at a limit and their details", () => {
  const execution = (e: Record<string, unknown>) => ({ budget: normal, modelRequests: 3, httpAttempts: 4, totalTokens: 900, activeMs: 61_000, spendRub: 0, ...e });
  it.each([
    ["paused for the budget", { reason: "budget", status: "paused" }, execution({}), true],
    ["paused by the user with steps used up", { reason: "user", status: "paused" }, execution({ modelRequests: 64 }), true],
    ["paused by the user within its limits", { reason: "user", status: "paused" }, execution({}), false],
    ["resumed", { reason: "budget", status: "resumed" }, execution({ modelRequests: 64 }), false],
  ])("%s", (_n, interruption, exec, expected) => {
    expect(pausedAtLimit({ state: "running", interruption, execution: exec })).toBe(expected);
  });

  it("shows what a run used against its limits", () => {
    const details = runAccounting({ execution: execution({ spendRub: 0.5, budget: { ...normal, spendRub: 10 } }), accounting: { binding: { provider: "duvod" } } });
    expect(detailRows(details!)).toEqual([
      ["Запросы к модели", "3 / 64"],
      ["Лимит запросов с повторами", "4 / 192"],
      ["Время работы", "1 мин / 60 мин"],
      ["Подтверждено токенов", "900"],
      ["Известная часть стоимости", "0,50 ₽"],
      ["Лимит расходов", "10,00 ₽"],
    ]);
    expect(runAccounting({ state: "completed" })).toBeNull();
  });
});
