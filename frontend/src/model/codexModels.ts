// Codex models in the chat's model list: only when the Codex command-line agent is installed and
// signed in. Both answers are asked rarely: each one starts or wakes the Codex app-server.
import type { ModelEntry } from "./modelList";
import { OUTSIDE_APP } from "./codex";

export const CODEX_MISSING = "не установлен";
export const CODEX_SIGNED_OUT = "нужен вход в аккаунт";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Call = (...args: any[]) => Promise<unknown>;

export interface CodexModelBridge {
  codexCheckStatus: Call;
  codexListModels: Call;
}

export const STATUS_MS = 5 * 60_000;
export const MODELS_MS = 10 * 60_000;
export const EMPTY_RETRY_MS = 60_000;
export const CODEX_CONTEXT = 128_000;
export const FALLBACK_MODEL: ModelEntry = {
  id: "codex:chatgpt",
  name: "Codex (ChatGPT)",
  provider: "codex",
  runtime: "Codex",
  status: "ready",
  context_size: CODEX_CONTEXT,
};

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown) => (typeof v === "string" && v ? v : undefined);

function efforts(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v.map((e) => (typeof e === "string" ? e : text(obj(e).reasoningEffort))).filter((e): e is string => !!e);
}

/** The list entries for the models Codex names; none named gives the one default entry. */
export function codexModelEntries(list: unknown): ModelEntry[] {
  const entries = (Array.isArray(list) ? list : []).flatMap((raw): ModelEntry[] => {
    const m = obj(raw);
    const id = text(m.id) ?? text(m.model);
    if (!id) return [];
    const entry: ModelEntry = {
      id: "codex:" + id,
      name: text(m.displayName) ?? id,
      provider: "codex",
      runtime: "Codex",
      status: "ready",
      context_size: CODEX_CONTEXT,
      supportedReasoningEfforts: efforts(m.supportedReasoningEfforts),
    };
    if (text(m.description)) entry.description = m.description as string;
    if (m.isDefault === true) entry.isDefault = true;
    if (text(m.defaultReasoningEffort)) entry.defaultReasoningEffort = m.defaultReasoningEffort as string;
    return [entry];
  });
  return entries.length ? entries : [FALLBACK_MODEL];
}

export interface CodexStatus {
  available: boolean;
  loggedIn: boolean;
  message?: string;
}

/** Codex's status and models, each asked again only when its time is up. */
export class CodexModelSource {
  private status: { value: CodexStatus; at: number } | null = null;
  private models: { value: unknown[]; at: number } | null = null;

  constructor(
    private bridge: () => CodexModelBridge | null,
    private now: () => number = Date.now,
  ) {}

  private async readStatus(b: CodexModelBridge, fresh = false): Promise<CodexStatus> {
    if (!fresh && this.status && this.now() - this.status.at < STATUS_MS) return this.status.value;
    let value: CodexStatus;
    try {
      const s = obj(await b.codexCheckStatus());
      value = { available: s.available === true, loggedIn: s.loggedIn === true, ...(text(s.message) ? { message: s.message as string } : {}) };
    } catch (e) {
      value = { available: false, loggedIn: false, message: e instanceof Error ? e.message : String(e) };
    }
    this.status = { value, at: this.now() };
    return value;
  }

  private async readModels(b: CodexModelBridge, fresh = false): Promise<unknown[]> {
    const m = this.models;
    if (!fresh && m && this.now() - m.at < (m.value.length ? MODELS_MS : EMPTY_RETRY_MS)) return m.value;
    let value: unknown[];
    try {
      const list = await b.codexListModels();
      value = Array.isArray(list) ? list : [];
    } catch {
      value = [];
    }
    this.models = { value, at: this.now() };
    return value;
  }

  /** Nothing outside the application, nor when Codex is not installed or not signed in. */
  async list(): Promise<ModelEntry[]> {
    const b = this.bridge();
    if (!b) return [];
    const status = await this.readStatus(b);
    if (!status.available || !status.loggedIn) return [];
    return codexModelEntries(await this.readModels(b));
  }

  /** The connection check: both asked afresh; what stands in the way is named. */
  async probe(): Promise<{ ok: true; count: number } | { ok: false; error: string }> {
    const b = this.bridge();
    if (!b) return { ok: false, error: OUTSIDE_APP };
    const status = await this.readStatus(b, true);
    if (!status.available) return { ok: false, error: CODEX_MISSING };
    if (!status.loggedIn) return { ok: false, error: CODEX_SIGNED_OUT };
    return { ok: true, count: codexModelEntries(await this.readModels(b, true)).length };
  }
}

export function codexModelBridgeOf(candidate: unknown): CodexModelBridge | null {
  const b = obj(candidate);
  return typeof b.codexCheckStatus === "function" && typeof b.codexListModels === "function" ? (b as unknown as CodexModelBridge) : null;
}
