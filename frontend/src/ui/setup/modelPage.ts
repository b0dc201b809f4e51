// The model page: what it offers, which entry it picks, and the lead above it.
import { PURPOSE_REASON, USE_OPTIONS, type Label, type ModelChoice, type Purpose } from "./pages";

export interface LocalProvider {
  id: "ollama" | "lmstudio";
  label: string;
  models: string[];
}

export interface Variant {
  id: string;
  name: string;
  family: string;
  sizeBytes: number | null;
  purposes: Purpose[];
  capabilities: string[];
  specialised: boolean;
  embedding: boolean;
  updatedAt: number | null;
  pulls: number;
  sourceUrl?: string;
  sha256?: string;
}

export interface Recommendation {
  variant: Variant;
  reason: string | null;
}

export interface Machine {
  totalBytes: number;
}

/** "a, b" and how many more there are. */
export function localSummary(models: readonly string[]): { names: string; more: number } {
  return { names: models.slice(0, 2).join(", "), more: Math.max(0, models.length - 2) };
}

export function modelLead(opts: { localFound: boolean; recommended: boolean; platform: string | null; usesChosen: boolean }): Label {
  if (opts.localFound) return { text: "На компьютере уже есть модели — можно начать с них." };
  if (!opts.recommended) return { text: "Модели работают на этом компьютере, без интернета." };
  if (opts.platform) {
    const values = { os: opts.platform };
    return opts.usesChosen
      ? { text: "Подобрали под этот компьютер с {os} и ваши задачи. Работает без интернета.", values }
      : { text: "Подобрали под этот компьютер с {os}. Работает без интернета.", values };
  }
  return opts.usesChosen
    ? { text: "Подобрали под этот компьютер и ваши задачи. Работает без интернета." }
    : { text: "Подобрали под этот компьютер. Работает без интернета." };
}

export function defaultChoice(locals: readonly LocalProvider[], recommendations: readonly Recommendation[]): ModelChoice {
  if (locals.length) return { kind: "local", provider: locals[0].id };
  const first = recommendations[0]?.variant;
  if (first) return { kind: "catalog", id: first.id, sizeBytes: first.sizeBytes };
  return { kind: "later" };
}

/** The chat model a local choice stands for: the first model its program lists, as the model picker names it. */
export function chosenLocalModel(choice: ModelChoice, locals: readonly LocalProvider[]): string | null {
  if (choice.kind !== "local") return null;
  const first = locals.find((p) => p.id === choice.provider)?.models[0];
  return first ? `${choice.provider}:${first}` : null;
}

export const laterHint = (networkAccess: boolean): string =>
  networkAccess ? "Каталог моделей или облачный провайдер в настройках" : "В разделе «Модели» — весь каталог";

// --- catalogue ----------------------------------------------------------------------------

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const PURPOSES: readonly Purpose[] = ["code", "general", "reasoning", "vision"];

function time(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v !== "string") return null;
  const t = Date.parse(v);
  return Number.isFinite(t) ? t : null;
}

/**
 * Variants of the catalogue {families: [{family, name, purposes, specialised, embedding, capabilities,
 * variants: [{id, name, size, capabilities, updatedAt, pulls, sourceUrl, sha256}]}]}; a variant's own fields win.
 */
