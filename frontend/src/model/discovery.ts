// Gathers the model list from every enabled source; a failing source adds nothing and fails nothing.
import { CLOUD_PROVIDERS, CatalogueCache, cloudModels, type CatalogueRead, listDeadline, lmStudioModels, ollamaModels, runtimeModels, sortModels, type DiscoveryDeps, type ModelEntry, type ProviderSettings } from "./modelList";
import type { ModelClient } from "./modelClient";

export interface ModelListResult {
  status: "connected" | "disconnected";
  system: Record<string, unknown> | null;
  models: ModelEntry[];
  loadedModel: string | null;
  error: string | null;
}

export interface DiscoverInputs {
  client: ModelClient;
  providers: Record<string, ProviderSettings>;
  networkAllowed: boolean;
  readKey: (provider: string) => Promise<string | null>;
  deps: DiscoveryDeps;
  cache: CatalogueCache;
  /** Codex's models, inside the application. */
  codex?: { list(): Promise<ModelEntry[]> };
}

/** Keys live in the secure store; the list keeps them in memory a minute at most. */
export class KeyMemory {
  private keys = new Map<string, { value: string | null; at: number }>();
  constructor(
    private read: (name: string) => Promise<unknown>,
    private now: () => number = Date.now,
  ) {}
  async get(provider: string): Promise<string | null> {
    const hit = this.keys.get(provider);
    if (hit && this.now() - hit.at < 60_000) return hit.value;
    let value: string | null = null;
    try {
      const v = await this.read(`modelProviders.${provider}.apiKey`);
      value = typeof v === "string" && v ? v : null;
    } catch {
      value = null;
    }
    this.keys.set(provider, { value, at: this.now() });
    return value;
  }
  clear() {
    this.keys.clear();
  }
}

/** A cloud provider's settings when it is a source of the list: allowed, on, and with a base (GigaChat has a default). */
export function cloudSource(i: Pick<DiscoverInputs, "providers" | "networkAllowed">, id: string): ProviderSettings | null {
  const settings = i.providers[id];
  if (!i.networkAllowed || !settings?.enabled) return null;
  if (!settings.baseUrl && id !== "gigachat") return null;
  return settings;
}

export const catalogueCacheKey = (id: string, s: ProviderSettings, key: string | null) =>
  JSON.stringify([id, s.baseUrl ?? "", s.scope ?? "", s.mode ?? "", key ?? ""]);

export async function cachedCloudModels(i: Pick<DiscoverInputs, "readKey" | "cache" | "deps">, id: string, settings: ProviderSettings, read?: CatalogueRead): Promise<ModelEntry[]> {
  const key = await i.readKey(id);
  return i.cache.get(id, catalogueCacheKey(id, settings, key), () => cloudModels(id, settings, key, i.deps), read);
}

export async function discoverModels(i: DiscoverInputs): Promise<ModelListResult> {
  const tasks: Array<Promise<ModelEntry[]>> = [];
  let system: Record<string, unknown> | null = null;
  let runtimeError: string | null = null;
  const runtime = (async () => {
    const deadline = listDeadline();
    const [sys, list] = await Promise.allSettled([i.client.getSystem(deadline.signal), i.client.listModels(deadline.signal)]).finally(deadline.stop);
    if (sys.status === "fulfilled") system = sys.value;
    if (list.status === "rejected") {
      runtimeError = list.reason instanceof Error ? list.reason.message : String(list.reason);
      return [];
    }
    return runtimeModels(list.value, system);
  })();
  tasks.push(runtime);
  const p = i.providers;
  if (p.ollama?.enabled !== false && p.ollama?.baseUrl) tasks.push(ollamaModels(i.deps, p.ollama.baseUrl));
  if (p.lmstudio?.enabled !== false && p.lmstudio?.baseUrl) tasks.push(lmStudioModels(i.deps, p.lmstudio.baseUrl));
  for (const id of CLOUD_PROVIDERS) {
    const settings = cloudSource(i, id);
    if (!settings) {
      i.cache.drop(id);
      continue;
    }
    tasks.push(cachedCloudModels(i, id, settings));
  }
  if (i.networkAllowed && p.codex?.enabled && i.codex) tasks.push(i.codex.list());
  const settled = await Promise.allSettled(tasks);
  const models = sortModels(settled.flatMap((s) => (s.status === "fulfilled" ? s.value : [])));
  const sys = system as Record<string, unknown> | null;
  const loaded = sys && typeof sys.current_model === "string" ? sys.current_model : null;
  return {
    status: models.length || sys ? "connected" : "disconnected",
    system: sys,
    models,
    loadedModel: loaded,
    error: runtimeError,
  };
}
