// The settings, headers and request shaping the kernel's step adapter relies on: values out of
// range are refused, credentials never ride in a run's settings, and schemas are trimmed for
// the local servers that reject JSON Schema keywords they do not know.
import { protocolError } from "./errors";
import { chatCompletionsUrl } from "./endpoints";
import { LOCAL_KINDS } from "./limits";
import { modelProfile, toolsSupported, type ModelProfile } from "./profiles";
import { gatewayOf } from "./reasoningFields";

const PROVIDERS = new Set(["quorvanta", "ollama", "lmstudio", "codex", "api", "gigachat", "duvod", "timeweb"]);
const EFFORTS = new Set(["auto", "off", "minimal", "low", "medium", "high", "xhigh", "max"]);
const LIMIT = 512 * 1024;

const invalid = () => protocolError("invalid_input", "Некорректный или слишком большой запрос шага модели.");

const CREDENTIAL_WORDS = [
  ["api", "key"],
  ["proxy", "authorization"],
  ["access", "token"],
  ["refresh", "token"],
  ["bearer", "token"],
];
const CREDENTIAL_NAMES = new Set([
  ...CREDENTIAL_WORDS.flatMap(([a, b]) => [a + b, `${a}_${b}`, `${a}-${b}`]),
  "authorization",
  "headers",
  "credential",
  "credentials",
  "password",
  "secret",
  "token",
]);

function findCredentialKey(value: unknown, depth = 0): boolean {
  if (depth > 64) throw invalid();
  if (Array.isArray(value)) return value.some((v) => findCredentialKey(v, depth + 1));
  if (!value || typeof value !== "object") return false;
  for (const [k, v] of Object.entries(value)) {
    if (CREDENTIAL_NAMES.has(k.toLowerCase())) return true;
    if (findCredentialKey(v, depth + 1)) return true;
  }
  return false;
}

const isInt = (v: unknown, lo: number, hi: number) => typeof v === "number" && Number.isInteger(v) && v >= lo && v <= hi;

/** A value a step takes only while its JSON stays within the limit (512 KiB unless given). */
export function checkJsonSize(value: unknown, limit = LIMIT): void {
  let size: number;
  try {
    size = JSON.stringify(value).length;
  } catch {
    throw invalid();
  }
  if (size > limit) throw invalid();
}

export function checkStepSettings(settings: unknown): Record<string, unknown> {
  if (!settings || typeof settings !== "object" || Array.isArray(settings)) throw invalid();
  checkJsonSize(settings);
  if (findCredentialKey(settings)) throw protocolError("unsupported_input", "Учётные данные не должны сохраняться в запросе запуска.");
  const s = settings as Record<string, unknown>;
  const ok: Record<string, (v: unknown) => boolean> = {
    provider: (v) => typeof v === "string" && PROVIDERS.has(v),
    supportsTools: (v) => typeof v === "boolean",
    supportsVision: (v) => typeof v === "boolean",
    production: (v) => typeof v === "boolean",
    temperature: (v) => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 2,
    workingContextTokens: (v) => isInt(v, 1024, 1_048_576),
    contextSize: (v) => isInt(v, 0, 1_048_576),
    imageTokenReserve: (v) => isInt(v, 0, 1_048_576),
    max_tokens: (v) => isInt(v, -1, 1_048_576),
    contextMode: (v) => v === "auto" || v === "manual",
    think: (v) => typeof v === "boolean" || v === "low" || v === "medium" || v === "high",
    reasoningEffort: (v) => typeof v === "string" && EFFORTS.has(v),
    modelMode: (v) => typeof v === "string" && v.length <= 64,
    // eslint-disable-next-line no-control-regex
    modelRevision: (v) => typeof v === "string" && !!v.trim() && v.length <= 256 && !/[\u0000-\u001f\u007f]/.test(v),
    modelParameters: (v) => Array.isArray(v) && v.every((x) => typeof x === "string"),
    modelSourceUrl: (v) => {
      if (typeof v !== "string") return false;
      try {
        chatCompletionsUrl(v);
        return true;
      } catch {
        return false;
      }
    },
  };
  // a binding leaves what the chat did not choose as null
  for (const [key, check] of Object.entries(ok)) if (s[key] !== undefined && s[key] !== null && !check(s[key])) throw invalid();
  return s;
}

const RUN_HEADERS = new Set(["content-type", "x-velquin-run-id", "x-velquin-attempt-id", "x-velquin-budgeted"]);