export function readCatalogue(value: unknown): Variant[] {
  const families = isObj(value) && Array.isArray(value.families) ? value.families : [];
  const out: Variant[] = [];
  for (const fam of families) {
    if (!isObj(fam)) continue;
    const family = typeof fam.family === "string" ? fam.family : typeof fam.id === "string" ? fam.id : "";
    for (const v of Array.isArray(fam.variants) ? fam.variants : []) {
      if (!isObj(v) || typeof v.id !== "string" || !v.id) continue;
      const size = typeof v.size === "number" && v.size > 0 ? v.size : null;
      const purposes = texts(v.purposes ?? fam.purposes ?? (fam.purpose ? [fam.purpose] : [])).filter(
        (p): p is Purpose => PURPOSES.includes(p as Purpose),
      );
      out.push({
        id: v.id,
        name: typeof v.name === "string" ? v.name : typeof fam.name === "string" ? fam.name : v.id,
        family: family || v.id,
        sizeBytes: size,
        purposes: purposes.length ? purposes : ["general"],
        capabilities: texts(v.capabilities ?? fam.capabilities),
        specialised: (v.specialised ?? fam.specialised) === true,
        embedding: (v.embedding ?? fam.embedding) === true,
        updatedAt: time(v.updatedAt ?? fam.updatedAt),
        pulls: typeof (v.pulls ?? fam.pulls) === "number" ? Number(v.pulls ?? fam.pulls) : 0,
        sourceUrl: typeof v.sourceUrl === "string" ? v.sourceUrl : undefined,
        sha256: typeof v.sha256 === "string" ? v.sha256 : undefined,
      });
    }
  }
  return out;
}

// A model needs room beside the system and the runtime's working memory.
export const fitsMemory = (v: Variant, m: Machine): boolean =>
  v.sizeBytes != null && m.totalBytes > 0 && v.sizeBytes <= m.totalBytes * 0.6;

/** Variants that fit, best first: closest to `preference` of the largest one that fits. */
export function rankForMemory(
  variants: readonly Variant[],
  machine: Machine,
  preference: number,
  bonus: (v: Variant) => number = () => 0,
): Variant[] {
  const fit = variants.filter((v) => fitsMemory(v, machine));
  const largest = Math.max(0, ...fit.map((v) => v.sizeBytes ?? 0));
  if (!largest) return [];
  const score = (v: Variant) => 1 - Math.abs((v.sizeBytes ?? 0) / largest - preference) + bonus(v);
  return fit
    .map((v) => ({ v, s: score(v) }))
    .sort((a, b) => b.s - a.s)
    .map((x) => x.v);
}

const DAY = 86_400_000;
const eligible = (v: Variant) => v.sizeBytes != null && !v.specialised && !v.embedding;

function servesPurpose(v: Variant, purpose: Purpose): boolean {
  if (purpose === "vision") return v.capabilities.includes("vision") && !v.embedding;
  return v.purposes.includes(purpose);
}

/** The models area's general recommendation: at most six, one per family. */
export function generalRecommendation(variants: readonly Variant[], machine: Machine): Variant[] {
  const seen = new Set<string>();
  const out: Variant[] = [];
  for (const v of rankForMemory(variants.filter(eligible), machine, 0.5)) {
    if (seen.has(v.family)) continue;
    seen.add(v.family);
    out.push(v);
    if (out.length === 6) break;
  }
  return out;
}

export function recommend(variants: readonly Variant[], machine: Machine, uses: readonly string[], now = Date.now()): Recommendation[] {
  const purposes = new Set(USE_OPTIONS.filter((u) => uses.includes(u.id)).map((u) => u.purpose));
  const bonus = (v: Variant) =>
    (v.updatedAt != null && now - v.updatedAt <= 120 * DAY ? 0.08 : 0) + (v.pulls >= 1_000_000 ? 0.05 : 0);
  const chosen: Recommendation[] = [];
  const families = new Set<string>();
  for (const purpose of ["code", "reasoning", "vision"] as const) {
    if (!purposes.has(purpose)) continue;
    const candidates = variants.filter((v) => v.sizeBytes != null && !v.specialised && servesPurpose(v, purpose));
    const best = rankForMemory(candidates, machine, 0.5, bonus)[0];
    if (!best || families.has(best.family)) continue;
    families.add(best.family);
    chosen.push({ variant: best, reason: PURPOSE_REASON[purpose] });
  }
  for (const v of generalRecommendation(variants, machine)) {
    if (chosen.length >= 3) break;
    if (families.has(v.family)) continue;
    families.add(v.family);
    const reason = chosen.length === 0 ? "Лучший выбор" : purposes.size ? PURPOSE_REASON[v.purposes[0]] : null;
    chosen.push({ variant: v, reason });
  }
  return chosen.slice(0, 3);
}
