// One list of models gathered from every enabled source: the local runtime, Ollama, LM Studio
// and the OpenAI-compatible cloud providers of the settings.
import { checkDuvodBase, joinCatalogPath, requireSafeTransport, trimBase } from "./endpoints";
import { providerMessage, redactProviderText } from "./errors";
import { AuxiliaryGate, CatalogNetworkError, catalogRequest, type CatalogRequest, type CatalogResponse, type CatalogTransport } from "./catalogRequest";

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
  outputModalities?: string[];
  /** The request parameters a Duvod model accepts ("tools", "reasoning", …), sorted. */
  supported_parameters?: string[];
  /** "provider" when the window comes from the catalogue's own metadata. */
  context_source?: string;
  /** "input" when the catalogue names only the longest input, not the whole window. */
  context_limit_type?: string;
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
  quorvanta: "Quorvanta",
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

export interface DiscoveryDeps extends CatalogTransport {
  fetch: typeof fetch;
  /** The gate cloud requests queue at; the front end's own one unless a test gives another. */
  gate?: AuxiliaryGate;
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

/**
 * How long a local server's list is waited for. A server that took the connection and never answers
 * would otherwise hold the refresh for good, and the periodic one waits for a running refresh.
 */
export const LOCAL_LIST_MS = 20_000;

/** A signal that aborts after `ms` (on the page's own timers), and its stop. */
export function listDeadline(ms = LOCAL_LIST_MS): { signal: AbortSignal; stop: () => void } {
  const control = new AbortController();
  const timer = setTimeout(() => control.abort(new DOMException("the list did not come in time", "TimeoutError")), ms);
  return { signal: control.signal, stop: () => clearTimeout(timer) };
}

// local servers, straight from the page
async function getJson(deps: DiscoveryDeps, url: string): Promise<unknown> {
  const deadline = listDeadline();
  try {
    let res: Response;
    try {
      res = await deps.fetch(url, { headers: { Accept: "application/json" }, redirect: "error", signal: deadline.signal });
    } catch (e) {
      throw new CatalogNetworkError(e instanceof Error ? e.message : String(e));
    }
    if (!res.ok) {
      const e = new Error(`HTTP ${res.status}`);
      (e as Error & { status?: number }).status = res.status;
      throw e;
    }
    return await res.json();
  } finally {
    deadline.stop();
  }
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
export const GIGACHAT_DEFAULT_BASE = "https://gigachat.devices.sberbank.ru/api/v1";
export const GIGACHAT_DEFAULT_SCOPE = "GIGACHAT_API_PERS";
export const TIMEWEB_AGENT_MODEL = "timeweb:agent";
const TIMEWEB_KEY_HINT = " Для AI Gateway нужен его ключ (начинается с sk-), а не токен AI-агента.";

/** A Timeweb AI agent's own address: it is called straight, never through the relay. */
export const isTimewebAgent = (base: string) => {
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
    const upstream = base || GIGACHAT_DEFAULT_BASE;
    return deps.gigaProxyUrl ? trimBase(await deps.gigaProxyUrl(upstream, p.scope || GIGACHAT_DEFAULT_SCOPE)) : upstream;
  }
  if (provider === "duvod") {
    const checked = checkDuvodBase(base);
    return deps.relayProxyUrl ? trimBase(await deps.relayProxyUrl(checked)) : checked;
  }
  if (provider === "timeweb" && !isTimewebAgent(base)) return deps.relayProxyUrl ? trimBase(await deps.relayProxyUrl(base)) : base;
  return base;
}

/** The provider's own address, the one its settings name. */
export const catalogueBase = (provider: string, p: ProviderSettings) => trimBase(p.baseUrl || (provider === "gigachat" ? GIGACHAT_DEFAULT_BASE : ""));

/** A failed catalogue answer: the provider's own words where its JSON gave some, else the status. */
function catalogueFailure(provider: string, label: string, res: CatalogResponse): Error {
  const body = res.text.slice(0, 16 * 1024);
  let raw = "";
  try {
    JSON.parse(body);
    raw = providerMessage(body);
  } catch {
    raw = "";
  }
  const said = redactProviderText(raw);
  if (!said) return new Error(`${provider} /models: ${res.status}`);
  return new Error(`${label}: ${said}${provider === "timeweb" && /\bsk-/.test(raw) ? TIMEWEB_KEY_HINT : ""}`);
}

/** A catalogue request's answer as JSON; the failures read as the list and the probe show them. */
async function catalogueJson(provider: string, deps: DiscoveryDeps, request: CatalogRequest): Promise<unknown> {
  const label = PROVIDER_LABELS[provider] ?? provider;
  let res: CatalogResponse;
  try {
    res = await catalogRequest(deps, request, deps.gate);
  } catch (e) {
    if (e instanceof CatalogNetworkError) throw new CatalogNetworkError(`${label}: ${e.message}`);
    throw e;
  }
  if (!res.ok) throw catalogueFailure(provider, label, res);
  try {
    return JSON.parse(res.text);
  } catch {
    throw new Error(`${label}: ответ каталога — не JSON`);
  }
}

export async function cloudModels(provider: string, p: ProviderSettings, key: string | null, deps: DiscoveryDeps): Promise<ModelEntry[]> {
  const label = PROVIDER_LABELS[provider] ?? provider;
  const catalogBaseUrl = catalogueBase(provider, p);
  if (!catalogBaseUrl) return [];
  requireSafeTransport(catalogBaseUrl);
  const baseUrl = await callingBase(provider, p, deps);
  const common = { provider, runtime: label, status: "ready" as const, baseUrl, catalogBaseUrl, apiKey: key ?? undefined };
  if (provider === "timeweb" && isTimewebAgent(catalogBaseUrl))
    return [
      {
        ...common,
        id: TIMEWEB_AGENT_MODEL,
        name: "Timeweb AI-агент",
        description: "Модель, выбранная в настройках агента в панели Timeweb Cloud",
        context_size: 32_000,
      },
    ];
  const headers: Record<string, string> = { Accept: "application/json" };
  if (key) headers.Authorization = `Bearer ${key}`;
  const gigaProxy = provider === "gigachat" && baseUrl !== catalogBaseUrl;
  if (gigaProxy) headers["X-Velquin-Budgeted"] = "1";
  const answer = await catalogueJson(provider, deps, { method: "GET", url: joinCatalogPath(baseUrl, "models"), headers, gigaProxy });
  const o = obj(answer);
  const list = Array.isArray(answer) ? answer : Array.isArray(o.data) ? o.data : Array.isArray(o.models) ? o.models : [];
  return list.flatMap((raw) => {
    const m = typeof raw === "string" ? { id: raw } : obj(raw);
    const id = typeof m.id === "string" ? m.id : "";
    if (!id || (provider === "duvod" && DUVOD_DROPPED.test(id))) return [];
    return [catalogueEntry(provider, id, m, common, p)];
  });
}

function catalogueEntry(provider: string, id: string, m: Record<string, unknown>, common: Omit<ModelEntry, "id" | "name">, p: ProviderSettings): ModelEntry {
  const top = obj(m.top_provider);
  const entry: ModelEntry = {
    ...common,
    id: `${provider}:${id}`,
    name: typeof m.name === "string" && m.name ? m.name : id,
    ...(provider === "gigachat" ? { catalogScope: p.scope || GIGACHAT_DEFAULT_SCOPE } : {}),
  };
  const declared =
    num(top.context_length) ?? num(m.context_length) ?? num(m.context_window) ?? num(m.max_context_length) ?? num(m.context_size) ??
    num(m.context_window_size) ?? num(obj(m.limits).context_length) ?? num(obj(m.model_info).context_length);
  const ctx = declared ?? num(m.max_input_tokens);
  if (ctx) {
    entry.context_size = ctx;
    entry.context_source = "provider";
    if (!declared) entry.context_limit_type = "input";
  }
  const out =
    num(top.max_completion_tokens) ?? num(m.max_output_tokens) ?? num(m.max_completion_tokens) ?? num(obj(m.model_info).max_output_tokens) ??
    num(obj(obj(m.params_info).max_tokens).max);
  if (out) entry.max_output = out;
  if (typeof m.mode === "string") entry.mode = m.mode;
  else if (provider === "duvod" && typeof m.type === "string") entry.mode = m.type;
  const caps = catalogueCapabilities(m.capabilities);
  if (caps.length) entry.capabilities = caps;
  const input = strings(obj(m.architecture).input_modalities) ?? strings(m.input_modalities) ?? strings(obj(m.modalities).input);
  if (input) entry.inputModalities = input;
  const output = strings(obj(m.architecture).output_modalities) ?? strings(m.output_modalities) ?? strings(obj(m.modalities).output);
  if (output) entry.outputModalities = output;
  const params = strings(top.supported_parameters) ?? strings(m.supported_parameters);
  if (params) entry.supported_parameters = [...params].sort();
  if (typeof m.description === "string" && m.description) entry.description = m.description;
  return entry;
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

export const CATALOGUE_CHANGED = "Настройки каталога изменились во время загрузки.";
const FRESH_MS = 15 * 60_000;
const BACKOFF_MS = 30_000;
const STALE_MS = 24 * 3_600_000;

interface Catalogue {
  /** What the list was asked with: provider, base, scope, profile and the key. */
  key: string;
  models: ModelEntry[] | null;
  loadedAt: number;
  failedAt?: number;
  error?: unknown;
  load?: Promise<ModelEntry[]>;
}

export interface CatalogueRead {
  /** Ask afresh even when a young list is kept (the connection check). */
  fresh?: boolean;
  /** Serve a list up to a day old instead of the error. */
  stale?: boolean;
}

/**
 * One cloud list per provider, remembering what it was loaded with: other settings or another key
 * start afresh. A list is reused for 15 minutes; after a failure nothing is asked for 30 s, and a
 * list up to a day old is served instead of the error. Readers at the same time share one load.
 */
export class CatalogueCache {
  private entries = new Map<string, Catalogue>();
  constructor(private now: () => number = Date.now) {}

  async get(provider: string, key: string, load: () => Promise<ModelEntry[]>, read: CatalogueRead = {}): Promise<ModelEntry[]> {
    const stale = read.stale !== false && !read.fresh;
    let entry = this.entries.get(provider);
    if (!entry || entry.key !== key) {
      entry = { key, models: null, loadedAt: 0 };
      this.entries.set(provider, entry);
    }
    const t = this.now();
    const kept = entry.models && t - entry.loadedAt < STALE_MS ? entry.models : null;
    if (!read.fresh && !entry.load) {
      if (entry.models && t - entry.loadedAt < FRESH_MS && !(entry.failedAt !== undefined && entry.failedAt > entry.loadedAt)) return entry.models;
      if (entry.failedAt !== undefined && t - entry.failedAt < BACKOFF_MS) {
        if (stale && kept) return kept;
        throw entry.error;
      }
    }
    entry.load ??= this.start(provider, entry, load);
    try {
      return await entry.load;
    } catch (e) {
      if (stale && kept && e instanceof Error && e.message !== CATALOGUE_CHANGED) return kept;
      throw e;
    }
  }

  private start(provider: string, entry: Catalogue, load: () => Promise<ModelEntry[]>): Promise<ModelEntry[]> {
    const current = () => this.entries.get(provider) === entry;
    return load().then(
      (models) => {
        entry.load = undefined;
        if (!current()) throw new Error(CATALOGUE_CHANGED);
        Object.assign(entry, { models, loadedAt: this.now(), failedAt: undefined, error: undefined });
        return models;
      },
      (error) => {
        entry.load = undefined;
        if (!current()) throw new Error(CATALOGUE_CHANGED);
        Object.assign(entry, { failedAt: this.now(), error });
        throw error;
      },
    );
  }

  /** Forgets a provider's list, and fails a load of it still on its way. */
  drop(provider: string) {
    this.entries.delete(provider);
  }
}