/** The caller's headers, checked, with the ones this side owns dropped. */
export function stepHeaders(headers: unknown): Record<string, string> {
  if (headers == null) return { "Content-Type": "application/json" };
  if (typeof headers !== "object" || Array.isArray(headers)) throw invalid();
  if (JSON.stringify(headers).length > LIMIT) throw invalid();
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers as Record<string, unknown>)) {
    if (!/^[A-Za-z0-9-]+$/.test(name) || typeof value !== "string" || value.length > 16_384 || /[\r\n]/.test(value)) throw invalid();
    if (!RUN_HEADERS.has(name.toLowerCase())) out[name] = value;
  }
  out["Content-Type"] = "application/json";
  return out;
}

/** Run headers go only to the core's own loopback proxies, never to a provider. */
export function runHeadersAllowed(address: string, runId: string, gigachat: boolean): boolean {
  if (!/^[A-Za-z0-9_-]{1,64}$/.test(runId)) return false;
  let u: URL;
  try {
    u = new URL(address);
  } catch {
    return false;
  }
  if (u.protocol !== "http:" || u.hostname !== "127.0.0.1" || !u.port) return false;
  if (/^\/[0-9a-f]{16}\//.test(u.pathname)) return true;
  return gigachat && /^\/[A-Za-z0-9_:-]{1,128}\/v1\//.test(u.pathname);
}

const DROPPED_KEYWORDS = new Set([
  "pattern",
  "patternProperties",
  "format",
  "minLength",
  "maxLength",
  "minItems",
  "maxItems",
  "uniqueItems",
  "minProperties",
  "maxProperties",
  "minimum",
  "maximum",
  "exclusiveMinimum",
  "exclusiveMaximum",
  "multipleOf",
]);
const VERBATIM = new Set(["enum", "const", "default", "examples"]);
const NAMED = new Set(["properties", "$defs", "definitions"]);

// Ollama holds an answer to a schema with its grammar, which knows still fewer keywords.
const ANSWER_DROPPED = new Set([...DROPPED_KEYWORDS, "allOf", "if", "then", "else", "contains", "minContains", "maxContains"]);

function trimmed(schema: unknown, dropped: Set<string>, depth: number): unknown {
  if (depth > 64) throw invalid();
  if (Array.isArray(schema)) return schema.map((s) => trimmed(s, dropped, depth + 1));
  if (!schema || typeof schema !== "object") return schema;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(schema)) {
    if (dropped.has(k)) continue;
    if (VERBATIM.has(k)) out[k] = v;
    else if (NAMED.has(k) && v && typeof v === "object" && !Array.isArray(v))
      out[k] = Object.fromEntries(Object.entries(v).map(([name, sub]) => [name, trimmed(sub, dropped, depth + 1)]));
    else out[k] = trimmed(v, dropped, depth + 1);
  }
  return out;
}

/** A tool schema without the keywords local servers reject; values under enum and friends stay as given. */
export function trimToolSchema(schema: unknown): unknown {
  return trimmed(schema, DROPPED_KEYWORDS, 0);
}

/** The schema an Ollama answer is held to in a control phase. */
export function trimAnswerSchema(schema: unknown): unknown {
  return trimmed(schema, ANSWER_DROPPED, 0);
}

// the parameter names a model catalogue uses for answers held to a schema
const SCHEMA_PARAMETERS = new Set(["response_format", "structured_outputs"]);

/**
 * Whether a step may ask the provider's server to hold its answer to a JSON schema: Ollama takes
 * `format`, LM Studio and the OpenAI-compatible APIs `response_format`, and a catalogue that lists a
 * model's parameters answers for that model. GigaChat's API has no such field and the local runtime is
 * not known to take one; a server that refuses it anyway is asked again without it.
 */
export function holdsAnswerSchema(provider: string, modelParameters: unknown): boolean {
  if (provider === "gigachat" || provider === "quorvanta" || provider === "codex") return false;
  if (provider === "ollama" || provider === "lmstudio") return true;
  return Array.isArray(modelParameters) ? modelParameters.some((p) => SCHEMA_PARAMETERS.has(p)) : true;
}

/** The schema sent as an answer's format: local servers get it without the keywords they refuse. */
export function answerFormat(provider: string, schema: unknown): Record<string, unknown> {
  return (LOCAL_KINDS.has(provider) ? trimAnswerSchema(schema) : schema) as Record<string, unknown>;
}

export const STEP_STREAM_LIMIT = 33_554_432;

/** A step's response body that fails once it has carried more bytes than a step may read. */
export function limitStepBody(body: ReadableStream<Uint8Array>, limit = STEP_STREAM_LIMIT): ReadableStream<Uint8Array> {
  let seen = 0;
  return body.pipeThrough(
    new TransformStream<Uint8Array, Uint8Array>({
      transform(chunk, controller) {
        seen += chunk.byteLength;
        if (seen > limit) controller.error(protocolError("response_limit", "Превышен размер потока ответа шага модели."));
        else controller.enqueue(chunk);
      },
    }),
  );
}

