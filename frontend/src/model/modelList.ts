// One list of models gathered from every enabled source: the local runtime, Ollama, LM Studio
// and the OpenAI-compatible cloud providers of the settings.
import { joinCatalogPath, requireSafeTransport, trimBase } from "./endpoints";

export interface ModelEntry {
  id: string;
  name: string;
  provider: string;
  runtime: string;
  status: "loaded" | "ready" | "available" | "error";
  baseUrl?: string;
  catalogBaseUrl?: string;
  catalogScope?: string;
  apiKey?: string;
  context_size?: number;
  max_output?: number;
  size?: number;
  size_human?: string;
  parameters?: string;
  quantization?: string;
  capabilities?: string[];
  inputModalities?: string[];
  /** The server says another machine runs this model. */
  remote?: boolean;
  mode?: string;
  description?: string;
  isDefault?: boolean;
  supportedReasoningEfforts?: string[];
  defaultReasoningEffort?: string;
}

export const CLOUD_PROVIDERS = ["api", "gigachat", "duvod", "timeweb"] as const;
export const PROVIDER_LABELS: Record<string, string> = {
  quorvanta: "Runtime",
  ollama: "Ollama",
  lmstudio: "LM Studio",
  codex: "Codex",
  api: "API",
  gigachat: "Giga",
  duvod: "Duvod",
  timeweb: "Timeweb",
};

export interface ProviderSettings {
  enabled?: boolean;
  baseUrl?: string;
  scope?: string;
  mode?: string;
}

