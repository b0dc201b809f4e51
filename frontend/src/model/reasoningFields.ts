// Which reasoning fields a cloud model's request carries for the chat's reasoning level: each
// model family speaks its own dialect, and gateways in front of it speak theirs.
import { protocolError } from "./errors";

export type Level = "auto" | "off" | "minimal" | "low" | "medium" | "high" | "xhigh" | "max";

export type ReasoningStyle = "none" | "effort" | "glm" | "thinking" | "kimi" | "deepseek" | "qwen" | "claude-manual" | "claude-adaptive";

export interface ReasoningProfile {
  style: ReasoningStyle;
  /** The levels offered, without "auto". */
  levels: Level[];
  alwaysReasons: boolean;
  /** qwen models that keep their thinking between turns when asked. */
  preserveThinking?: boolean;
}

export type Gateway = "native" | "openrouter" | "litellm" | "duvod" | "gemini";

const VENDOR = /^(openai|anthropic|gemini|deepseek|moonshot|dashscope|xai|zai|z-ai|zai-org|timeweb)\//;

const profile = (style: ReasoningStyle, levels: Level[], alwaysReasons = false, extra: Partial<ReasoningProfile> = {}): ReasoningProfile => ({
  style,
  levels,
  alwaysReasons,
  ...extra,
});

/** The reasoning dialect and levels of a cloud model, by its family. */
export function reasoningProfile(name: string): ReasoningProfile {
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
    if (plain) return profile("effort", ["minimal", ...levels], true);
    return profile("effort", ["off", ...levels]);
  }
  if (/^gpt-4o|^gpt-4\.1/.test(n)) return profile("none", []);
  if (/^glm-5\.3(-flash)?$/.test(n)) return profile("glm", ["low", "high", "max"], true);
  if (/^glm-5\.2$/.test(n)) return profile("glm", ["off", "high", "max"]);
  if (/^glm-5(\.1)?$/.test(n) || /^glm-4\.7(-flashx?)?$|^glm-4\.6$|^glm-4-6-357b$/.test(n)) return profile("thinking", ["off", "high"]);
  if (/^kimi-k3/.test(n)) return profile("effort", ["low", "high", "max"], true);
  if (/^kimi-k2\.7-code/.test(n)) return profile("none", [], true);
  if (/^kimi-k2\.6/.test(n)) return profile("kimi", ["off", "high"]);
  if (/^deepseek-(v4-flash|v4-pro|flash)/.test(n)) return profile("deepseek", ["off", "low", "high", "max"]);
  if ((m = /^qwen3(?:\.([5-8]))?(-max|-plus|-flash|-35b-a3b)?(?:$|[-:])/.exec(n)))
    return profile("qwen", ["off", "high"], false, { preserveThinking: (m[1] === "6" && m[2] === "-plus") || m[1] === "7" || m[1] === "8" });
  if ((m = /^gemini-(2\.5|3(?:\.\d+)?)-(flash-lite|flash|pro)/.exec(n))) {
    if (m[1] === "2.5") return m[2] === "pro" ? profile("effort", ["low", "medium", "high"], true) : profile("effort", ["off", "low", "medium", "high"]);
    return profile("effort", ["low", "high"], true);
  }
  if ((m = /^claude-(?:(haiku|sonnet|opus)-(4-[5-8]|5-5|5-1|5)|fable)/.exec(n))) {
    const kind = m[1];
    const version = m[2];
    const fable = !kind;
    let levels: Level[] = (kind === "haiku" || kind === "sonnet") && version === "4-5" ? ["high"] : ["low", "medium", "high"];
    if (fable || (kind === "opus" && (version === "4-7" || version === "4-8")) || (version && version.startsWith("5"))) levels = [...levels, "xhigh"];
    if (version !== "4-5") levels = [...levels, "max"];
    return profile(version === "4-5" ? "claude-manual" : "claude-adaptive", ["off", ...levels]);
  }
  if ((m = /^grok-4\.([3-7])/.exec(n))) {
    const v = Number(m[1]);
    const levels: Level[] = ["low", "medium", "high"];
    if (v >= 6) levels.push("xhigh");
    return v < 5 ? profile("effort", ["off", ...levels]) : profile("effort", levels, true);
  }
  if (/^grok-code-fast-1/.test(n)) return profile("effort", ["off", "low", "medium", "high"]);
  if (/^gpt-oss-120b/.test(n)) return profile("effort", ["low", "medium", "high"], true);
  return profile("none", []);
}

