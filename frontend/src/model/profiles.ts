// What kind of model an entry is and how requests to it are shaped.

export type ModelKind = "chat" | "image" | "video" | "audio" | "service" | "unknown";

export interface ModelProfile {
  family: string;
  kind: ModelKind;
  agent: boolean;
  transport: "compatible" | "responses";
  outputField: "max_tokens" | "max_completion_tokens";
  temperature: "supported" | "omit" | "reasoning_off";
  alwaysReasons: boolean;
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

export function modelProfile(name: string, provider: string, mode?: string | null): ModelProfile {
  const kind = classifyModel(name, provider, mode);
  const bare = name.toLowerCase().replace(VENDOR, "");
  const profile: ModelProfile = {
    family: "compatible",
    kind,
    agent: kind === "chat" || kind === "unknown",
    transport: mode === "responses" ? "responses" : "compatible",
    outputField: "max_tokens",
    temperature: "supported",
    alwaysReasons: false,
  };
  if (/^gpt-4o|^gpt-4\.1/.test(bare)) {
    profile.family = "openai";
    profile.outputField = "max_completion_tokens";
  } else if (/^gpt-[56]/.test(bare)) {
    profile.family = "openai";
    profile.outputField = "max_completion_tokens";
    const plain = /^gpt-5(-mini|-nano)?$/.test(bare);
    profile.alwaysReasons = plain;
    if (/^gpt-5\.3-codex|^gpt-6/.test(bare)) profile.transport = "responses";
    profile.temperature = /mini|nano/.test(bare) || profile.transport === "responses" ? "omit" : "reasoning_off";
  } else if (/^kimi-/.test(bare)) {
    profile.family = "kimi";
    if (!/^kimi-k2-instruct/.test(bare)) profile.temperature = "omit";
  } else if (/^claude/.test(bare)) {
    profile.family = "claude";
    profile.temperature = "omit";
  } else if (/^deepseek/.test(bare)) {
    profile.family = "deepseek";
    profile.temperature = "reasoning_off";
  }
  return profile;
}
