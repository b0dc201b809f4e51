// The connection check of the provider settings: every enabled source is asked afresh and
// answers with how many models it offers, or what went wrong.
import { CatalogNetworkError, catalogRequest } from "./catalogRequest";
import { cachedCloudModels, cloudSource, type DiscoverInputs } from "./discovery";
import { joinCatalogPath, requireSafeTransport } from "./endpoints";
import { CLOUD_PROVIDERS, PROVIDER_LABELS, catalogueBase, isTimewebAgent, lmStudioModels, ollamaModels, type DiscoveryDeps, type ModelEntry } from "./modelList";

export const NOT_ANSWERING = "не отвечает";

export type ProbeResult = { provider: string; label: string } & ({ ok: true; count: number } | { ok: false; error: string });

export interface ProbeInputs extends Omit<DiscoverInputs, "client" | "codex"> {
  codex?: { probe(): Promise<{ ok: true; count: number } | { ok: false; error: string }> };
}

const failureText = (e: unknown) => (e instanceof CatalogNetworkError ? NOT_ANSWERING : e instanceof Error ? e.message : String(e));

/** A Timeweb agent lists no models: one token of an answer shows the key and the address work. */
async function pingTimewebAgent(base: string, key: string | null, deps: DiscoveryDeps): Promise<void> {
  requireSafeTransport(base);
  const url = joinCatalogPath(base, "chat/completions");
  const headers: Record<string, string> = { "Content-Type": "application/json", Accept: "application/json" };
  if (key) headers.Authorization = `Bearer ${key}`;
  const body = JSON.stringify({ model: "agent", messages: [{ role: "user", content: "ping" }], max_tokens: 1, stream: false });
  const res = await catalogRequest(deps, { method: "POST", url, headers, body }, deps.gate);
  if (res.status === 401 || res.status === 403) throw new Error(`Ключ не подошёл (HTTP ${res.status})`);
  if (res.status === 404) throw new Error(`Адрес не найден: ${url}`);
  if (!res.ok) throw new Error(`Timeweb: HTTP ${res.status}`);
}

async function result(provider: string, list: () => Promise<ModelEntry[] | number>): Promise<ProbeResult> {
  const label = PROVIDER_LABELS[provider] ?? provider;
  try {
    const found = await list();
    return { provider, label, ok: true, count: typeof found === "number" ? found : found.length };
  } catch (e) {
    return { provider, label, ok: false, error: failureText(e) };
  }
}

/** Each enabled source listed afresh: no kept list, no day-old list instead of an error. */
export function probeExternalProviders(i: ProbeInputs): Promise<ProbeResult[]> {
  const p = i.providers;
  const checks: Array<Promise<ProbeResult>> = [];
  if (p.ollama?.enabled !== false && p.ollama?.baseUrl) checks.push(result("ollama", () => ollamaModels(i.deps, p.ollama.baseUrl!)));
  if (p.lmstudio?.enabled !== false && p.lmstudio?.baseUrl) checks.push(result("lmstudio", () => lmStudioModels(i.deps, p.lmstudio.baseUrl!)));
  for (const id of CLOUD_PROVIDERS) {
    const settings = cloudSource(i, id);
    if (!settings) continue;
    checks.push(
      result(id, async () => {
        const base = catalogueBase(id, settings);
        if (id === "timeweb" && isTimewebAgent(base)) await pingTimewebAgent(base, await i.readKey(id), i.deps);
        return cachedCloudModels(i, id, settings, { fresh: true });
      }),
    );
  }
  if (i.networkAllowed && p.codex?.enabled && i.codex) {
    const codex = i.codex;
    checks.push(
      result("codex", async () => {
        const answer = await codex.probe();
        if (!answer.ok) throw new Error(answer.error);
        return answer.count;
      }),
    );
  }
  return Promise.all(checks);
}
