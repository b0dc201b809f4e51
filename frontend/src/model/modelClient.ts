// One client for every model endpoint the chat uses: the local runtime, Ollama, LM Studio and
// OpenAI-compatible cloud providers. A turn becomes a request in the right dialect and comes
// back as a stream of text pieces with inline markup.
import { AgentProtocolError, abortError, classifyHttpFailure, protocolError } from "./errors";
import { CompatibleRound, RoundMarkup, checkCompletion, type RoundEvent, type RoundResult, type ToolCall } from "./compatible";
import { OLLAMA_BROKEN_CALLS, OLLAMA_RESTART_NOTE, OLLAMA_RESTART_TEXTS, OLLAMA_RESTARTS, OllamaError, OllamaRound } from "./ollama";
import { ResponsesAdapter } from "./responses";
import { readNdjson, readSse } from "./streamReader";
import { chatCompletionsUrl, keyMayGoTo, requireSafeTransport, responsesUrl, trimBase } from "./endpoints";
import { LOCAL_KINDS, defaultOutputLimit } from "./limits";
import { checkStepPacket, limitStepBody, runHeadersAllowed, trimToolSchema } from "./stepSettings";
import { gatewayOf, mapLevel, reasoningFields, responsesReasoning, type Level } from "./reasoningFields";
import { CodexChat, windowCodexBridge, type CodexBridge, type CodexQuestion } from "./codex";
import { modelProfile, toolsSupported } from "./profiles";
import { duvodRoute, isTimewebGateway, sampling, wireMessages } from "./requestBody";
import { checkDuvodBase } from "./endpoints";
import { readPhaseStats, recordPhaseStats, startPhaseReports } from "./phases";

export type Fetch = typeof fetch;

export interface ContentPart {
  type: string;
  text?: string;
  image_url?: { url: string };
}

export interface ModelMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string | ContentPart[];
  tool_calls?: Array<{ id: string; type: "function"; function: { name: string; arguments: string } }>;
  tool_call_id?: string;
  /** Earlier reasoning of an assistant answer, for the models that read it back. */
  reasoning_content?: string;
  /** The Duvod route an answer came from; later requests stay on it. */
  provider_route?: string;
}

export interface ToolSpec {
  name: string;
  description: string;
  parameters: Record<string, unknown>;
}

export interface TurnOptions {
  model: string;
  provider?: string;
  baseUrl?: string | null;
  apiKey?: string | null;
  /** The provider's own configured address (and any loopback proxy for it): the only places the key may go. */
  keyBases?: Array<string | null | undefined>;
  messages: ModelMessage[];
  contextSize?: number;
  contextMode?: "auto" | "manual";
  max_tokens?: number;
  temperature?: number;
  think?: boolean;
  /** The chat's reasoning level for a cloud model; "auto" and none leave the provider's default. */
  reasoningEffort?: Level | null;
  /** The phase of an agent step: control phases reason as little as the model allows. */
  reasoningPhase?: "control" | "plan_sync" | "work";
  /** Set after the model refused reasoning fields: they are left out. */
  omitReasoning?: boolean;
  /** The provider's own address when `baseUrl` is a loopback proxy. */
  modelSourceUrl?: string | null;
  /** The one offered tool the model must call (a kernel step's plan or question tool). */
  toolChoice?: string;
  /** Set after the model refused a forced tool choice: none is sent. */
  omitToolChoice?: boolean;
  /** A kernel step's headers; the run headers among them go only to the application's own relay. */
  extraHeaders?: Record<string, string>;
  /** A kernel step: an error event in the stream is classified for the step's own retries. */
  classifyStreamErrors?: boolean;
  /** A kernel step's carrier: its model request goes out through the core, which holds the answer. */
  stepFetch?: Fetch;
  /** A JSON schema the answer must follow: Ollama's `format`, the others' `response_format` (Responses: `text.format`). */
  responseFormat?: Record<string, unknown>;
  transport?: "compatible" | "responses";
  /** The catalogue's mode of the model (Duvod: its type), which tells a chat model from a media one. */
  modelMode?: string | null;
  /** The request parameters the catalogue says the model accepts (Duvod). */
  modelParameters?: string[] | null;
  /** Ask the local runtime for progress markup. */
  velquinProgress?: boolean;
  outputField?: "max_tokens" | "max_completion_tokens";
  supportsTools?: boolean;
  supportsVision?: boolean;
  tools?: ToolSpec[];
  executeTool?: (call: ToolCall, signal: AbortSignal) => Promise<string>;
  maxToolRounds?: number;
  localOnly?: boolean;
  onStreamStart?: () => void;
  onPhase?: (phase: { stage: "loading" | "prompt"; percent?: number } | null) => void;
  /** Codex: the chat whose thread carries the turn, its access mode and folder. */
  storageKey?: string | null;
  chatId?: string | null;
  accessMode?: string | null;
  cwd?: string | null;
  supportedReasoningEfforts?: string[];
  onCodexQuestion?: (question: CodexQuestion) => void;
}

