// One model step of a kernel run: the run's journal becomes a provider request, the answer is
// streamed within the kernel's attempt admission and its timers, and one outcome is returned.
// The adapter never runs a tool and never changes the run.
import { abortError, AgentError, isAbortError } from "./agentError";
import { fitMessages, type BudgetMessage } from "./contextBudget";
import type { AdapterFactory, KernelTool, StepAdapter, StepAdapterOptions } from "./kernelRunClient";
import type { AgentModelPort, ModelStreamEvent } from "./modelPort";
import type { RunSnapshot } from "./runProjection";
import { stepMessages } from "./stepMessages";
import { attemptStatusOf, CompatibleStepStream, retryDecision, type ErrorClass, type StepOutcome } from "./stepOutcome";
import { controlMessages, controlPhaseOf, controlSchema, parseControlAnswer } from "./taskControl";
import { providerTool, ToolRegistry } from "./toolRegistry";

const FORMATS = new Set(["compatible", "ollama", "responses"]);
const PROVIDER_PREFIX = /^(quorvanta|ollama|lmstudio|api|gigachat|duvod|timeweb|codex):/;
const LOCAL = new Set(["quorvanta", "ollama", "lmstudio"]);
const MAX_TIMER_MS = 30 * 60_000;
const FIRST_RESPONSE_TIMEOUT = "Модель не начала передавать ответ. Истекло время ожидания первого ответа.";
const IDLE_TIMEOUT = "Модель перестала передавать данные. Истекло время ожидания продолжения шага.";

const invalidInput = () => new AgentError("invalid_input", "Некорректный или слишком большой запрос шага модели.");
const isTimer = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= MAX_TIMER_MS;

export interface StepAdapterDeps {
  uuid?: () => string;
  now?: () => number;
}

type Settings = Record<string, unknown> & { provider?: string; supportsTools?: boolean | null; supportsVision?: boolean | null; contextSize?: number; max_tokens?: number; production?: boolean };

export function stepAdapterFactory(port: AgentModelPort, deps: StepAdapterDeps = {}): AdapterFactory {
  return (options) => createStepAdapter(options, port, deps);
}