export interface DiscoveryDeps {
  fetch: typeof fetch;
  /** Loopback proxy addresses of the core, when the bridge offers them. */
  gigaProxyUrl?: (upstream: string, scope: string) => Promise<string>;
  relayProxyUrl?: (upstream: string) => Promise<string>;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

async function getJson(deps: DiscoveryDeps, url: string, headers: Record<string, string> = {}): Promise<unknown> {
  const res = await deps.fetch(url, { headers: { Accept: "application/json", ...headers }, redirect: "error" });
  if (!res.ok) {
    const e = new Error(String(res.status));
    (e as Error & { status?: number }).status = res.status;
    throw e;
  }
  return res.json();
}

export function runtimeModels(list: unknown, system: Record<string, unknown> | null): ModelEntry[] {
  const items = Array.isArray(list) ? list : Array.isArray(obj(list).models) ? (obj(list).models as unknown[]) : [];
  const current = system?.current_model;
  return items.flatMap((raw) => {
    const m = obj(raw);
    const id = typeof m.id === "string" ? m.id : typeof m.name === "string" ? m.name : "";
    if (!id) return [];
    const caps = obj(m.capabilities);
    const entry: ModelEntry = {
      id,
      name: typeof m.name === "string" ? m.name : id,
      provider: "quorvanta",
      runtime: (typeof m.runtime === "string" && m.runtime) || (typeof m.family === "string" && m.family) || "Runtime",
      status: m.status === "loaded" || current === id ? "loaded" : "ready",
      context_size: num(m.context_size) ?? num(m.training_context),
      capabilities: Object.keys(caps).filter((k) => caps[k] === true),
    };
    if (m.remote === true) entry.remote = true;
    if (num(m.size)) {
      entry.size = m.size as number;
      entry.size_human = sizeText(m.size as number);
    }
    return [entry];
  });
}

export async function ollamaModels(deps: DiscoveryDeps, base: string): Promise<ModelEntry[]> {
  const b = trimBase(base);
  const answer = obj(await getJson(deps, `${b}/api/tags`));
  const models = Array.isArray(answer.models) ? answer.models : [];
  return models.flatMap((raw) => {
    const m = obj(raw);
    const name = typeof m.model === "string" ? m.model : typeof m.name === "string" ? m.name : "";
    if (!name) return [];
    const details = obj(m.details);
    const entry: ModelEntry = { id: `ollama:${name}`, name, provider: "ollama", runtime: "Ollama", status: "ready", baseUrl: b };
    if (num(m.size)) {
      entry.size = m.size as number;
      entry.size_human = sizeText(m.size as number);
    }
    if (typeof details.parameter_size === "string") entry.parameters = details.parameter_size;
    if (typeof details.quantization_level === "string") entry.quantization = details.quantization_level;
    if (m.remote_host || m.remote_model) entry.remote = true;
    const ctx = num(m.context_length);
    if (ctx) entry.context_size = ctx;
    return [entry];
  });
}

export async function lmStudioModels(deps: DiscoveryDeps, base: string): Promise<ModelEntry[]> {
  const b = trimBase(base);
  try {
    const answer = obj(await getJson(deps, `${b}/api/v0/models`));
    const list = (Array.isArray(answer.data) ? answer.data : []).map(obj).filter((m) => m.type == null || m.type === "llm" || m.type === "vlm");
    if (list.length)
      return list.flatMap((m) => {
        const id = typeof m.id === "string" ? m.id : "";
        if (!id) return [];
        const entry: ModelEntry = {
          id: `lmstudio:${id}`,
          name: id,
          provider: "lmstudio",
          runtime: "LM Studio",
          status: m.state === "loaded" ? "loaded" : "ready",
          baseUrl: b,
          context_size: num(m.loaded_context_length) ?? num(m.max_context_length),
        };
        if (m.type === "vlm") entry.capabilities = ["vision"];
        return [entry];
      });
  } catch {
    // older servers only have the compatible list
  }
  const answer = obj(await getJson(deps, `${b}/v1/models`));
  return (Array.isArray(answer.data) ? answer.data : []).flatMap((raw) => {
    const id = obj(raw).id;
    return typeof id === "string" && id ? [{ id: `lmstudio:${id}`, name: id, provider: "lmstudio", runtime: "LM Studio", status: "ready" as const, baseUrl: b }] : [];
  });
}

const DUVOD_DROPPED = /^(yandex|sber|gigachat)\//;
const isTimewebAgent = (base: string) => {
  try {
    const u = new URL(base);
    return /\/agents\/[^/]+\/v1\/?$/.test(u.pathname) || u.hostname.startsWith("agent.timeweb");
  } catch {
    return false;
  }
};

/** The address the client calls for a cloud provider: its own base, or the core's loopback proxy for it. */
export async function callingBase(provider: string, p: ProviderSettings, deps: DiscoveryDeps): Promise<string> {
  const base = trimBase(p.baseUrl ?? "");
  if (provider === "gigachat") {
    const upstream = base || "https://gigachat.devices.sberbank.ru/api/v1";
    return deps.gigaProxyUrl ? trimBase(await deps.gigaProxyUrl(upstream, p.scope || "GIGACHAT_API_PERS")) : upstream;
  }
  if (provider === "duvod" || (provider === "timeweb" && !isTimewebAgent(base)))
    return deps.relayProxyUrl ? trimBase(await deps.relayProxyUrl(base)) : base;
  return base;
}

export async function cloudModels(provider: string, p: ProviderSettings, key: string | null, deps: DiscoveryDeps): Promise<ModelEntry[]> {
  const label = PROVIDER_LABELS[provider] ?? provider;
  const catalogBaseUrl = trimBase(p.baseUrl || (provider === "gigachat" ? "https://gigachat.devices.sberbank.ru/api/v1" : ""));
  if (!catalogBaseUrl) return [];
  requireSafeTransport(catalogBaseUrl);
  const baseUrl = await callingBase(provider, p, deps);
  const common = { provider, runtime: label, status: "ready" as const, baseUrl, catalogBaseUrl, apiKey: key ?? undefined };
  if (provider === "timeweb" && isTimewebAgent(catalogBaseUrl))
    return [{ ...common, id: "timeweb:agent", name: "Timeweb AI-агент", context_size: 32_000 }];
  const headers: Record<string, string> = {};
  if (key) headers.Authorization = `Bearer ${key}`;
  if (provider === "gigachat" && baseUrl !== catalogBaseUrl) headers["X-Velquin-Budgeted"] = "1";
  let answer: unknown;
  try {
    answer = await getJson(deps, joinCatalogPath(baseUrl, "models"), headers);
  } catch (e) {
    const status = (e as { status?: number }).status;
    throw new Error(status ? `${provider} /models: ${status}` : `${label}: ${e instanceof Error ? e.message : String(e)}`);
  }
  const o = obj(answer);
  const list = Array.isArray(answer) ? answer : Array.isArray(o.data) ? o.data : Array.isArray(o.models) ? o.models : [];
  return list.flatMap((raw) => {
    const m = typeof raw === "string" ? { id: raw } : obj(raw);
    const id = typeof m.id === "string" ? m.id : "";
    if (!id || (provider === "duvod" && DUVOD_DROPPED.test(id))) return [];
    const top = obj(m.top_provider);
    const entry: ModelEntry = {
      ...common,
      id: `${provider}:${id}`,
      name: typeof m.name === "string" && m.name ? m.name : id,
      ...(provider === "gigachat" ? { catalogScope: p.scope || "GIGACHAT_API_PERS" } : {}),
    };
    const ctx =
      num(top.context_length) ?? num(m.context_length) ?? num(m.context_window) ?? num(m.max_context_length) ?? num(m.context_size) ??
      num(m.context_window_size) ?? num(obj(m.limits).context_length) ?? num(obj(m.model_info).context_length) ?? num(m.max_input_tokens);
    if (ctx) entry.context_size = ctx;
    const out =
      num(top.max_completion_tokens) ?? num(m.max_output_tokens) ?? num(m.max_completion_tokens) ?? num(obj(m.model_info).max_output_tokens) ??
      num(obj(obj(m.params_info).max_tokens).max);
    if (out) entry.max_output = out;
    if (typeof m.mode === "string") entry.mode = m.mode;
    const caps = catalogueCapabilities(m.capabilities);
    if (caps.length) entry.capabilities = caps;
    const input = strings(obj(m.architecture).input_modalities) ?? strings(m.input_modalities) ?? strings(obj(m.modalities).input);
    if (input) entry.inputModalities = input;
    return [entry];
  });
}

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined);
/** A catalogue states capabilities as a list of names or as an object of flags. */
const catalogueCapabilities = (v: unknown) => strings(v) ?? Object.keys(obj(v)).filter((k) => obj(v)[k] === true);