export const bareModelId = (id: string) => {
  const i = id.indexOf(":");
  const prefix = i > 0 ? id.slice(0, i) : "";
  return ["ollama", "lmstudio", "api", "gigachat", "duvod", "timeweb", "codex"].includes(prefix) ? id.slice(i + 1) : id;
};

/** Whom a model's requests reach: timing statistics and image consent are kept per route key. */
export const routeKey = (provider: string | null | undefined, id: string) => `${provider || "quorvanta"}:${bareModelId(id)}`;

export interface LocalModelInfo {
  contextLength: number | null;
  architecture: string | null;
  hasThinkingToggle: boolean;
  remote: boolean;
  capabilities: string[];
}

export interface RuntimeModelInfo {
  contextLength: number | null;
  recommendedContext: number | null;
  family: string | null;
  capabilities: string[];
  remote: boolean;
}

const INFO_MS = 5000;
const record = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const positive = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);
const withDeadline = (signal?: AbortSignal) => (signal ? AbortSignal.any([signal, AbortSignal.timeout(INFO_MS)]) : AbortSignal.timeout(INFO_MS));

const hasImages = (messages: ModelMessage[]) =>
  messages.some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === "image_url"));

const promptChars = (messages: ModelMessage[]) =>
  hasImages(messages)
    ? 0
    : messages.reduce((n, m) => n + (typeof m.content === "string" ? m.content.length : 0), 0);

// local servers refuse schema keywords they do not know
function toolsBody(tools: ToolSpec[], trim: boolean) {
  return tools.map((t) => ({
    type: "function",
    function: { name: t.name, description: t.description, parameters: trim ? trimToolSchema(t.parameters) : t.parameters },
  }));
}

function toResponsesInput(messages: ModelMessage[]) {
  const input: unknown[] = [];
  for (const m of messages) {
    if (m.role === "tool") {
      input.push({ type: "function_call_output", call_id: m.tool_call_id, output: typeof m.content === "string" ? m.content : "" });
      continue;
    }
    const text = typeof m.content === "string" ? m.content : m.content.map((p) => p.text ?? "").join("");
    if (text || m.role !== "assistant") input.push({ role: m.role === "system" ? "developer" : m.role, content: text });
    for (const c of m.tool_calls ?? [])
      input.push({ type: "function_call", call_id: c.id, name: c.function.name, arguments: c.function.arguments });
  }
  return input;
}

function ollamaMessages(messages: ModelMessage[]) {
  return messages.map((m) => {
    if (typeof m.content === "string") return { role: m.role, content: m.content, ...(m.tool_calls ? { tool_calls: m.tool_calls.map((c) => ({ function: { name: c.function.name, arguments: safeJson(c.function.arguments) } })) } : {}) };
    const text = m.content.filter((p) => p.type === "text").map((p) => p.text ?? "").join("\n");
    const images = m.content
      .filter((p) => p.type === "image_url" && p.image_url?.url)
      .map((p) => p.image_url!.url.replace(/^data:[^,]*,/, ""));
    return { role: m.role, content: text, images };
  });
}

function safeJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

// round() carries a kernel step: no redirect, no cookies, the step's own headers
type StepOptions = TurnOptions & { stepRequest?: boolean };

const RUN_HEADERS = new Set(["x-velquin-run-id", "x-velquin-attempt-id", "x-velquin-budgeted"]);
const OWN_HEADERS = new Set(["content-type", "authorization"]);

/**
 * The headers of one request. The key goes only where it was configured; a step's run headers only
 * to the application's own loopback relay (which counts a run's requests), never to a provider.
 */
