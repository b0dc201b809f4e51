// Per-chat preferences: access mode, model and execution budget, with the account's defaults.
import { preferencesKey, readJson, readSelectedModel, writeJson } from "../../storage/keys";
import { ACCESS_MODES, type AccessMode } from "../approvals/policy";
import { storedLimitsKept } from "../limits/limits";

export interface ChatPreferences {
  permission?: AccessMode;
  modelId?: string | null;
  executionBudget?: unknown;
}

export const DEFAULTS_CHAT = "$defaults";

export { preferencesKey };

// Values whose localStorage write failed: they still read back until the page is reloaded.
const unsaved = new Map<string, Record<string, unknown>>();

function keep(key: string, value: Record<string, unknown>): boolean {
  const ok = writeJson(key, value);
  if (ok) unsaved.delete(key);
  else unsaved.set(key, value);
  return ok;
}

function stored(key: string): Record<string, unknown> {
  const kept = unsaved.get(key);
  if (kept) return kept;
  const value = readJson<unknown>(key, null);
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

const ALIASES: Record<string, AccessMode> = { default: "manual", full: "bypass" };

/** A stored access mode, older names read as their modes; anything else is no value. */
export function permissionOf(value: unknown): AccessMode | null {
  if (typeof value !== "string") return null;
  if (ACCESS_MODES.includes(value as AccessMode)) return value as AccessMode;
  return ALIASES[value] ?? null;
}

const modelIdOf = (value: unknown): string | null => (typeof value === "string" && value ? value : null);

export function readPreferences(account: string | null, chatId: string | null, given: ChatPreferences = {}) {
  const own = stored(preferencesKey(account, chatId));
  const defaults = stored(preferencesKey(account, DEFAULTS_CHAT));
  const asked = permissionOf(given.permission);
  const permission = permissionOf(own.permission) ?? asked ?? (given.permission == null ? permissionOf(defaults.permission) : null) ?? "manual";
  const modelId = modelIdOf(own.modelId) ?? modelIdOf(given.modelId) ?? modelIdOf(defaults.modelId) ?? readSelectedModel() ?? null;
  return { permission, modelId, executionBudget: storedLimitsKept(own.executionBudget) ? own.executionBudget : undefined };
}

/**
 * Writes the chat's fields; a changed access mode or model also becomes what the account's next
 * chats start with. False when localStorage refused it (the value still reads back meanwhile).
 */
export function writePreferences(account: string | null, chatId: string | null, patch: ChatPreferences): boolean {
  const key = preferencesKey(account, chatId);
  const ok = keep(key, { ...stored(key), ...patch });
  // a task's limits belong to its own chat
  const { executionBudget: _ownLimits, ...shared } = patch;
  if (Object.keys(shared).length) {
    const defaultsKey = preferencesKey(account, DEFAULTS_CHAT);
    const { executionBudget: _older, ...defaults } = stored(defaultsKey);
    keep(defaultsKey, { ...defaults, ...shared });
  }
  return ok;
}
