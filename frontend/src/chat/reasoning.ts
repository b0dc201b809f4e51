// The composer's reasoning control: which levels a model offers, how the choice is labelled and
// where it is kept (the per-model overrides).
import { readJson, writeJson } from "../storage/keys";
import type { ModelEntry } from "../model/modelList";

export type Level = "auto" | "off" | "minimal" | "low" | "medium" | "high" | "xhigh" | "max";

export const LEVEL_LABELS: Record<Level, string> = {
  auto: "Авто",
  off: "Выкл",
  minimal: "Минимальное",
  low: "Низкое",
  medium: "Среднее",
  high: "Высокое",
  xhigh: "Очень высокое",
  max: "Максимальное",
};

export interface ReasoningControl {
  /** "think" for the local kinds' flag, "effort" for cloud levels, "none" when there is nothing to choose. */
  kind: "none" | "think" | "effort";
  levels: Level[];
  alwaysReasons: boolean;
}

const LOCAL = new Set(["quorvanta", "ollama", "lmstudio"]);
const EFFORT_PROVIDERS = new Set(["api", "duvod", "timeweb"]);
const VENDOR = /^(openai|anthropic|gemini|deepseek|moonshot|dashscope|xai|zai|z-ai|zai-org|timeweb)\//;

const family = (levels: Level[], alwaysReasons = false) => ({ levels, alwaysReasons });

/** The levels of a cloud model's family (without "auto"), and whether it reasons regardless. */
export function familyLevels(name: string): { levels: Level[]; alwaysReasons: boolean } {
  const n = name.toLowerCase().replace(VENDOR, "");
  let m: RegExpExecArray | null;
  if ((m = /^gpt-(5(?:\.([1-6]))?|6(?:\.1)?)(-[a-z]+)?(?:$|[-:@])/.exec(n))) {
    const six = m[1].startsWith("6");
    const minor = m[2];
    const variant = m[3] ?? "";
    const plain = m[1] === "5" && (variant === "" || variant === "-mini" || variant === "-nano");
    const miniOrNano = variant === "-mini" || variant === "-nano";
    const levels: Level[] = ["low", "medium", "high"];
    if (!(m[1] === "5.1" || (m[1] === "5" && miniOrNano))) levels.push("xhigh");
    if (six || minor === "6") levels.push("max");
    if (plain) return family(["minimal", ...levels], true);
    return family(["off", ...levels]);
  }
  if (/^gpt-4o|^gpt-4\.1/.test(n)) return family([]);
  if (/^glm-5\.3(-flash)?$/.test(n)) return family(["low", "high", "max"], true);
  if (/^glm-5\.2$/.test(n)) return family(["off", "high", "max"]);
  if (/^glm-5(\.1)?$/.test(n) || /^glm-4\.7(-flashx?)?$|^glm-4\.6$|^glm-4-6-357b$/.test(n)) return family(["off", "high"]);
  if (/^kimi-k3/.test(n)) return family(["low", "high", "max"], true);
  if (/^kimi-k2\.7-code/.test(n)) return family([], true);
  if (/^kimi-k2\.6/.test(n)) return family(["off", "high"]);
  if (/^deepseek-(v4-flash|v4-pro|flash)/.test(n)) return family(["off", "low", "high", "max"]);
  if (/^qwen3(\.[5-8])?(-max|-plus|-flash|-35b-a3b)?(?:$|[-:])/.test(n)) return family(["off", "high"]);
  if ((m = /^gemini-(2\.5|3(?:\.\d+)?)-(flash-lite|flash|pro)/.exec(n))) {
    if (m[1] === "2.5") return m[2] === "pro" ? family(["low", "medium", "high"], true) : family(["off", "low", "medium", "high"]);
    return family(["low", "high"], true);
  }
  if ((m = /^claude-(?:(haiku|sonnet|opus)-(4-[5-8]|5-5|5-1|5)|fable)/.exec(n))) {
    const kind = m[1];
    const version = m[2];
    const fable = !kind;
    let levels: Level[] = (kind === "haiku" || kind === "sonnet") && version === "4-5" ? ["high"] : ["low", "medium", "high"];
    if (fable || (kind === "opus" && (version === "4-7" || version === "4-8")) || (version && version.startsWith("5"))) levels = [...levels, "xhigh"];
    if (version !== "4-5") levels = [...levels, "max"];
    return family(["off", ...levels]);
  }
  if ((m = /^grok-4\.([3-7])/.exec(n))) {
    const v = Number(m[1]);
    const levels: Level[] = ["low", "medium", "high"];
    if (v >= 6) levels.push("xhigh");
    return v < 5 ? family(["off", ...levels]) : family(levels, true);
  }
  if (/^grok-code-fast-1/.test(n)) return family(["off", "low", "medium", "high"]);
  if (/^gpt-oss-120b/.test(n)) return family(["low", "medium", "high"], true);
  return family([]);
}