export function requestHeaders(url: string, o: TurnOptions): Record<string, string> {
  const h: Record<string, string> = { "Content-Type": "application/json" };
  const extra = Object.entries(o.extraHeaders ?? {}).filter(([name, value]) => typeof value === "string" && /^[A-Za-z0-9-]+$/.test(name) && !/[\r\n]/.test(value));
  for (const [name, value] of extra) if (!RUN_HEADERS.has(name.toLowerCase()) && !OWN_HEADERS.has(name.toLowerCase())) h[name] = value;
  const runId = extra.find(([name]) => name.toLowerCase() === "x-velquin-run-id")?.[1] ?? "";
  const gigachat = o.provider === "gigachat";
  if (runHeadersAllowed(url, runId, gigachat)) {
    for (const [name, value] of extra) {
      const lower = name.toLowerCase();
      if (lower === "x-velquin-run-id" || lower === "x-velquin-attempt-id") h[name] = value;
      else if (lower === "x-velquin-budgeted" && gigachat) h[name] = "1";
    }
  }
  if (o.apiKey && keyMayGoTo(url, o.keyBases ?? [o.baseUrl])) h.Authorization = `Bearer ${o.apiKey}`;
  return h;
}

/** Media generators and service models are never sent a chat turn. */
function requireChatModel(o: TurnOptions, provider: string) {
  if (!modelProfile(bareModelId(o.model), provider, o.modelMode).agent)
    throw protocolError("non_chat_model", "Выберите текстовую модель: генераторы медиа не запускают агентный цикл.");
}

// The local runtime takes no forced choice, and no provider one for a tool it was not offered.
function forcedTool(o: TurnOptions, provider: string, tools: ToolSpec[] | undefined): string | null {
  if (!o.toolChoice || o.omitToolChoice || provider === "quorvanta" || provider === "ollama") return null;
  return tools?.some((t) => t.name === o.toolChoice) ? o.toolChoice : null;
}

interface CompatibleRequest {
  url: string;
  body: Record<string, unknown>;
  responses: boolean;
  reasoningSent: boolean;
  forced: string | null;
}

// The name an answer's schema goes by: its object's kind where it fixes one.
function schemaName(schema: Record<string, unknown>): string {
  const kind = ((schema.properties as Record<string, { const?: unknown }> | undefined)?.kind)?.const;
  return typeof kind === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(kind) ? kind : "answer";
}

// Held loosely: a strict schema must list every field as required, which optional ones are not.
function schemaFormat(schema: Record<string, unknown>, responses: boolean): Record<string, unknown> {
  const held = { name: schemaName(schema), schema, strict: false };
  return responses ? { text: { format: { type: "json_schema", ...held } } } : { response_format: { type: "json_schema", json_schema: held } };
}

// A refusal that names the answer format: the server takes no schema, and the request goes again without it.
const FORMAT_REFUSAL = /response_format|json[_ ]?schema|structured|text\.format/i;
const refusesFormat = (status: number, body: string) => (status === 400 || status === 422) && FORMAT_REFUSAL.test(body);
const REFUSALS_KEPT = 200;

/** One round's request in the model's dialect: chat completions, or Responses where its profile says so. */
function compatibleRequest(o: TurnOptions & { baseUrl: string }, provider: string, messages: ModelMessage[], tools: ToolSpec[] | undefined): CompatibleRequest {
  const local = provider === "quorvanta" || provider === "lmstudio";
  const model = bareModelId(o.model);
  const profile = modelProfile(model, provider, o.modelMode);
  const responses = !local && (o.transport ?? profile.transport) === "responses";
  const gateway = gatewayOf(provider, o.modelSourceUrl || o.baseUrl);
  const level = o.reasoningEffort && !o.omitReasoning ? o.reasoningEffort : null;
  const cap = o.max_tokens;
  const route = provider === "duvod" ? duvodRoute(messages) : null;
  let body: Record<string, unknown>;
  let reasoningSent = false;
  if (responses) {
    body = { model, input: toResponsesInput(messages), stream: true, store: false, include: ["reasoning.encrypted_content"] };
    if (cap) body.max_output_tokens = cap;
    const reasoning = level ? responsesReasoning(model, level) : null;
    if (reasoning) body.reasoning = reasoning;
    reasoningSent = !!reasoning;
    if (tools) body.tools = tools.map((t) => ({ type: "function", name: t.name, description: t.description, parameters: t.parameters, strict: false }));
  } else {
    const reasoningOn = !!level && level !== "auto" && mapLevel(level, profile.levels) !== "off";
    body = { model, messages: wireMessages(messages, { provider, history: profile.history, reasoningOn, gateway }), stream: true };
    if (cap) body[local ? "max_tokens" : (o.outputField ?? profile.outputField)] = cap;
    if (local && o.contextSize) body.num_ctx = o.contextSize;
    if (local && o.think != null) body.think = o.think;
    if (local && o.velquinProgress) body.velquin_progress = true;
    // the local runtime gets only its think flag; cloud models their family's fields
    if (!local && level) {
      const fields = reasoningFields({ model, level, gateway, phase: o.reasoningPhase, outputCap: cap, replaysReasoning: reasoningOn && profile.history === "reasoning_content" && messages.some((m) => !!m.reasoning_content) });
      Object.assign(body, fields);
      reasoningSent = Object.keys(fields ?? {}).length > 0;
    }
    if (tools) body.tools = toolsBody(tools, local);
    if (provider === "timeweb" && isTimewebGateway(o.modelSourceUrl)) body.stream_options = { include_usage: true };
  }
  if (route) body.provider = { only: [route], allow_fallbacks: false };
  if (o.responseFormat) Object.assign(body, schemaFormat(o.responseFormat, responses));
  const forced = forcedTool(o, provider, tools);
  if (forced) body.tool_choice = responses ? { type: "function", name: forced } : { type: "function", function: { name: forced } };
  const temperature = local ? o.temperature : sampling(profile, level, o.temperature);
  if (temperature != null) body.temperature = temperature;
  return { url: responses ? responsesUrl(o.baseUrl) : chatCompletionsUrl(o.baseUrl), body, responses, reasoningSent, forced };
}

