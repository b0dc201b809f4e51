// Which cloud models the picker shows, per account and catalogue.
import { readJson, writeJson } from "../../storage/keys";
import type { ModelEntry } from "../../model/modelList";
import { CLOUD_PROVIDERS } from "../../model/modelList";
import { modelProfile } from "../../model/profiles";

export type VisibilityStore = Record<string, { enabled: string[] }>;

export const VISIBILITY_EVENT = "velquin:model-visibility-changed";
const GIGA_DEFAULT_BASE = "https://gigachat.devices.sberbank.ru/api/v1";
const GIGA_DEFAULT_SCOPE = "GIGACHAT_API_PERS";

export const visibilityKey = (account: string | null) => "velquin-desktop.model-visibility.v1" + ":" + encodeURIComponent(account ?? "local");

const isCloud = (provider: string) => (CLOUD_PROVIDERS as readonly string[]).includes(provider);

function address(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return u.origin + u.pathname.replace(/\/+$/, "");
  } catch {
    return null;
  }
}

/** The catalogue a cloud model came from, as the stored key. */
export function catalogueKey(m: ModelEntry): string | null {
  const where = address(m.catalogBaseUrl ?? m.baseUrl);
  if (!where) return null;
  return JSON.stringify(m.provider === "gigachat" ? [m.provider, where, m.catalogScope ?? GIGA_DEFAULT_SCOPE] : [m.provider, where]);
}

function parseKey(key: string): string[] | null {
  try {
    const v = JSON.parse(key) as unknown;
    return Array.isArray(v) && (v.length === 2 || v.length === 3) && v.every((s) => typeof s === "string") ? (v as string[]) : null;
  } catch {
    return null;
  }
}

/** The stored entries; anything of another shape is dropped. */
export function normaliseVisibility(raw: unknown): VisibilityStore {
  const out: VisibilityStore = {};
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    const enabled = (value as { enabled?: unknown })?.enabled;
    if (!parseKey(key) || !Array.isArray(enabled) || !enabled.every((id) => typeof id === "string")) continue;
    out[key] = { enabled: [...enabled] };
  }
  return out;
}

// a loopback proxy of the core: its port changes between runs, its path does not
const PROXY_PATH = /^\/([0-9a-f]{16}\/|GIGACHAT_API_(PERS|B2B|CORP)\/v1(\/|$))/;
function proxyPath(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    if (u.protocol !== "http:" || !["127.0.0.1", "localhost", "[::1]"].includes(u.hostname)) return null;
    const path = u.pathname.replace(/\/+$/, "");
    return PROXY_PATH.test(path + "/") ? path : null;
  } catch {
    return null;
  }
}

/** The stored entry of a model's catalogue, or undefined when the catalogue has none. */
export function entryFor(m: ModelEntry, store: VisibilityStore): { enabled: string[] } | undefined {
  const key = catalogueKey(m);
  if (key && store[key]) return store[key];
  const parts = key ? parseKey(key) : null;
  if (parts && m.provider === "gigachat" && parts[2] === GIGA_DEFAULT_SCOPE) {
    const two = JSON.stringify(parts.slice(0, 2));
    if (store[two]) return store[two];
  }
  const gigaDefault = m.provider !== "gigachat" || address(m.catalogBaseUrl ?? GIGA_DEFAULT_BASE) === GIGA_DEFAULT_BASE;
  if ((m.provider === "timeweb" || m.provider === "gigachat") && gigaDefault) {
    const mine = proxyPath(m.baseUrl) ?? proxyPath(m.catalogBaseUrl);
    if (mine)
      for (const [k, v] of Object.entries(store)) {
        const p = parseKey(k);
        if (p && p[0] === m.provider && proxyPath(p[1]) === mine) return v;
      }
  }
  return undefined;
}

export function isVisible(m: ModelEntry, store: VisibilityStore): boolean {
  if (!isCloud(m.provider)) return true;
  const entry = entryFor(m, store);
  return !entry || entry.enabled.includes(m.id);
}

/**
 * The store after showing or hiding `ids`. A catalogue's first change starts from every chat
 * model of that catalogue in the current list, so hiding one keeps the others shown.
 */
export function changeVisibility(store: VisibilityStore, models: ModelEntry[], ids: string[], visible: boolean): VisibilityStore {
  const next: VisibilityStore = { ...store };
  for (const id of ids) {
    const m = models.find((x) => x.id === id);
    if (!m || !isCloud(m.provider)) continue;
    const key = catalogueKey(m);
    if (!key) continue;
    let entry = next[key] ?? entryFor(m, next);
    if (!entry) {
      const same = models.filter((x) => catalogueKey(x) === key && modelProfile(x.name, x.provider, x.mode).kind === "chat");
      entry = { enabled: same.map((x) => x.id) };
    }
    const enabled = new Set(entry.enabled);
    if (visible) enabled.add(id);
    else enabled.delete(id);
    next[key] = { enabled: [...enabled] };
  }
  return next;
}

export function readVisibility(account: string | null): VisibilityStore {
  return normaliseVisibility(readJson<unknown>(visibilityKey(account), {}));
}

/** Saves a change and tells the other views; false when the storage refused it. */
export function setVisible(account: string | null, models: ModelEntry[], ids: string[], visible: boolean): boolean {
  const ok = writeJson(visibilityKey(account), changeVisibility(readVisibility(account), models, ids, visible));
  if (ok) window.dispatchEvent(new CustomEvent(VISIBILITY_EVENT, { detail: account }));
  return ok;
}

export interface VisibilityGroup {
  key: string;
  provider: string;
  /** The catalogue's own address, for telling two catalogues of one provider apart. */
  address: string;
  models: Array<{ id: string; name: string; visible: boolean }>;
}

/** The cloud models a user can show or hide, per catalogue, in the order of the list. */
export function visibilityGroups(models: ModelEntry[], store: VisibilityStore): VisibilityGroup[] {
  const groups = new Map<string, VisibilityGroup>();
  for (const m of models) {
    if (!isCloud(m.provider) || !modelProfile(m.name, m.provider, m.mode).agent) continue;
    const key = catalogueKey(m);
    if (!key) continue;
    let group = groups.get(key);
    if (!group) {
      group = { key, provider: m.provider, address: address(m.catalogBaseUrl ?? m.baseUrl) ?? "", models: [] };
      groups.set(key, group);
    }
    group.models.push({ id: m.id, name: m.name, visible: isVisible(m, store) });
  }
  return [...groups.values()];
}
