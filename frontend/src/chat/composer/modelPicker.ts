// How the composer's model picker lays out the models: the chosen provider's first nine with number
// keys, then the others by provider, local ones before cloud ones; a search past nine models.
import { PROVIDER_LABELS, searchModels, type ModelEntry } from "../../model/modelList";

export const PICKER_ORDER = ["quorvanta", "lmstudio", "ollama", "gigachat", "api", "duvod", "timeweb", "codex"];
const LOCAL = new Set(["quorvanta", "lmstudio", "ollama"]);
export const PICKER_KEYS = 9;

export interface ProviderGroup {
  heading: "ЛОКАЛЬНЫЕ" | "ОБЛАЧНЫЕ";
  provider: string;
  label: string;
  models: ModelEntry[];
}

export interface PickerLayout {
  provider: string | null;
  /** The models with number keys 1 to 9. */
  main: ModelEntry[];
  /** "Другие модели", by provider. */
  others: ProviderGroup[];
}

const rank = (provider: string) => {
  const i = PICKER_ORDER.indexOf(provider);
  return i < 0 ? PICKER_ORDER.length : i;
};

export function pickerLayout(models: readonly ModelEntry[], chosenId: string | null): PickerLayout {
  const providers = [...new Set(models.map((m) => m.provider))].sort((a, b) => rank(a) - rank(b));
  const chosen = models.find((m) => m.id === chosenId);
  const provider = chosen?.provider ?? providers[0] ?? null;
  const own = models.filter((m) => m.provider === provider);
  const main = own.slice(0, PICKER_KEYS);
  const others: ProviderGroup[] = [];
  for (const p of providers) {
    const rest = p === provider ? own.slice(PICKER_KEYS) : models.filter((m) => m.provider === p);
    if (rest.length) others.push({ heading: LOCAL.has(p) ? "ЛОКАЛЬНЫЕ" : "ОБЛАЧНЫЕ", provider: p, label: PROVIDER_LABELS[p] ?? p, models: rest });
  }
  return { provider, main, others };
}

/** Up to nine models whose name, id or provider hold every word of the query. */
export const pickerHits = (models: ModelEntry[], query: string) => searchModels(models, query).slice(0, PICKER_KEYS);

const bareId = (m: ModelEntry) => (m.id.startsWith(m.provider + ":") ? m.id.slice(m.provider.length + 1) : m.id);

/** The name each model is listed under: a name several models share gets its path prefix. */
export function pickerNames(models: readonly ModelEntry[]): Map<string, string> {
  const count = new Map<string, number>();
  for (const m of models) count.set(m.name, (count.get(m.name) ?? 0) + 1);
  const out = new Map<string, string>();
  for (const m of models) {
    if ((count.get(m.name) ?? 0) < 2) {
      out.set(m.id, m.name);
      continue;
    }
    const id = bareId(m);
    const slash = id.lastIndexOf("/");
    out.set(m.id, slash > 0 ? `${id.slice(0, slash)}/${m.name}` : id === m.name ? `${PROVIDER_LABELS[m.provider] ?? m.provider}/${m.name}` : id);
  }
  return out;
}
