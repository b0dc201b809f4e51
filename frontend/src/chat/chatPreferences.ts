// Per-chat preferences: access mode, model and execution budget, with the account's defaults.
import { KEYS, readJson, readSelectedModel, slashKey, writeJson } from "../storage/keys";
import { normaliseMode, type AccessMode } from "./approvals/policy";

export interface ChatPreferences {
  permission?: AccessMode;
  modelId?: string | null;
  executionBudget?: unknown;
}

export const preferencesKey = (account: string | null, chatId: string | null) => slashKey(KEYS.chatPreferences, account, chatId);

export function readPreferences(account: string | null, chatId: string | null, given: ChatPreferences = {}) {
  const own = readJson<ChatPreferences>(preferencesKey(account, chatId), {}) ?? {};
  const defaults = readJson<ChatPreferences>(preferencesKey(account, "$defaults"), {}) ?? {};
  const permission = normaliseMode(own.permission ?? given.permission ?? (given.permission == null ? defaults.permission : undefined));
  const modelId = own.modelId ?? given.modelId ?? defaults.modelId ?? readSelectedModel() ?? null;
  return { permission, modelId, executionBudget: own.executionBudget };
}

export function writePreferences(account: string | null, chatId: string | null, patch: ChatPreferences): boolean {
  const key = preferencesKey(account, chatId);
  const own = readJson<ChatPreferences>(key, {}) ?? {};
  const ok = writeJson(key, { ...own, ...patch });
  // the last choice is what a new chat starts with; a task's limits belong to its own chat
  const { executionBudget: _ownLimits, ...shared } = patch;
  if (Object.keys(shared).length) {
    const defaultsKey = preferencesKey(account, "$defaults");
    const { executionBudget: _older, ...defaults } = readJson<ChatPreferences>(defaultsKey, {}) ?? {};
    writeJson(defaultsKey, { ...defaults, ...shared });
  }
  return ok;
}