const ONLY_TEXT = "Поддерживаются только текст и вызовы инструментов.";
const UNSUPPORTED_KINDS = ["audio", "images", "refusal", "function_call"];
const REASONING_FIELDS = ["thinking", "reasoning", "reasoning_content"];

const present = (v: unknown) => v !== undefined && v !== null;

/** A chat-completions packet of a step may carry text, reasoning and tool calls, nothing else. */
export function checkStepPacket(packet: unknown): void {
  const choices = (packet as { choices?: unknown } | null)?.choices;
  if (!Array.isArray(choices)) return;
  for (const choice of choices) {
    const delta = (choice as { delta?: unknown } | null)?.delta;
    if (!present(delta)) continue;
    if (typeof delta !== "object" || Array.isArray(delta)) throw protocolError("unsupported_output", ONLY_TEXT);
    const d = delta as Record<string, unknown>;
    // the local runtime closes with an empty role
    if (present(d.role) && d.role !== "assistant" && d.role !== "") throw protocolError("unsupported_output", ONLY_TEXT);
    if (present(d.content) && typeof d.content !== "string") throw protocolError("unsupported_output", ONLY_TEXT);
    if (UNSUPPORTED_KINDS.some((k) => present(d[k]))) throw protocolError("unsupported_output", "Тип ответа провайдера не поддерживается.");
    if (REASONING_FIELDS.some((k) => present(d[k]) && typeof d[k] !== "string")) throw protocolError("unsupported_output", ONLY_TEXT);
  }
}

export interface ProviderProfile {
  version: 1;
  provider: string;
  gateway: string;
  modelId: string;
  upstream: string | null;
  apiKind: "ollama" | "responses" | "compatible";
  reasoningMode: string;
  capabilities: ModelProfile;
  nativeTools: boolean;
  outputField: string;
  terminalEvents: string[];
  opaqueState: string;
  streamUsage: boolean;
  verification: "wire_contract";
}

function originAndPath(address: unknown): string | null {
  if (typeof address !== "string") return null;
  try {
    const u = new URL(address);
    return u.origin + u.pathname.replace(/\/+$/, "");
  } catch {
    return null;
  }
}

const TERMINAL_EVENTS = { responses: ["response.completed", "response.incomplete"], ollama: ["done"], compatible: ["finish_reason", "[DONE]"] };

/**
 * The provider a step's request is shaped for: who answers, in which dialect, where the output
 * limit goes. A run keeps the profile it started with.
 */
export function providerProfile(settings: Record<string, unknown>, format: string, baseUrl: string, modelId: string): ProviderProfile {
  const provider = typeof settings.provider === "string" ? settings.provider : "quorvanta";
  const local = LOCAL_KINDS.has(provider);
  const capabilities = modelProfile(modelId, provider, typeof settings.modelMode === "string" ? settings.modelMode : null);
  const apiKind = format === "ollama" ? "ollama" : format === "responses" || (!local && capabilities.transport === "responses") ? "responses" : "compatible";
  const think = settings.think;
  const reasoningMode =
    (local || apiKind === "ollama") && think !== undefined && think !== null
      ? think === true ? "on" : think === false ? "off" : String(think)
      : typeof settings.reasoningEffort === "string" ? settings.reasoningEffort : "auto";
  const nativeTools = toolsSupported(provider, typeof settings.supportsTools === "boolean" ? settings.supportsTools : undefined, settings.modelParameters);
  return {
    version: 1,
    provider,
    gateway: gatewayOf(provider, baseUrl),
    modelId,
    upstream: originAndPath(settings.modelSourceUrl ?? baseUrl),
    apiKind,
    reasoningMode,
    capabilities,
    nativeTools,
    outputField: apiKind === "responses" ? "max_output_tokens" : local ? "max_tokens" : capabilities.outputField,
    terminalEvents: TERMINAL_EVENTS[apiKind],
    opaqueState: apiKind === "responses" ? "responses" : capabilities.alwaysReasons ? "reasoning_content" : "none",
    streamUsage: false,
    verification: "wire_contract",
  };
}

const IDENTITY = ["provider", "gateway", "modelId", "upstream", "apiKind", "reasoningMode"] as const;

/** Whether a run's stored profile still names this provider; an unset upstream or gateway matches any. */
export function sameProviderIdentity(stored: unknown, current: ProviderProfile): boolean {
  if (!stored || typeof stored !== "object") return false;
  const s = stored as Record<string, unknown>;
  return IDENTITY.every((key) => ((key === "upstream" || key === "gateway") && (s[key] === undefined || s[key] === null)) || s[key] === current[key]);
}
