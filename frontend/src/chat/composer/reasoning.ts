// The composer's reasoning control: which levels a model offers, how the choice is labelled and
// where it is kept (the per-model overrides).
import { readOverride, writeOverride } from "../../model/overrides";
import type { ModelEntry } from "../../model/modelList";
import { familyLevels, type Level } from "../../model/reasoningFields";

export { familyLevels, type Level };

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

export { mergeOverride, normaliseOverrides, overrideKey, readOverride, OVERRIDES_KEY, type ModelOverride } from "../../model/overrides";

/** The level kept for a model; "auto" when none (auto is stored as no value). */
export function storedLevel(m: ModelEntry | null): Level {
  if (!m) return "auto";
  const v = readOverride(m).reasoningEffort;
  return typeof v === "string" && v in LEVEL_LABELS ? (v as Level) : "auto";
}

export function storeLevel(m: ModelEntry, level: Level): boolean {
  return writeOverride(m, { reasoningEffort: level === "auto" ? null : level });
}

/** The think flag a local model's turn carries: nothing for auto. */
export function thinkFlag(control: ReasoningControl, level: Level): boolean | undefined {
  if (control.kind !== "think" || level === "auto" || !control.levels.includes(level)) return undefined;
  return level !== "off";
}

/** A model's refusal of a reasoning level: the level it refused, for the model it was. */
export interface EffortRefusal {
  modelKey: string;
  level: Level;
}

/**
 * The control as shown after a refusal: off for that model while its level stays the one refused;
 * the turns then send no reasoning. Choosing another level, or another model, brings it back.
 */
export function refusedReasoning(control: ReasoningControl, level: Level, modelKey: string, refusal: EffortRefusal | null): { control: ReasoningControl; value: Level; refused: boolean } {
  if (!refusal || refusal.modelKey !== modelKey || refusal.level !== level || control.kind === "none") return { control, value: level, refused: false };
  const levels = control.levels.includes("off") ? control.levels : [...control.levels, "off" as Level];
  return { control: { ...control, levels }, value: "off", refused: true };
}