/** The levels of a cloud model's family (without "auto"), and whether it reasons regardless. */
export function familyLevels(name: string): { levels: Level[]; alwaysReasons: boolean } {
  const p = reasoningProfile(name);
  return { levels: p.levels, alwaysReasons: p.alwaysReasons };
}

/** The chosen level on the model's own scale: a level it lacks becomes the nearest one it has. */
export function mapLevel(level: Level, levels: Level[]): Level {
  if (level === "auto" || !levels.length || levels.includes(level)) return level;
  const on = levels.filter((l) => l !== "off");
  const lowest = on[0] ?? levels[0];
  const highest = on[on.length - 1] ?? levels[levels.length - 1];
  switch (level) {
    case "off":
      return levels[0];
    case "minimal":
    case "low":
      return lowest;
    case "medium":
      return levels.includes("high") ? "high" : lowest;
    default:
      return highest;
  }
}

function hostOf(address: string | null | undefined): string {
  try {
    return address ? new URL(address).hostname.toLowerCase() : "";
  } catch {
    return "";
  }
}

/** Who stands between the client and the model, by provider and the provider's own address. */
export function gatewayOf(provider: string, address: string | null | undefined): Gateway {
  if (provider === "duvod") return "duvod";
  if (provider === "timeweb") return "litellm";
  const host = hostOf(address);
  if (host === "openrouter.ai" || host.endsWith(".openrouter.ai")) return "openrouter";
  if (host === "generativelanguage.googleapis.com") return "gemini";
  return "native";
}

const CLAUDE_BUDGET: Partial<Record<Level, number>> = { low: 1024, medium: 2048, high: 4096 };

export interface ReasoningRequest {
  /** The bare model id as it goes on the wire. */
  model: string;
  level: Level;
  gateway: Gateway;
  /** Control phases of the agent loop reason as little as the model allows. */
  phase?: "control" | "plan_sync" | "work";
  outputCap?: number;
  /** The request sends earlier reasoning back to the model. */
  replaysReasoning?: boolean;
}

/** The fields to merge into a chat-completions body; empty when the model or level asks for none. */
export function reasoningFields(r: ReasoningRequest): Record<string, unknown> {
  const p = reasoningProfile(r.model);
  if (p.style === "none") return {};
  let level = mapLevel(r.level, p.levels);
  if (r.phase === "control" || r.phase === "plan_sync") level = p.levels.includes("off") ? "off" : (p.levels[0] ?? level);
  const off = level === "off";
  if (r.gateway === "openrouter") return level === "auto" ? {} : { reasoning: { effort: off ? "none" : level === "max" ? "xhigh" : level } };
  if (level === "auto") return p.style === "kimi" ? { thinking: { type: "enabled", keep: "all" } } : {};
  const type = off ? "disabled" : "enabled";
  switch (p.style) {
    case "effort":
      return { reasoning_effort: off ? "none" : level };
    case "glm": {
      const thinking: Record<string, unknown> = { type };
      if (r.replaysReasoning && r.gateway !== "duvod") thinking.clear_thinking = false;
      return off ? { thinking } : { thinking, reasoning_effort: level };
    }
    case "thinking":
      return { thinking: { type } };
    case "kimi":
      return { thinking: { type, keep: "all" } };
    case "deepseek":
      return { thinking: { type }, reasoning_effort: off ? "none" : level };
    case "qwen":
      return off || !p.preserveThinking ? { enable_thinking: !off } : { enable_thinking: true, preserve_thinking: true };
    case "claude-manual": {
      if (off) return { thinking: { type: "disabled" } };
      const cap = r.outputCap ?? 0;
      if (cap <= 1024) throw protocolError("reasoning_budget_invalid", "Для рассуждения этой модели нужен лимит ответа больше 1024 токенов.");
      const wanted = CLAUDE_BUDGET[level] ?? 4096;
      return { thinking: { type: "enabled", budget_tokens: wanted < cap ? wanted : cap - 1 } };
    }
    case "claude-adaptive":
      return off ? { thinking: { type: "disabled" } } : { thinking: { type: "adaptive" }, output_config: { effort: level } };
  }
}

/** The Responses API's reasoning object, or null for auto. */
export function responsesReasoning(model: string, level: Level): { effort: string } | null {
  const mapped = mapLevel(level, reasoningProfile(model).levels);
  if (mapped === "auto") return null;
  return { effort: mapped === "off" ? "none" : mapped };
}
