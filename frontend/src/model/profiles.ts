// What kind of model an entry is and how requests to it are shaped.
import { reasoningProfile, type Level, type ReasoningStyle } from "./reasoningFields";

export type ModelKind = "chat" | "image" | "video" | "audio" | "service" | "unknown";

export interface ModelProfile {
  family: string;
  kind: ModelKind;
  /** May run the agent loop: media generators and service models may not. */
  agent: boolean;
  transport: "compatible" | "responses";
  /** The reasoning levels offered, without "auto". */
  levels: Level[];
  alwaysReasons: boolean;
  reasoning: ReasoningStyle;
  /** How earlier reasoning is sent back. */
  history: History;
  outputField: "max_tokens" | "max_completion_tokens";
  temperature: "supported" | "omit" | "reasoning_off";
  defaultEffort?: Level;
  supportsEffort: boolean;
  source: "family" | "default";
}

const MODE_KINDS: Array<[ModelKind, string[]]> = [
  ["chat", ["chat", "responses"]],
  ["image", ["image_generation", "image"]],
  ["video", ["video_generation", "video"]],
  ["audio", ["audio_speech", "audio_transcription", "transcription", "speech", "realtime", "tts", "stt", "music"]],
  ["service", ["embedding", "embeddings", "moderation", "classification"]],
];

const CHAT_PREFIXES = /^(openai\/gpt-|anthropic\/claude-|gemini\/gemini-|moonshot\/kimi-|dashscope\/qwen|deepseek\/deepseek-|xai\/grok-|zai\/glm-|timeweb\/(qwen|kimi|gpt-oss|glm|llama|gemma))/;
const BARE_CHAT = /^(gpt-|claude|gemini-|kimi-|qwen|deepseek|grok-|glm-|llama|gemma|mistral|phi)/;
const VENDOR = /^(openai|anthropic|gemini|deepseek|moonshot|dashscope|xai|zai|z-ai|zai-org|timeweb)\//;

export function classifyModel(name: string, provider: string, mode?: string | null): ModelKind {
  if (mode) {
    const m = mode.toLowerCase();
    for (const [kind, modes] of MODE_KINDS) if (modes.includes(m)) return kind;
    return "unknown";
  }
  const n = name.toLowerCase();
  if (/embedding|(^|[/-])bge|text-embedding|moderation/.test(n)) return "service";
  if (/black-forest-labs|gpt-image|flux|seedream|gen4_image|gemini[^/]*image/.test(n)) return "image";
  if (/runway|(^|[/-])veo|kling|seedance|hailuo|(^|[/-])wan([-.]|\d|$)/.test(n)) return "video";
  if (/(^|[/-])tts|transcribe|whisper|realtime/.test(n)) return "audio";
  if (CHAT_PREFIXES.test(n) || BARE_CHAT.test(n.replace(VENDOR, ""))) return "chat";
  if (provider === "timeweb" || provider === "duvod") return "unknown";
  return "chat";
}

export type History = "none" | "reasoning_content" | "responses" | "signed" | "gemini";

/** The family's rules that the reasoning levels alone do not tell. */
function familyRules(bare: string): Partial<ModelProfile> {
  if (/^gpt-4o|^gpt-4\.1/.test(bare)) return { family: "openai", outputField: "max_completion_tokens" };
  if (/^gpt-[56]/.test(bare)) {
    const responses = /^gpt-5\.3-codex|^gpt-6/.test(bare);
    return {
      family: "openai",
      outputField: "max_completion_tokens",
      ...(responses ? { transport: "responses" as const, history: "responses" as const } : {}),
      temperature: /mini|nano/.test(bare) || responses ? "omit" : "reasoning_off",
    };
  }
  if (/^glm-(5|4\.7)/.test(bare)) return { family: "glm", history: "reasoning_content" };
  if (/^glm-/.test(bare)) return { family: "glm" };
  if (/^kimi-k2-instruct/.test(bare)) return { family: "kimi" };
  if (/^kimi-/.test(bare)) return { family: "kimi", history: "reasoning_content", temperature: "omit" };
  if (/^deepseek-(v4-flash|v4-pro|flash)/.test(bare)) return { family: "deepseek", history: "reasoning_content", temperature: "reasoning_off" };
  if (/^deepseek/.test(bare)) return { family: "deepseek" };
  if (/^qwen3/.test(bare)) return { family: "qwen", history: "reasoning_content" };
  if (/^gemini-/.test(bare)) return { family: "gemini", history: "gemini" };
  if (/^claude/.test(bare)) return { family: "claude", history: "signed", temperature: "omit" };
  if (/^grok-/.test(bare)) return { family: "grok", history: "signed" };
  if (/^gpt-oss/.test(bare)) return { family: "gpt-oss" };
  if (/^llama/.test(bare)) return { family: "llama" };
  if (/^gemma/.test(bare)) return { family: "gemma" };
  return {};
}

// families whose always-reasoning models start low rather than at the provider's default
const LOW_BY_DEFAULT = new Set(["openai", "glm", "kimi", "grok"]);

export function modelProfile(name: string, provider: string, mode?: string | null): ModelProfile {
  const kind = classifyModel(name, provider, mode);
  const bare = name.toLowerCase().replace(VENDOR, "");
  const reasoning = reasoningProfile(name);
  const rules = familyRules(bare);
  const profile: ModelProfile = {
    family: "compatible",
    kind,
    agent: kind === "chat" || kind === "unknown",
    transport: "compatible",
    levels: reasoning.levels,
    alwaysReasons: reasoning.alwaysReasons,
    reasoning: reasoning.style,
    history: "none",
    outputField: "max_tokens",
    temperature: "supported",
    supportsEffort: reasoning.levels.length > 0,
    source: rules.family ? "family" : "default",
    ...rules,
  };
  if (mode === "responses") {
    profile.transport = "responses";
    profile.history = "responses";
  }
  const low = reasoning.levels.includes("low") ? "low" : reasoning.levels.find((l) => l !== "off");
  if (low && (rules.family === "deepseek" || (reasoning.alwaysReasons && LOW_BY_DEFAULT.has(profile.family)))) profile.defaultEffort = low;
  return profile;
}

/** Whether a turn offers tools: a Duvod model only when its parameters name them, unless the caller says. */
export function toolsSupported(provider: string, supportsTools: boolean | null | undefined, modelParameters: unknown): boolean {
  if (typeof supportsTools === "boolean") return supportsTools;
  if (provider !== "duvod") return true;
  if (Array.isArray(modelParameters)) return modelParameters.includes("tools");
  return typeof modelParameters === "object" && modelParameters !== null && "tools" in modelParameters;
}
