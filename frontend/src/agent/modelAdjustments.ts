// What a provider taught us about a model (refused parameters, real limits), kept for two weeks.
export type AdjustmentKind = "omit_reasoning" | "omit_tool_choice" | "output_cap" | "context_limit";

export interface Adjustment {
  kind: AdjustmentKind;
  tokens?: number;
}

interface KindRecord {
  learnedAt: number;
  tokens?: number;
}

interface Entry {
  usedAt: number;
  kinds: Partial<Record<AdjustmentKind, KindRecord>>;
}

interface Stored {
  version: 1;
  entries: Record<string, Entry>;
}

export const ADJUSTMENTS_KEY = "velquin_agent_model_profiles_v1";
const LIFETIME_MS = 336 * 3600 * 1000;
const FUTURE_SLACK_MS = 60_000;
const MAX_IDENTITIES = 200;
const KINDS = new Set<AdjustmentKind>(["omit_reasoning", "omit_tool_choice", "output_cap", "context_limit"]);

export function isValidAdjustment(value: unknown): value is Adjustment {
  if (typeof value !== "object" || value === null) return false;
  const a = value as Record<string, unknown>;
  if (!KINDS.has(a.kind as AdjustmentKind)) return false;
  if (a.kind === "output_cap" || a.kind === "context_limit") return Number.isSafeInteger(a.tokens) && (a.tokens as number) > 0;
  return a.tokens === undefined;
}

export function modelIdentity(provider: string, upstream: string, apiKind: "ollama" | "compatible" | "responses", modelId: string, reasoningMode: string): string | null {
  const short = [provider, apiKind, modelId, reasoningMode];
  if (short.some((s) => typeof s !== "string" || s.length > 256) || typeof upstream !== "string" || upstream.length > 4096) return null;
  return JSON.stringify([provider, upstream, apiKind, modelId, reasoningMode]);
}

export class ModelAdjustmentStore {
  constructor(
    private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> = globalThis.localStorage,
    private readonly now: () => number = Date.now,
  ) {}

  private read(): Stored {
    try {
      const value = JSON.parse(this.storage.getItem(ADJUSTMENTS_KEY) ?? "null");
      if (value?.version === 1 && typeof value.entries === "object" && value.entries !== null && !Array.isArray(value.entries)) return value as Stored;
    } catch {
      // an unreadable record is only lost knowledge; it is rebuilt as models refuse again
    }
    return { version: 1, entries: {} };
  }

  private write(stored: Stored): void {
    const ids = Object.keys(stored.entries).sort((a, b) => stored.entries[b].usedAt - stored.entries[a].usedAt);
    for (const id of ids.slice(MAX_IDENTITIES)) delete stored.entries[id];
    try {
      this.storage.setItem(ADJUSTMENTS_KEY, JSON.stringify(stored));
    } catch {
      // a full storage keeps the old record
    }
  }

  private live(record: KindRecord | undefined): boolean {
    if (!record || typeof record.learnedAt !== "number") return false;
    const now = this.now();
    return record.learnedAt <= now + FUTURE_SLACK_MS && now - record.learnedAt < LIFETIME_MS;
  }

  record(identity: string, adjustment: Adjustment): void {
    if (!isValidAdjustment(adjustment)) return;
    const stored = this.read();
    const entry = stored.entries[identity] ?? { usedAt: 0, kinds: {} };
    entry.usedAt = this.now();
    entry.kinds[adjustment.kind] = { learnedAt: this.now(), ...(adjustment.tokens !== undefined ? { tokens: adjustment.tokens } : {}) };
    stored.entries[identity] = entry;
    this.write(stored);
  }

  // The live kinds merged into one adjustment for a new run, or null.
  seed(identity: string): Record<string, unknown> | null {
    const stored = this.read();
    const entry = stored.entries[identity];
    if (!entry) return null;
    const merged: Record<string, unknown> = {};
    for (const kind of KINDS) {
      const record = entry.kinds?.[kind];
      if (!this.live(record)) continue;
      if (kind === "output_cap") merged.outputCap = record?.tokens;
      else if (kind === "context_limit") merged.contextLimit = record?.tokens;
      else merged[kind === "omit_reasoning" ? "omitReasoning" : "omitToolChoice"] = true;
    }
    if (Object.keys(merged).length === 0) return null;
    entry.usedAt = this.now();
    this.write(stored);
    return merged;
  }

  forget(identity: string): void {
    const stored = this.read();
    delete stored.entries[identity];
    this.write(stored);
  }

  clear(): void {
    this.storage.removeItem(ADJUSTMENTS_KEY);
  }

  list(): Array<{ identity: string; kinds: AdjustmentKind[] }> {
    const stored = this.read();
    return Object.entries(stored.entries).map(([identity, entry]) => ({
      identity,
      kinds: [...KINDS].filter((k) => this.live(entry.kinds?.[k])),
    }));
  }
}