export function createStepAdapter(options: StepAdapterOptions, port: AgentModelPort, deps: StepAdapterDeps = {}): StepAdapter {
  const settings = (options.settings ?? {}) as Settings;
  const provider = String(settings.provider ?? "quorvanta");
  if (!FORMATS.has(options.format) || !isTimer(options.timeoutMs) || !isTimer(options.firstResponseTimeoutMs)) throw invalidInput();
  const retryBaseMs = options.retryBaseMs ?? 1000;
  if (!Number.isInteger(retryBaseMs) || retryBaseMs < 0 || retryBaseMs > MAX_TIMER_MS) throw invalidInput();
  const modelId = options.modelId.replace(PROVIDER_PREFIX, "");
  if (!modelId || modelId.length > (provider === "duvod" ? 256 : 128)) throw invalidInput();
  if (provider === "codex" || /^codex:/.test(options.modelId)) {
    throw new AgentError("unsupported_provider", "Codex управляет собственным внешним циклом агента.");
  }
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const now = deps.now ?? (() => Date.now());
  const registry = frozenRegistry(options.tools);
  const production = settings.production === true;

  async function* generate({ run, signal }: { run: RunSnapshot; signal: AbortSignal }): AsyncGenerator<{ type: string; [key: string]: unknown }> {
    const control = controlPhaseOf(run);
    const taskVersion = (run.task as { version?: number } | undefined)?.version ?? 1;
    const exposed = control ? [] : exposedTools(run, options, settings);
    const tools = exposed.map((id) => providerTool(registry.get(id)!));
    const vision = settings.supportsVision === true;
    const messages = control ? controlMessages(run, control, vision) : stepMessages(run, { production, supportsVision: vision });
    const local = LOCAL.has(provider);
    const fit = fitMessages({
      messages: messages as BudgetMessage[],
      tools,
      contextSize: typeof settings.contextSize === "number" ? settings.contextSize : 0,
      maxTokens: typeof settings.max_tokens === "number" && settings.max_tokens > 0 ? settings.max_tokens : undefined,
      singleSystem: local,
      tokenizer: local ? "local" : "cloud",
      preserveTurns: true,
    });
    // Ollama can hold a control answer to the phase's schema; other providers get it in the prompt.
    const responseFormat = control && options.format === "ollama" ? controlSchema(control, taskVersion) : undefined;
    const recovery = (run.config as { recoverToolErrors?: unknown } | undefined)?.recoverToolErrors !== false;

    for (let attempt = 1; ; attempt += 1) {
      const attemptId = "attempt:" + uuid();
      const started = now();
      let written = false;
      let toolsBegun = false;
      let usage: Record<string, number> = {};
      let requestId: string | undefined;
      const report = (status: string, extra: Record<string, unknown> = {}) =>
        options.onAttemptReport({
          attemptId,
          report: { version: 2, status, durationMs: Math.max(0, now() - started), errorClass: null, errorCode: null, providerRequestId: providerId(requestId), providerGenerationId: null, usage: usageReport(usage), ...extra },
        });
      const admission = (await options.onAttemptStart({
        attemptId,
        estimatedInputTokens: fit.report.promptTokens,
        contextEstimateScale: 1,
        maxOutputTokens: fit.report.outputTokens,
      })) as { accepted?: boolean } | undefined;
      if (admission?.accepted === false) throw new AgentError("run_paused", "Попытка не принята ядром.");
      if (signal.aborted) throw abortError();
      options.onContextBudget?.({ ...fit.report, attemptId });
      const stream = new CompatibleStepStream({ registry, exposed, production, recovery, phase: control ? "control" : "work" });
      const controller = new AbortController();
      const stop = () => controller.abort();
      signal.addEventListener("abort", stop, { once: true });
      try {
        const events = port.streamStep(
          { settings: { ...settings, model: modelId, baseUrl: options.baseUrl, apiKey: bearerOf(options.headers) } as never, messages: fit.messages, tools, maxTokens: fit.report.outputTokens, ...(responseFormat ? { responseFormat } : {}) },
          controller.signal,
        );
        for await (const event of timed(events, options.firstResponseTimeoutMs, options.timeoutMs, controller)) {
          if (event.type === "response") {
            requestId = event.requestId;
            const answer = (await report("started")) as { withdrawn?: boolean } | undefined;
            if (answer?.withdrawn) throw new AgentError("run_paused", "Попытка уже остановлена.");
            continue;
          }
          for (const out of stream.feed(packetOf(event))) {
            if (out.kind === "reasoning" || out.kind === "text") {
              written = true;
              options.onDelta({ kind: out.kind, text: out.text });
            } else if (out.kind === "toolPreparation") {
              toolsBegun = true;
              options.onToolPreparation();
            } else if (out.kind === "usage") {
              usage = out.usage as Record<string, number>;
              options.onUsage({ ...usage, requestId: requestId ?? attemptId });
            }
          }
          if (event.type === "toolCall") toolsBegun = true;
        }
        const turn: StepOutcome = finished(stream);
        const outcome: StepOutcome = control ? (parseControlAnswer(control, answerText(turn), taskVersion) as unknown as StepOutcome) : turn;
        const status = attemptStatusOf(outcome);
        await report(status, status === "discarded" ? { errorClass: "protocol", errorCode: (outcome as { reason?: string }).reason ?? null } : {});
        yield { type: "outcome", outcome };
        return;
      } catch (caught) {
        const error = signal.aborted ? abortError() : coded(caught);
        const errorClass = classOf(error);
        await Promise.resolve(report(errorClass === "cancelled" ? "cancelled" : "failed", { errorClass, errorCode: (error as AgentError).code ?? "cancelled" })).catch(() => undefined);
        if (errorClass === "cancelled") throw error;
        const e = error as { code?: string; status?: number; retryAfterMs?: number };
        const decision = retryDecision({
          errorClass,
          retryableStream: errorClass === "stream",
          code: e.code,
          status: e.status,
          attempt,
          toolsBegun,
          outputWritten: written,
          replaceable: true,
          retryAfterMs: e.retryAfterMs,
          baseDelayMs: retryBaseMs,
        });
        if (!decision.retry) throw Object.assign(error as Error, { retryExhausted: attempt > 1 });
        options.onRetry();
        await sleep(decision.delayMs, signal);
        if (written) {
          try {
            options.onDelta({ kind: "reset" });
          } catch {
            throw new AgentError("stream_replacement_failed", "Не удалось заменить частичный ответ. Задача сохранена.");
          }
        }
      } finally {
        signal.removeEventListener("abort", stop);
      }
    }
  }

  return { generate };
}

function bearerOf(headers: Record<string, string>): string | undefined {
  const value = Object.entries(headers ?? {}).find(([name]) => name.toLowerCase() === "authorization")?.[1];
  return value?.startsWith("Bearer ") ? value.slice(7) : undefined;
}

function frozenRegistry(tools: KernelTool[]): ToolRegistry {
  const registry = new ToolRegistry();
  for (const t of tools) {
    registry.registerFrozen({
      serverId: "kernel",
      mcpName: t.name,
      sourceIdentity: JSON.stringify(["kernel", t.id]),
      safeName: t.id,
      description: t.description,
      inputSchema: t.parameters,
      annotations: null,
      pinned: false,
    });
  }
  return registry;
}