const naturalName = (id: string) => id.slice(id.lastIndexOf("/") + 1);
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Providers in the order of their first model, then by name after the last "/", then by id. */
export function sortModels(models: ModelEntry[]): ModelEntry[] {
  const order = new Map<string, number>();
  for (const m of models) if (!order.has(m.provider)) order.set(m.provider, order.size);
  return [...models].sort(
    (a, b) =>
      order.get(a.provider)! - order.get(b.provider)! ||
      collator.compare(naturalName(a.name), naturalName(b.name)) ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

/** All words must occur in the name, id or provider. */
export function searchModels(models: ModelEntry[], query: string): ModelEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return models.filter((m) => {
    const hay = `${m.name} ${m.id} ${m.provider}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export interface Catalogue {
  models: ModelEntry[];
  loadedAt: number;
  failedAt?: number;
  key: string | null;
}

/** Cloud lists kept 15 minutes; after a failure none is asked for 30 s and a list up to a day old is served. */
export class CatalogueCache {
  private entries = new Map<string, Catalogue>();
  private loads = new Map<string, Promise<ModelEntry[]>>();
  constructor(private now: () => number = Date.now) {}

  async get(cacheKey: string, key: string | null, load: () => Promise<ModelEntry[]>, bypass = false): Promise<ModelEntry[]> {
    const t = this.now();
    let entry = this.entries.get(cacheKey);
    if (entry && entry.key !== key) {
      this.entries.delete(cacheKey);
      entry = undefined;
    }
    if (!bypass && entry) {
      if (t - entry.loadedAt < 15 * 60_000 && !entry.failedAt) return entry.models;
      if (entry.failedAt && t - entry.failedAt < 30_000 && t - entry.loadedAt < 24 * 3_600_000) return entry.models;
    }
    const shared = this.loads.get(cacheKey);
    if (shared) return shared;
    const p = load()
      .then((models) => {
        this.entries.set(cacheKey, { models, loadedAt: this.now(), key });
        return models;
      })
      .catch((e) => {
        const old = this.entries.get(cacheKey);
        if (old && !bypass && this.now() - old.loadedAt < 24 * 3_600_000) {
          old.failedAt = this.now();
          return old.models;
        }
        throw e;
      })
      .finally(() => this.loads.delete(cacheKey));
    this.loads.set(cacheKey, p);
    return p;
  }

  drop(cacheKey: string) {
    this.entries.delete(cacheKey);
  }
}
