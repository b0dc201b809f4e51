// Reconciling a run's recorded Duvod requests with metadata the user brings: the secret's key, the
// import template, the check of an imported batch and how its records match the run's attempts.

export const IMPORT_MAX_CHARS = 262_144;
export const RECORDS_MAX = 128;
export const BAD_METADATA = "Некорректные метаданные истории.";

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null);

/** Where the history token of one account, workspace and provider address is kept. */
export function historyTokenKey(accountId: string, workspaceId: string, address: string): string {
  return ["duvod-history-mcp", accountId, workspaceId, address].map((p, i) => (i ? encodeURIComponent(p) : p)).join(":");
}

export interface Attempt {
  attemptId: string;
  providerGenerationId: string | null;
  providerRequestId: string | null;
  usage: Rec | null;
}

export function attemptsOf(page: unknown): Attempt[] {
  const items = rec(page)?.items;
  if (!Array.isArray(items)) return [];
  return items.flatMap((raw) => {
    const a = rec(raw);
    if (!a || typeof a.attemptId !== "string") return [];
    const text = (v: unknown) => (typeof v === "string" && v ? v : null);
    return [{ attemptId: a.attemptId, providerGenerationId: text(a.providerGenerationId), providerRequestId: text(a.providerRequestId), usage: rec(a.usage) }];
  });
}

/** The run's binding identity as the batch names it. */
export function profileOf(binding: unknown): string {
  const b = rec(binding) ?? {};
  return JSON.stringify({ provider: b.provider ?? null, baseUrl: b.baseUrl ?? null, model: b.model ?? null, reasoningEffort: b.reasoningEffort ?? "auto" });
}

const USAGE_FIELDS = ["inputTokens", "outputTokens", "cachedInputTokens", "cacheWriteTokens", "reasoningTokens", "costRub"] as const;
type UsageField = (typeof USAGE_FIELDS)[number];

export interface HistoryRecord {
  generationId: string | null;
  requestId: string | null;
  currency: string;
  usage: Partial<Record<UsageField, number>>;
}

/** The template the user fills: one record per attempt, with its exact ids. */
export function importTemplate(profile: string, attempts: Attempt[]): string {
  const records: HistoryRecord[] = attempts.slice(0, RECORDS_MAX).map((a) => ({
    generationId: a.providerGenerationId,
    requestId: a.providerRequestId,
    currency: "RUB",
    usage: {},
  }));
  return JSON.stringify({ version: 1, profile, records }, null, 2);
}

const ID = /^[A-Za-z0-9_.:/-]{1,256}$/;
const sameKeys = (o: Rec, keys: readonly string[]) => {
  const own = Object.keys(o);
  return own.length === keys.length && keys.every((k) => own.includes(k));
};

function checkRecord(raw: unknown): HistoryRecord | null {
  const r = rec(raw);
  if (!r || !sameKeys(r, ["generationId", "requestId", "currency", "usage"])) return null;
  for (const id of [r.generationId, r.requestId]) if (id !== null && !(typeof id === "string" && ID.test(id))) return null;
  if (r.generationId === null && r.requestId === null) return null;
  if (typeof r.currency !== "string" || !/^[A-Z]{3}$/.test(r.currency)) return null;
  const usage = rec(r.usage);
  if (!usage) return null;
  const out: HistoryRecord["usage"] = {};
  for (const [k, v] of Object.entries(usage)) {
    if (!(USAGE_FIELDS as readonly string[]).includes(k) || typeof v !== "number" || !Number.isFinite(v) || v < 0) return null;
    // a cost is counted only in roubles; sums in another currency are left unknown, never converted
    if (k === "costRub" && r.currency !== "RUB") continue;
    out[k as UsageField] = v;
  }
  return { generationId: (r.generationId as string | null) ?? null, requestId: (r.requestId as string | null) ?? null, currency: r.currency, usage: out };
}

export type ImportCheck = { ok: true; batch: Rec } | { ok: false; error: string };

/** An imported batch: the exact keys, version 1, this run's profile and at most 128 valid records. */
export function checkImport(text: string, profile: string): ImportCheck {
  if (!text.trim() || text.length > IMPORT_MAX_CHARS) return { ok: false, error: BAD_METADATA };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: BAD_METADATA };
  }
  const v = rec(value);
  if (!v || !sameKeys(v, ["version", "profile", "records"]) || v.version !== 1 || v.profile !== profile) return { ok: false, error: BAD_METADATA };
  if (!Array.isArray(v.records) || v.records.length > RECORDS_MAX) return { ok: false, error: BAD_METADATA };
  const records: HistoryRecord[] = [];
  for (const raw of v.records) {
    const r = checkRecord(raw);
    if (!r) return { ok: false, error: BAD_METADATA };
    records.push(r);
  }
  return { ok: true, batch: { version: 1, profile, records, source: "manual", readOperations: 0, status: "complete" } };
}

export interface Discrepancy {
  attemptId: string;
  field: string;
  local: number;
  history: number;
}

export interface MatchSummary {
  matched: number;
  ambiguous: number;
  missing: number;
  costUnknown: number;
  discrepancies: Discrepancy[];
}

export const FIELD_LABELS: Record<UsageField, string> = {
  inputTokens: "Входные токены, сообщённые провайдером",
  outputTokens: "Выходные токены, сообщённые провайдером",
  cachedInputTokens: "Входные токены из кеша",
  cacheWriteTokens: "Токены записи в кеш",
  reasoningTokens: "Токены рассуждений",
  costRub: "Стоимость по данным провайдера",
};

/** How a batch's records meet the run's attempts: an exact id binds a record to an attempt. */
export function matchRecords(records: HistoryRecord[], attempts: Attempt[]): MatchSummary {
  const out: MatchSummary = { matched: 0, ambiguous: 0, missing: 0, costUnknown: 0, discrepancies: [] };
  for (const r of records) {
    const found = attempts.filter(
      (a) => (r.generationId !== null && a.providerGenerationId === r.generationId) || (r.generationId === null && r.requestId !== null && a.providerRequestId === r.requestId),
    );
    if (!found.length) out.missing++;
    else if (found.length > 1) out.ambiguous++;
    else {
      out.matched++;
      if (r.usage.costRub === undefined) out.costUnknown++;
      const local = found[0].usage ?? {};
      for (const field of USAGE_FIELDS) {
        const theirs = r.usage[field];
        const ours = local[field];
        if (typeof theirs === "number" && typeof ours === "number" && theirs !== ours)
          out.discrepancies.push({ attemptId: found[0].attemptId, field: FIELD_LABELS[field], local: ours, history: theirs });
      }
    }
  }
  return out;
}