export class ModelClient {
  private base: string;
  private autoProfile: { model: string; requested: number; context: number } | null = null;
  /** The client for another runtime base a turn names, kept while that base stays the same. */
  private negotiation: ModelClient | null = null;
  /** The servers and models that refused an answer's schema: they are not sent one again. */
  private formatRefused = new Set<string>();
  private codex: CodexChat;
  constructor(
    runtimeBase: string,
    private fetchImpl: Fetch = (...a) => fetch(...a),
    codexBridge: () => CodexBridge | null = windowCodexBridge,
  ) {
    this.base = trimBase(runtimeBase);
    this.codex = new CodexChat(codexBridge);
  }

  get baseUrl() {
    return this.base;
  }

  setBaseUrl(url: string) {
    const next = trimBase(url);
    if (next === this.base) return;
    this.base = next;
    this.autoProfile = null;
    this.negotiation = null;
  }

  private async json(path: string, label: string, init?: RequestInit): Promise<unknown> {
    const res = await this.fetchImpl(`${this.base}${path}`, init);
    if (!res.ok) throw new Error(`${label}: ${res.status}`);
    return res.json();
  }

  getSystem(signal?: AbortSignal): Promise<Record<string, unknown>> {
    return this.json("/api/system", "runtime /api/system", signal ? { signal } : undefined) as Promise<Record<string, unknown>>;
  }

  listModels(signal?: AbortSignal): Promise<unknown> {
    return this.json("/api/models", "runtime /api/models", signal ? { signal } : undefined);
  }

  async loadModel(id: string, options: { gpu_layers?: number; context_size?: number; context_mode?: string } = {}) {
    const body = {
      gpu_layers: options.gpu_layers ?? -1,
      context_size: options.context_size ?? 8192,
      ...(options.context_mode ? { context_mode: options.context_mode } : {}),
    };
    const res = await this.fetchImpl(`${this.base}/api/models/${encodeURIComponent(id)}/load`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`runtime load: ${await res.text().catch(() => "")}`);
    const answer = (await res.json().catch(() => ({}))) as Record<string, unknown>;
    if (options.context_mode === "auto")
      this.autoProfile = { model: id, requested: body.context_size, context: Number(answer.context_size) };
    return answer;
  }

  async unloadModel(id: string) {
    const res = await this.fetchImpl(`${this.base}/api/models/${encodeURIComponent(id)}/unload`, { method: "POST" });
    if (!res.ok) throw new Error(`runtime unload: ${res.status}`);
  }