/** What the composer offers for a model. */
export function reasoningControl(m: ModelEntry | null): ReasoningControl {
  if (!m) return { kind: "none", levels: [], alwaysReasons: false };
  if (LOCAL.has(m.provider)) {
    const always = /gpt-oss/i.test(m.name) || /gpt-oss/i.test(m.id);
    if (!always && !(m.capabilities ?? []).includes("thinking")) return { kind: "none", levels: [], alwaysReasons: false };
    return { kind: "think", levels: always ? ["auto", "low", "medium", "high"] : ["auto", "off", "low", "medium", "high"], alwaysReasons: always };
  }
  if (!EFFORT_PROVIDERS.has(m.provider)) return { kind: "none", levels: [], alwaysReasons: false };
  const f = familyLevels(m.name);
  if (!f.levels.length) return { kind: "none", levels: [], alwaysReasons: f.alwaysReasons };
  return { kind: "effort", levels: ["auto", ...f.levels], alwaysReasons: f.alwaysReasons };
}

/** The control's label: the chosen level, "Авто", or "Всегда" for a model that always reasons without a choice. */
export function reasoningLabel(control: ReasoningControl, level: Level): string {
  if (control.kind === "none") return control.alwaysReasons ? "Всегда" : "";
  return LEVEL_LABELS[control.levels.includes(level) ? level : "auto"];
}

// ---- per-model overrides ----

export interface ModelOverride {
  reasoningEffort?: string;
  contextLength?: number;
  maxOutputTokens?: number;
  supportsTools?: boolean;
}

export const OVERRIDES_KEY = "velquin_desktop_model_overrides_v1";

export function overrideKey(provider: string | undefined, id: string): string {
  const p = provider || "quorvanta";
  const bare = id.startsWith(p + ":") ? id.slice(p.length + 1) : id;
  return p + ":" + bare;
}

/** The stored overrides, with the old doubled Timeweb keys merged in. */
export function normaliseOverrides(raw: unknown): Record<string, ModelOverride> {
  const out: Record<string, ModelOverride> = {};
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    if (!value || typeof value !== "object" || Array.isArray(value)) continue;
    const k = key.startsWith("timeweb:timeweb:") ? key.slice("timeweb:".length) : key;
    out[k] = { ...(out[k] ?? {}), ...(value as ModelOverride) };
  }
  return out;
}

/** Merges a patch; a null value removes the field and an empty entry is dropped. */
export function mergeOverride(all: Record<string, ModelOverride>, key: string, patch: Record<string, unknown>): Record<string, ModelOverride> {
  const entry: Record<string, unknown> = { ...(all[key] ?? {}) };
  for (const [k, v] of Object.entries(patch)) {
    if (v === null || v === undefined) delete entry[k];
    else entry[k] = v;
  }
  const next = { ...all };
  if (Object.keys(entry).length) next[key] = entry as ModelOverride;
  else delete next[key];
  return next;
}

export function readOverride(m: ModelEntry): ModelOverride {
  return normaliseOverrides(readJson<unknown>(OVERRIDES_KEY, {}))[overrideKey(m.provider, m.id)] ?? {};
}

/** The level kept for a model; "auto" when none (auto is stored as no value). */
export function storedLevel(m: ModelEntry | null): Level {
  if (!m) return "auto";
  const v = readOverride(m).reasoningEffort;
  return typeof v === "string" && v in LEVEL_LABELS ? (v as Level) : "auto";
}

export function storeLevel(m: ModelEntry, level: Level): boolean {
  const all = normaliseOverrides(readJson<unknown>(OVERRIDES_KEY, {}));
  return writeJson(OVERRIDES_KEY, mergeOverride(all, overrideKey(m.provider, m.id), { reasoningEffort: level === "auto" ? null : level }));
}

/** The think flag a local model's turn carries: nothing for auto. */
export function thinkFlag(control: ReasoningControl, level: Level): boolean | undefined {
  if (control.kind !== "think" || level === "auto" || !control.levels.includes(level)) return undefined;
  return level !== "off";
}