function exposedTools(run: RunSnapshot, options: StepAdapterOptions, settings: Settings): string[] {
  if (settings.supportsTools === false) return [];
  const allowed = (run.config as { allowedTools?: unknown } | undefined)?.allowedTools;
  const allow = Array.isArray(allowed) ? new Set(allowed) : null;
  const known = new Set(options.tools.map((t) => t.id));
  return [...new Set(options.selectToolIds())].filter((id) => known.has(id) && (!allow || allow.has(id)));
}

function packetOf(event: ModelStreamEvent): unknown {
  const delta = (d: Record<string, unknown>, finish?: string) => ({ choices: [{ index: 0, delta: d, ...(finish !== undefined ? { finish_reason: finish } : {}) }] });
  switch (event.type) {
    case "text":
      return delta({ content: event.text });
    case "reasoning":
      return delta({ reasoning_content: event.text });
    case "toolCall":
      return delta({ tool_calls: [{ index: event.index, id: event.id, function: { name: event.name, arguments: event.arguments } }] });
    case "usage": {
      const { type: _type, ...usage } = event;
      return { choices: [], usage };
    }
    case "finish":
      return delta({}, event.reason);
    default:
      return { choices: [], usage: {} };
  }
}

// A stream that ends without a finish reason, or with one no provider uses for success, is no answer.
function finished(stream: CompatibleStepStream): StepOutcome {
  const reason = stream.finishReason();
  if (reason === null || reason === "") throw new AgentError("incomplete_stream", "Поток оборвался до подтверждения завершения. Инструменты этого шага не выполнены.");
  if (!["stop", "tool_calls", "length"].includes(reason)) throw new AgentError("provider_error", "Провайдер не подтвердил успешное завершение ответа.");
  return stream.outcome();
}

function answerText(outcome: StepOutcome): string {
  const parts = (outcome as { parts?: Array<{ type: string; text?: string }> }).parts ?? [];
  return parts.filter((p) => p.type === "text").map((p) => p.text ?? "").join("");
}

function coded(error: unknown): unknown {
  if (isAbortError(error)) return error;
  const e = error as { code?: unknown };
  if (typeof e?.code === "string" && e.code) return error;
  if (error instanceof TypeError) return Object.assign(new AgentError("provider_unavailable", "Провайдер недоступен: " + error.message), { network: true });
  return new AgentError("provider_error", "Не удалось получить корректный ответ провайдера.");
}

function classOf(error: unknown): ErrorClass {
  if (isAbortError(error)) return "cancelled";
  const e = error as { code?: string; dialectNote?: string; network?: boolean; status?: number };
  if (e.network) return "network";
  switch (e.code) {
    case "inference_timeout":
      return "network";
    case "context_overflow":
    case "context_budget_exceeded":
      return "context";
    case "empty_response":
      return "empty";
    case "provider_unavailable":
      return "temporary_http";
    case "provider_stream_error":
      return e.dialectNote === "temporary" || e.dialectNote == null ? "stream" : "permanent";
    case "invalid_stream":
    case "incomplete_stream":
    case "tool_protocol_error":
    case "task_protocol_error":
    case "response_limit":
      return "protocol";
    default:
      return "permanent";
  }
}

// The core takes only short word-like provider ids; anything else is reported as unknown.
function providerId(id: string | undefined): string | null {
  return id && id.length <= 256 && /^[A-Za-z0-9._:/-]+$/.test(id) ? id : null;
}

function usageReport(usage: Record<string, number>) {
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.round(v) : 0);
  return {
    inputTokens: n(usage.inputTokens),
    outputTokens: n(usage.outputTokens),
    cachedInputTokens: n(usage.cachedInputTokens),
    cacheWriteTokens: n(usage.cacheWriteTokens),
    reasoningTokens: n(usage.reasoningTokens),
  };
}

// The first event must come within the first-response time, every later one within the idle time.
async function* timed<T>(source: AsyncIterable<T>, firstMs: number, idleMs: number, controller: AbortController): AsyncGenerator<T> {
  const iterator = source[Symbol.asyncIterator]();
  let first = true;
  for (;;) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const next = iterator.next();
    next.catch(() => undefined);
    const expired = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        const error = new AgentError("inference_timeout", first ? FIRST_RESPONSE_TIMEOUT : IDLE_TIMEOUT);
        controller.abort(error);
        reject(error);
      }, first ? firstMs : idleMs);
    });
    let result: IteratorResult<T>;
    try {
      result = await Promise.race([next, expired]);
    } finally {
      clearTimeout(timer);
    }
    if (result.done) return;
    first = false;
    yield result.value;
  }
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError());
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}