  /** The runtime's own record of a model, from its list; null when it lists no such model. */
  async getRuntimeModelInfo(id: string, signal?: AbortSignal): Promise<RuntimeModelInfo | null> {
    const list = await this.json("/api/models", "runtime /api/models", { signal: withDeadline(signal), redirect: "error" });
    const items = Array.isArray(list) ? list : Array.isArray(record(list).models) ? (record(list).models as unknown[]) : [];
    const found = items.map(record).find((m) => m.id === id || (m.id == null && m.name === id));
    if (!found) return null;
    const caps = found.capabilities;
    return {
      contextLength: positive(found.training_context),
      recommendedContext: positive(record(found.recommended_settings).context_size),
      family: typeof found.family === "string" ? found.family : null,
      capabilities: Array.isArray(caps)
        ? caps.filter((c): c is string => typeof c === "string")
        : Object.keys(record(caps)).filter((k) => record(caps)[k] === true),
      remote: found.remote === true,
    };
  }

  /** Ollama's "/api/show" answer for a model, read within 5 s and never through a redirect. */
  async getLocalModelInfo(base: string, model: string, signal?: AbortSignal): Promise<LocalModelInfo> {
    const res = await this.fetchImpl(`${trimBase(base)}/api/show`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: bareModelId(model) }),
      signal: withDeadline(signal),
      redirect: "error",
    });
    if (!res.ok) throw new Error(`Ollama /api/show: ${res.status}`);
    const answer = record(await res.json());
    const info = record(answer.model_info);
    const lengthKey = Object.keys(info).find((k) => k.endsWith(".context_length") && !k.includes("rope") && positive(info[k]) != null);
    const template = typeof answer.template === "string" ? answer.template : "";
    return {
      contextLength: lengthKey ? (info[lengthKey] as number) : null,
      architecture: typeof info["general.architecture"] === "string" ? (info["general.architecture"] as string) : null,
      hasThinkingToggle: template.includes("enable_thinking"),
      // a cloud-backed model names the host that really runs it
      remote: answer.remote === true || !!answer.remote_host || !!answer.remote_model,
      capabilities: Array.isArray(answer.capabilities) ? answer.capabilities.filter((c): c is string => typeof c === "string") : [],
    };
  }

  /** The base, context size and output cap a turn will use. */
  async prepareModelTurn(o: TurnOptions): Promise<TurnOptions & { baseUrl: string }> {
    const provider = o.provider ?? "quorvanta";
    const baseUrl = provider === "duvod" ? checkDuvodBase(o.baseUrl ?? "") : trimBase(o.baseUrl || this.base);
    const prepared = { ...o, baseUrl };
    if (provider !== "quorvanta" || o.contextMode !== "auto") return prepared;
    const client = baseUrl === this.base ? this : this.negotiationClient(baseUrl);
    const requested = o.contextSize ?? 8192;
    const system = await client.getSystem();
    const current = system.current_model;
    const size = Number(system.context_size);
    let chosen: number;
    const remembered = client.autoProfile;
    if (
      current === o.model &&
      size > 0 &&
      (size >= requested || (remembered?.model === o.model && remembered.requested === requested && remembered.context === size))
    ) {
      chosen = size;
    } else {
      const answer = await client.loadModel(o.model, { context_size: requested, context_mode: "auto" });
      chosen = Number(answer.context_size);
    }
    if (!Number.isSafeInteger(chosen) || chosen <= 0)
      throw protocolError("runtime_context_unknown", "Runtime не сообщил выбранный размер контекста. Обновите runtime.");
    prepared.contextSize = chosen;
    if (chosen < requested) {
      const limit = defaultOutputLimit(chosen, provider);
      prepared.max_tokens = o.max_tokens ? Math.min(o.max_tokens, limit) : limit;
    }
    return prepared;
  }

  private negotiationClient(base: string): ModelClient {
    if (this.negotiation?.baseUrl !== base) this.negotiation = new ModelClient(base, this.fetchImpl);
    return this.negotiation;
  }

  async *chatStream(options: TurnOptions, signal: AbortSignal): AsyncGenerator<string> {
    const provider = options.provider ?? "quorvanta";
    if (provider !== "codex") requireChatModel(options, provider);
    if (hasImages(options.messages) && (!options.supportsVision || provider === "codex"))
      throw protocolError("vision_unavailable", "Этот путь модели не подтверждает поддержку изображений. Выберите VLM или описание.");
    if (provider === "codex") {
      yield* this.codexChatStream(options, signal);
      return;
    }
    const o = await this.prepareModelTurn(options);
    requireSafeTransport(o.baseUrl);
    const messages = [...o.messages];
    const rounds = o.maxToolRounds ?? 24;
    let endPhases = await this.phaseReports(o, provider, o.messages);
    try {
      yield* this.rounds(o, provider, messages, rounds, signal, () => {
        endPhases();
        endPhases = () => {};
      });
    } finally {
      endPhases();
    }
  }

  /** While the first piece is awaited from a local model, how far its load and prompt reading are. */
  private async phaseReports(o: TurnOptions & { baseUrl: string }, provider: string, messages: ModelMessage[]): Promise<() => void> {
    if (!o.onPhase || (provider !== "ollama" && !o.velquinProgress)) return () => {};
    const loading = provider === "ollama" ? !(await this.ollamaHolds(o.baseUrl, o.model)) : false;
    const plan = { loading, stats: readPhaseStats(routeKey(provider, o.model)), promptTokens: Math.round(promptChars(messages) / 3.5) };
    return startPhaseReports(plan, o.onPhase);
  }

  /** Whether Ollama has the model in memory; not knowing counts as a load to come. */
  private async ollamaHolds(base: string, model: string): Promise<boolean> {
    try {
      const res = await this.fetchImpl(`${base}/api/ps`, { signal: AbortSignal.timeout(INFO_MS), redirect: "error" });
      const models = record(await res.json()).models;
      const bare = bareModelId(model);
      return Array.isArray(models) && models.some((m) => record(m).name === bare || record(m).model === bare);
    } catch {
      return false;
    }
  }

  private async *rounds(
    o: TurnOptions & { baseUrl: string },
    provider: string,
    messages: ModelMessage[],
    rounds: number,
    signal: AbortSignal,
    firstPiece: () => void,
  ): AsyncGenerator<string> {
    let turn = o;
    let restarts = 0;
    let note: ModelMessage[] = [];
    for (let round = 0; ; round++) {
      if (signal.aborted) throw abortError(signal);
      const offer = round < rounds && o.tools?.length && toolsSupported(provider, o.supportsTools, o.modelParameters) ? o.tools : undefined;
      const markup = new RoundMarkup();
      const events = this.providerRound(turn, provider, [...messages, ...note], offer, signal);
      let next: IteratorResult<RoundEvent, RoundResult>;
      try {
        next = await events.next();
        while (!next.done) {
          firstPiece();
          yield* markup.render([next.value]);
          next = await events.next();
        }
      } catch (e) {
        // an Ollama tool call that broke off is asked for again, a few times a turn, cooler and with a note
        if (!(e instanceof OllamaError && e.restartRound && restarts < OLLAMA_RESTARTS)) throw e;
        restarts += 1;
        turn = { ...turn, temperature: Math.min(turn.temperature ?? 0.7, 0.2) };
        note = [{ role: "system", content: OLLAMA_RESTART_NOTE }];
        round -= 1;
        continue;
      }
      note = [];
      yield* markup.end();
      const result = next.value;
      checkCompletion(result, provider);
      if (!result.toolCalls.length) return;
      if (!o.executeTool || !offer) throw protocolError("tool_protocol_error", "Модель вызвала инструмент, который ей не предлагали.");
      messages.push({
        role: "assistant",
        content: result.text,
        tool_calls: result.toolCalls.map((c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: c.arguments } })),
      });
      for (const call of result.toolCalls) {
        if (signal.aborted) throw abortError(signal);
        const output = await o.executeTool(call, signal);
        messages.push({ role: "tool", tool_call_id: call.id, content: output });
      }
    }
  }

  /** A turn of the Codex agent on the chat's own Codex thread; only inside the application. */
  codexChatStream(options: TurnOptions, signal: AbortSignal): AsyncGenerator<string> {
    return this.codex.stream(
      {
        model: options.model,
        messages: options.messages,
        storageKey: options.storageKey,
        chatId: options.chatId,
        accessMode: options.accessMode,
        cwd: options.cwd,
        reasoningEffort: options.reasoningEffort,
        supportedReasoningEfforts: options.supportedReasoningEfforts,
        onCodexQuestion: options.onCodexQuestion,
      },
      signal,
    );
  }

  /**
   * One request and its streamed answer, as events; the caller runs the tools and the loop.
   * The options are taken as prepared (see prepareModelTurn); onResponse sees the answer's headers.
   */
  async *round(
    options: TurnOptions,
    messages: ModelMessage[],
    tools: ToolSpec[] | undefined,
    signal: AbortSignal,
    hooks: { onResponse?: (headers: Headers) => void } = {},
  ): AsyncGenerator<RoundEvent, RoundResult> {
    const provider = options.provider ?? "quorvanta";
    if (provider === "codex") throw protocolError("unsupported_provider", "Codex управляет собственным внешним циклом агента.");
    requireChatModel(options, provider);
    if (hasImages(messages) && !options.supportsVision)
      throw protocolError("vision_unavailable", "Поддержка изображений не подтверждена для выбранной модели.");
    const o = { ...options, baseUrl: trimBase(options.baseUrl || this.base), stepRequest: true };
    requireSafeTransport(o.baseUrl);
    // an engine's step may load the model too: its phases are reported until the first event
    const endPhases = await this.phaseReports(o, provider, messages);
    const events = this.providerRound(o, provider, messages, tools?.length && toolsSupported(provider, o.supportsTools, o.modelParameters) ? tools : undefined, signal, hooks.onResponse);
    let finished = false;
    try {
      let next = await events.next();
      endPhases();
      while (!next.done) {
        yield next.value;
        next = await events.next();
      }
      finished = true;
      return next.value;
    } finally {
      endPhases();
      // a caller that stops reading early still closes the answer's body
      if (!finished) await events.return(undefined as never).catch(() => undefined);
    }
  }

  private providerRound(
    o: StepOptions & { baseUrl: string },
    provider: string,
    messages: ModelMessage[],
    tools: ToolSpec[] | undefined,
    signal: AbortSignal,
    onResponse?: (headers: Headers) => void,
  ): AsyncGenerator<RoundEvent, RoundResult> {
    return provider === "ollama"
      ? this.ollamaRound(o, messages, tools, signal, onResponse)
      : this.compatibleRound(o, provider, messages, tools, signal, onResponse);
  }

  private headers(url: string, o: TurnOptions): Record<string, string> {
    return requestHeaders(url, o);
  }

  private async post(url: string, o: StepOptions, body: unknown, signal: AbortSignal): Promise<Response> {
    const headers = this.headers(url, o);
    let res: Response;
    try {
      res = await (o.stepFetch ?? this.fetchImpl)(url, {
        method: "POST",
        headers,
        body: JSON.stringify(body),
        signal,
        // a key never follows a redirect to an address nobody configured; a kernel step follows none
        redirect: o.stepRequest ? "manual" : o.localOnly || headers.Authorization ? "error" : "follow",
        ...(o.stepRequest ? { credentials: "omit" as const } : {}),
      });
    } catch (e) {
      if (signal.aborted) throw abortError(signal);
      throw e;
    }
    if (o.stepRequest && (res.type === "opaqueredirect" || (res.status >= 300 && res.status < 400))) {
      res.body?.cancel().catch(() => {});
      throw protocolError("provider_error", `Провайдер не принял запрос (HTTP ${res.status}).`, { status: res.status });
    }
    return res;
  }

  private async failure(res: Response, provider: string, o: TurnOptions, sent: { tools: boolean; toolChoice?: boolean; reasoning?: boolean }, read?: string): Promise<never> {
    const body = read ?? (await readCapped(res, 16 * 1024, 5000));
    // a local runtime's own refusals keep its words; its rate limits and server failures read as any provider's
    if (LOCAL_KINDS.has(provider) && ![401, 402, 403, 404, 413, 429].includes(res.status) && res.status < 500)
      throw new AgentProtocolError("provider_error", `runtime chat: ${res.status}${body ? ` ${body.slice(0, 200)}` : ""}`, {
        status: res.status,
      });
    throw classifyHttpFailure({
      status: res.status,
      body,
      retryAfter: res.headers.get("retry-after"),
      sentTools: sent.tools,
      sentToolChoice: sent.toolChoice === true,
      sentReasoning: sent.reasoning === true,
      contextSize: o.contextSize,
      outputCap: o.max_tokens,
    });
  }

  private async *compatibleRound(
    o: StepOptions & { baseUrl: string },
    provider: string,
    messages: ModelMessage[],
    tools: ToolSpec[] | undefined,
    signal: AbortSignal,
    onResponse?: (headers: Headers) => void,
  ): AsyncGenerator<RoundEvent, RoundResult> {
    const refusalKey = JSON.stringify([o.baseUrl, bareModelId(o.model)]);
    const held = !!o.responseFormat && !this.formatRefused.has(refusalKey);
    let request = compatibleRequest(held ? o : { ...o, responseFormat: undefined }, provider, messages, tools);
    let res = await this.post(request.url, o, request.body, signal);
    if (held && !res.ok) {
      const text = await readCapped(res, 16 * 1024, 5000);
      if (!refusesFormat(res.status, text)) return await this.failure(res, provider, o, { tools: !!tools, toolChoice: !!request.forced, reasoning: request.reasoningSent }, text);
      if (this.formatRefused.size >= REFUSALS_KEPT) this.formatRefused.clear();
      this.formatRefused.add(refusalKey);
      request = compatibleRequest({ ...o, responseFormat: undefined }, provider, messages, tools);
      res = await this.post(request.url, o, request.body, signal);
    }
    const { responses, reasoningSent, forced } = request;
    if (!res.ok || !res.body)
      return await this.failure(res, provider, o, { tools: !!tools, toolChoice: !!forced, reasoning: reasoningSent });
    onResponse?.(res.headers);
    const reader = new CompatibleRound({ promptChars: promptChars(messages), provider, onStreamStart: o.onStreamStart, classifyErrors: o.classifyStreamErrors === true });
    const adapter = responses ? new ResponsesAdapter() : null;
    for await (const packet of readSse(o.stepRequest ? limitStepBody(res.body) : res.body, { signal, finished: () => reader.finished })) {
      const chunks = adapter ? adapter.feed(packet) : [packet];
      if (o.stepRequest && !adapter) checkStepPacket(packet);
      for (const chunk of chunks) yield* reader.read(chunk);
    }
    const result = reader.result();
    if (LOCAL_KINDS.has(provider) && result.usage) recordPhaseStats(routeKey(provider, o.model), { promptTokens: result.usage.inputTokens, promptMs: reader.promptMs });
    return result;
  }

  private async *ollamaRound(
    o: StepOptions & { baseUrl: string },
    messages: ModelMessage[],
    tools: ToolSpec[] | undefined,
    signal: AbortSignal,
    onResponse?: (headers: Headers) => void,
  ): AsyncGenerator<RoundEvent, RoundResult> {
    const body: Record<string, unknown> = {
      model: bareModelId(o.model),
      messages: ollamaMessages(messages),
      stream: true,
      options: { temperature: o.temperature ?? 0.7, ...(o.max_tokens ? { num_predict: o.max_tokens } : {}), ...(o.contextSize ? { num_ctx: o.contextSize } : {}) },
    };
    if (o.think != null) body.think = o.think;
    if (o.responseFormat) body.format = o.responseFormat;
    if (tools) body.tools = toolsBody(tools, true);
    const res = await this.post(`${o.baseUrl}/api/chat`, o, body, signal);
    if (!res.ok || !res.body) {
      const text = await readCapped(res, 16 * 1024, 5000);
      if (OLLAMA_RESTART_TEXTS.some((t) => text.includes(t))) throw new OllamaError(`Ollama: ${res.status} ${OLLAMA_BROKEN_CALLS}`, true);
      throw new Error(`Ollama: ${res.status} ${clipped(text)}`);
    }
    onResponse?.(res.headers);
    const reader = new OllamaRound(promptChars(messages));
    for await (const line of readNdjson(o.stepRequest ? limitStepBody(res.body) : res.body, { signal, finished: () => reader.finished })) yield* reader.read(line);
    reader.close();
    recordPhaseStats(routeKey("ollama", o.model), { loadMs: reader.loadMs, promptTokens: reader.promptTokens, promptMs: reader.promptMs });
    return reader.result();
  }
}

const clipped = (text: string) => {
  const collapsed = text.replace(/\s+/g, " ").trim();
  return collapsed.length > 300 ? `${collapsed.slice(0, 300)}…` : collapsed;
};

/** The chat's Codex turn as an engine stream: the turn's settings go to the client as they are. */
export function codexStreamFor(
  client: Pick<ModelClient, "codexChatStream">,
  supportedReasoningEfforts?: string[],
  onCodexQuestion?: (question: CodexQuestion) => void,
) {
  return (request: object, signal: AbortSignal): AsyncIterable<string> =>
    client.codexChatStream({ ...(request as TurnOptions), supportedReasoningEfforts, onCodexQuestion }, signal);
}

async function readCapped(res: Response, limit: number, ms: number): Promise<string> {
  if (!res.body) return "";
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  const deadline = Date.now() + ms;
  try {
    while (text.length < limit) {
      const left = deadline - Date.now();
      if (left <= 0) break;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const r = await Promise.race([
        reader.read(),
        new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), left))),
      ]);
      clearTimeout(timer);
      if (!r || r.done) break;
      text += decoder.decode(r.value, { stream: true });
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  return text.slice(0, limit);
}
