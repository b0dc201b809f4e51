import { describe, expect, it } from "vitest";
import { BAD_METADATA, checkImport, historyTokenKey, importTemplate, matchRecords, profileOf, type Attempt, type HistoryRecord } from "./reconcile";

const profile = profileOf({ provider: "duvod", baseUrl: "https://api.duvod.ai/v1", model: "duvod/m1" });
const attempt = (id: string, gen: string | null, req: string | null, usage: Record<string, number> | null = null): Attempt => ({
  attemptId: id, providerGenerationId: gen, providerRequestId: req, usage,
});
const record = (r: Partial<HistoryRecord>) => ({ generationId: "g1", requestId: null, currency: "RUB", usage: {}, ...r });
const batch = (records: unknown[], extra: Record<string, unknown> = {}) => JSON.stringify({ version: 1, profile, records, ...extra });

describe("imported history metadata", () => {
  it("keys the token by account, workspace and provider address", () => {
    expect(historyTokenKey("a:b", "desktop", "https://api.duvod.ai/v1")).toBe("duvod-history-mcp:a%3Ab:desktop:https%3A%2F%2Fapi.duvod.ai%2Fv1");
  });

  it("offers one template record per attempt with its exact ids", () => {
    const t = JSON.parse(importTemplate(profile, [attempt("a1", "g1", "r1"), attempt("a2", null, "r2")]));
    expect(t).toEqual({
      version: 1,
      profile,
      records: [
        { generationId: "g1", requestId: "r1", currency: "RUB", usage: {} },
        { generationId: null, requestId: "r2", currency: "RUB", usage: {} },
      ],
    });
    expect(checkImport(JSON.stringify(t), profile).ok).toBe(true);
  });

  it.each([
    ["not JSON", "{"],
    ["another profile", batch([record({})], { profile: "{}" })],
    ["another version", batch([record({})], { version: 2 })],
    ["an extra key", batch([record({})], { note: 1 })],
    ["too many records", batch(Array.from({ length: 129 }, () => record({})))],
    ["a bad id", batch([record({ generationId: "g 1" })])],
    ["no id at all", batch([record({ generationId: null })])],
    ["a lower-case currency", batch([record({ currency: "rub" })])],
    ["a negative count", batch([record({ usage: { inputTokens: -1 } })])],
    ["an unknown usage field", batch([record({ usage: { guess: 1 } as never })])],
    ["a record with an extra key", batch([{ ...record({}), extra: true }])],
    ["a text too long", " ".repeat(262_145)],
  ])("refuses %s", (_n, text) => {
    expect(checkImport(text, profile)).toEqual({ ok: false, error: BAD_METADATA });
  });

  it("keeps a cost only in roubles", () => {
    const check = checkImport(batch([record({ currency: "USD", usage: { costRub: 5, outputTokens: 3 } })]), profile);
    expect(check.ok && (check.batch.records as HistoryRecord[])[0].usage).toEqual({ outputTokens: 3 });
    expect(check.ok && check.batch).toMatchObject({ source: "manual", status: "complete", readOperations: 0 });
  });

  it("binds records to attempts by exact id and lists what differs", () => {
    const attempts = [attempt("a1", "g1", "r1", { inputTokens: 10, outputTokens: 5 }), attempt("a2", "g2", "r2"), attempt("a3", "g2", "r3")];
    const summary = matchRecords(
      [
        record({ generationId: "g1", usage: { inputTokens: 12, outputTokens: 5, costRub: 1 } }),
        record({ generationId: "g2" }),
        record({ generationId: "g9" }),
        record({ generationId: null, requestId: "r1" }),
      ],
      attempts,
    );
    expect(summary).toEqual({
      matched: 2,
      ambiguous: 1,
      missing: 1,
      costUnknown: 1,
      discrepancies: [{ attemptId: "a1", field: "Входные токены, сообщённые провайдером", local: 10, history: 12 }],
    });
  });
});
