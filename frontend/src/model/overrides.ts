// Per-model overrides the user sets: reasoning level, window, output cap and tool support, kept
// in one localStorage object keyed by provider and bare model id.
import { readJson, writeJson } from "../storage/keys";
import type { ModelEntry } from "./modelList";

export interface ModelOverride {
  reasoningEffort?: string;
  contextLength?: number;
  maxOutputTokens?: number;
  supportsTools?: boolean;
}

export const OVERRIDES_KEY = "velquin_desktop_model_overrides_v1";
export const OVERRIDES_EVENT = "velquin:model-overrides-changed";

export function overrideKey(provider: string | undefined, id: string): string {
  const p = provider || "quorvanta";
  const bare = id.startsWith(p + ":") ? id.slice(p.length + 1) : id;
  return p + ":" + bare;
}

/** The stored overrides, with the old doubled Timeweb keys merged in. */
export function normaliseOverrides(raw: unknown): Record<string, ModelOverride> {
  const out: Record<string, ModelOverride> = {};
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    if (!value || typeof value !== "object" || Array.isArray(value)) continue;
    const k = key.startsWith("timeweb:timeweb:") ? key.slice("timeweb:".length) : key;
    out[k] = { ...(out[k] ?? {}), ...(value as ModelOverride) };
  }
  return out;
}

/** Merges a patch; a null value removes the field and an empty entry is dropped. */
export function mergeOverride(all: Record<string, ModelOverride>, key: string, patch: Record<string, unknown>): Record<string, ModelOverride> {
  const entry: Record<string, unknown> = { ...(all[key] ?? {}) };
  for (const [k, v] of Object.entries(patch)) {
    if (v === null || v === undefined) delete entry[k];
    else entry[k] = v;
  }
  const next = { ...all };
  if (Object.keys(entry).length) next[key] = entry as ModelOverride;
  else delete next[key];
  return next;
}

export function readOverride(m: Pick<ModelEntry, "provider" | "id">): ModelOverride {
  return normaliseOverrides(readJson<unknown>(OVERRIDES_KEY, {}))[overrideKey(m.provider, m.id)] ?? {};
}

/** Writes a patch for one model and tells the views that derive limits from it; false when storage refused. */
export function writeOverride(m: Pick<ModelEntry, "provider" | "id">, patch: Record<string, unknown>): boolean {
  const all = normaliseOverrides(readJson<unknown>(OVERRIDES_KEY, {}));
  const ok = writeJson(OVERRIDES_KEY, mergeOverride(all, overrideKey(m.provider, m.id), patch));
  if (ok && typeof window !== "undefined") window.dispatchEvent(new CustomEvent(OVERRIDES_EVENT));
  return ok;
}
