// Models that Ollama and LM Studio already have, asked at their own addresses.
import type { LocalProvider } from "./modelPage";

const base = (url: string) => url.trim().replace(/\/+$/, "");
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

async function getJson(fetchImpl: typeof fetch, url: string, signal: AbortSignal): Promise<unknown> {
  const res = await fetchImpl(url, { signal, headers: { Accept: "application/json" } });
  if (!res.ok) throw new Error(`${url}: ${res.status}`);
  return res.json();
}

export async function ollamaModels(fetchImpl: typeof fetch, baseUrl: string, signal: AbortSignal): Promise<string[]> {
  const answer = await getJson(fetchImpl, `${base(baseUrl)}/api/tags`, signal);
  const models = isObj(answer) && Array.isArray(answer.models) ? answer.models : [];
  return models
    .map((m) => (isObj(m) ? (typeof m.name === "string" ? m.name : m.model) : null))
    .filter((n): n is string => typeof n === "string" && n !== "");
}

export async function lmStudioModels(fetchImpl: typeof fetch, baseUrl: string, signal: AbortSignal): Promise<string[]> {
  const ids = (answer: unknown, keep: (m: Record<string, unknown>) => boolean) =>
    (isObj(answer) && Array.isArray(answer.data) ? answer.data : [])
      .filter((m): m is Record<string, unknown> => isObj(m) && typeof m.id === "string" && keep(m))
      .map((m) => m.id as string);
  try {
    const native = ids(await getJson(fetchImpl, `${base(baseUrl)}/api/v0/models`, signal), (m) =>
      m.type === undefined || m.type === "llm" || m.type === "vlm",
    );
    if (native.length) return native;
  } catch (e) {
    if (signal.aborted) throw e;
  }
  return ids(await getJson(fetchImpl, `${base(baseUrl)}/v1/models`, signal), () => true);
}

const PROVIDERS = [
  { id: "ollama", label: "Ollama", list: ollamaModels },
  { id: "lmstudio", label: "LM Studio", list: lmStudioModels },
] as const;

/** The enabled local providers that list at least one model, Ollama first. */
export async function findLocalProviders(
  providers: Record<string, { enabled?: unknown; baseUrl?: unknown } | undefined>,
  fetchImpl: typeof fetch,
  signal: AbortSignal,
): Promise<LocalProvider[]> {
  const found = await Promise.all(
    PROVIDERS.map(async (p): Promise<LocalProvider | null> => {
      const entry = providers[p.id];
      if (!entry || entry.enabled === false || typeof entry.baseUrl !== "string" || !entry.baseUrl.trim()) return null;
      try {
        const models = await p.list(fetchImpl, entry.baseUrl, signal);
        return models.length ? { id: p.id, label: p.label, models } : null;
      } catch {
        return null;
      }
    }),
  );
  return found.filter((p): p is LocalProvider => p !== null);
}
