// One model step of a kernel run: the run's journal becomes a provider request, the answer is
// streamed within the kernel's attempt admission and its timers, and one outcome is returned.
// The adapter never runs a tool and never changes the run.
import { abortError, AgentError, isAbortError } from "./agentError";
import { estimateTokens, fitMessages, type BudgetMessage } from "./contextBudget";
import type { AdapterFactory, KernelTool, StepAdapter, StepAdapterOptions } from "./stepTypes";
import type { AgentModelPort, ModelStreamEvent } from "./modelPort";
import type { RunSnapshot } from "./runProjection";
import { stepMessages, TOOL_OUTPUT_BUDGET, workingMemoryOf } from "./stepMessages";
import { isLexPhase, lexUnfit, phaseNote, phaseTools, workPhaseOf, type WorkPhase } from "./stepPhase";
import { attemptStatusOf, CompatibleStepStream, type StepOutcome } from "./stepOutcome";
import { CONTROL_OUTPUT_TOKENS, controlMessages, CONTROL_PROSE_LIMIT, controlPhaseOf, controlReplyKind, controlSchemaOf, parseRunControlAnswer, type ControlOutcome } from "./taskControl";
import { providerTool, ToolRegistry } from "./toolRegistry";
import { selectStepTools } from "./toolSelection";
import { ChannelStats, eventShape, finishReasonOf, stepRecord, type StepRecordFields } from "./stepDiagnostics";
import { readText } from "../storage/local";
import { retryDelay, retryKind } from "../model/errors";
import { WaitStop } from "../model/waitStop";
import { answerFormat, checkJsonSize, checkStepSettings, holdsAnswerSchema, providerProfile, runHeadersAllowed, sameProviderIdentity, stepHeaders, trimAnswerSchema } from "../model/stepSettings";

const FORMATS = new Set(["compatible", "ollama", "responses"]);
const NOT_CHAT = new Set(["image", "video", "audio", "service"]);
const PROVIDER_PREFIX = /^(quorvanta|ollama|lmstudio|api|gigachat|duvod|timeweb|codex):/;
const LOCAL = new Set(["quorvanta", "ollama", "lmstudio"]);
const MAX_TIMER_MS = 30 * 60_000;
const FIRST_RESPONSE_TIMEOUT = "Модель не начала передавать ответ. Истекло время ожидания первого ответа.";
const IDLE_TIMEOUT = "Модель перестала передавать данные. Истекло время ожидания продолжения шага.";

const PROSE_RECHECK = 256;

const invalidInput = () => new AgentError("invalid_input", "Некорректный или слишком большой запрос шага модели.");
const isTimer = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= MAX_TIMER_MS;

export interface StepAdapterDeps {
  uuid?: () => string;
  now?: () => number;
  /** Where stream shapes go when they are asked for; by default the console, behind a hand-set flag. */
  logShape?: ((shape: string) => void) | null;
}

const SHAPES_FLAG = "velquin_agent_stream_shapes";

function consoleShapes(): ((shape: string) => void) | null {
  if (readText(SHAPES_FLAG) !== "1") return null;
  return (shape) => console.debug("velquin stream shape", shape);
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
  checkStepSettings(options.settings);
  const profile = providerProfile(settings, options.format, options.baseUrl, modelId);
  if (NOT_CHAT.has(profile.capabilities.kind)) {
    throw new AgentError("non_chat_model", "Выберите текстовую модель. Генераторы медиа и служебные модели не запускают агентный цикл.");
  }
  // the dialect and the output limit's field follow the model, whichever way the chat reached it
  const wire: Record<string, unknown> = profile.apiKind === "ollama" ? {} : { transport: profile.apiKind, ...(profile.outputField === "max_output_tokens" ? {} : { outputField: profile.outputField }) };
  // models that refuse a sampling temperature get none, whatever the binding's default
  if (!LOCAL.has(provider) && profile.capabilities.temperature === "omit") wire.temperature = undefined;
  const callerHeaders = callerHeadersOf(options.headers);
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const now = deps.now ?? (() => Date.now());
  const registry = frozenRegistry(options.tools);
  const production = settings.production === true;
  const logShape = deps.logShape === undefined ? consoleShapes() : deps.logShape;

  // What the step reads of its run before it asks the model: its phase, its tools and its messages.
  function setUp(run: RunSnapshot) {
    const control = controlPhaseOf(run);
    const taskVersion = (run.task as { version?: number } | undefined)?.version ?? 1;
    const ollama = options.format === "ollama";
    const phase: WorkPhase = control ? { kind: "work" } : workPhaseOf(run, options.tools, ollama);
    // a local model in production answers a LEX step's one call as JSON held to the tool's schema
    const forcedJson = production && ollama && isLexPhase(phase);
    const vision = settings.supportsVision === true;
    const local = LOCAL.has(provider);
    const memory = workingMemoryOf(run);
    const learned = learnedAdjustments(run);
    const contextSize = lowered(typeof settings.contextSize === "number" ? settings.contextSize : 0, learned.contextLimit);
    const offersTools = !control && profile.nativeTools;
    // an ordinary step chooses from what the run allows; the other phases name their own tools
    const selection =
      offersTools && phase.kind === "work"
        ? selectStepTools({
            run,
            tools: options.tools,
            allowed: options.selectToolIds(),
            contextSize,
            outputReserve: typeof settings.max_tokens === "number" && settings.max_tokens > 0 ? settings.max_tokens : undefined,
            toolBudget: typeof settings.toolBudgetTokens === "number" ? settings.toolBudgetTokens : undefined,
            fixedTokens: fixedTokens(run),
          })
        : null;
    const exposed = offersTools || forcedJson ? phaseTools(phase, run, options.tools, selection?.ids ?? options.selectToolIds()) : [];
    const schemas = exposed.map((id) => providerTool(registry.get(id)!));
    const tools = forcedJson ? [] : schemas;
    const { fit, windowStart } = fitLexStep(phase, () => fitStep(run, {
      ...(memory ? { memoryLastTurn: memory.lastTurn } : {}),
      memoryPolicy: !!(run.config as { memory?: unknown } | undefined)?.memory,
      build: (windowStart, toolOutputBudget, compactBefore) =>
        control
          ? controlMessages(run, control, vision)
          : stepMessages(run, { production, supportsVision: vision, windowStart, compactBefore, toolOutputBudget, phaseNote: phaseNote(phase, options.tools, forcedJson) }),
      // a schema sent as the answer's format takes its room as a tool's would
      tools: schemas,
      contextSize,
      maxTokens: lowered(outputLimit(settings, phase, control !== null), learned.outputCap),
      local,
      // only an ordinary work step may leave early turns to the journal
      shiftable: production && !control && phase.kind === "work" && !run.turns.some((t) => (t as { providerState?: unknown }).providerState !== undefined),
    }));
    return { control, taskVersion, ollama, phase, forcedJson, vision, local, memory, learned, contextSize, selection, exposed, schemas, tools, fit, windowStart };
  }

  async function* generate({ run, signal }: { run: RunSnapshot; signal: AbortSignal }): AsyncGenerator<{ type: string; [key: string]: unknown }> {
    const stepStarted = now();
    checkStepSettings(settings);
    checkRunSize(run, production);
    const stored = (run as { providerProfile?: unknown }).providerProfile ?? (run.config as { providerProfile?: unknown } | undefined)?.providerProfile;
    if (stored !== undefined && !sameProviderIdentity(stored, profile)) {
      throw new AgentError("provider_profile_changed", "Профиль шлюза, модели или reasoning изменился. Продолжение под прежним профилем запрещено.");
    }
    const { control, taskVersion, ollama, phase, forcedJson, vision, local, memory, learned, fit, windowStart, selection, exposed, tools } = setUp(run);
    const stepReport = {
      runId: run.id,
      turnIndex: (run.turns.at(-1)?.index ?? -1) + 1,
      phase: control ?? phase.kind,
      format: options.format,
      model: modelId,
      promptTokens: fit.report.promptTokens,
      advertisedTools: exposed.length,
    };
    const logged = { runId: run.id, turnIndex: stepReport.turnIndex, phase: control ?? "work", format: options.format, modelId, promptTokens: fit.report.promptTokens, advertisedTools: exposed };
    // a diagnostics sink never fails the step
    const sink = (send: () => void) => {
      try {
        send();
      } catch {
        // nothing to do: the step goes on
      }
    };
    const record = (fields: Partial<StepRecordFields> & { status: string; startedAt: number }) =>
      sink(() => options.onDiagnostics(stepRecord({ ...logged, durationMs: Math.max(0, now() - fields.startedAt), ...fields })));
    const progress = (fields: Record<string, unknown>) => sink(() => options.onModelProgress?.({ ...stepReport, ...fields }));
    let lastStats: ChannelStats | null = null;
    let lastFinish: string | null = null;
    record({ status: "started", startedAt: stepStarted, durationMs: 0 });
    progress({ event: "step_start" });
    const stepEnd = (status: string, extra: Record<string, unknown>) => {
      record({ status, startedAt: stepStarted, channels: lastStats?.get(), finishReason: finishReasonOf(lastFinish), ...(typeof extra.errorCode === "string" ? { errorCode: extra.errorCode } : {}) });
      progress({ event: "step_end", durationMs: Math.max(0, now() - stepStarted), ...extra });
    };
    const budgetReport = {
      ...fit.report,
      memoryGeneration: memory?.generation ?? null,
      memoryTokens: memory ? estimateTokens(memory.summary) : 0,
      historyStartTurn: windowStart,
      calibrationSamples: calibrationSamples(run),
      ...(selection ? { tools: selection.report } : {}),
    };
    // A server that can hold a control answer to the phase's schema is asked to, so that a model that
    // follows the prompt loosely still answers in one go; the others have it in the prompt only.
    const responseFormat = control && (ollama || holdsAnswerSchema(provider, settings.modelParameters))
      ? answerFormat(ollama ? "ollama" : provider, controlSchemaOf(run, control, taskVersion))
      : forcedJson
        ? (trimAnswerSchema(registry.get(exposed[0])!.inputSchema) as Record<string, unknown>)
        : undefined;
    const recovery = (run.config as { recoverToolErrors?: unknown } | undefined)?.recoverToolErrors !== false;
    const streamPhase = control ? "control" : forcedJson ? "repair" : isLexPhase(phase) ? "work" : phase.kind;
    const turnNumber = (run.turns.at(-1)?.index ?? -1) + 2;

    for (let attempt = 1; ; attempt += 1) {
      const attemptId = "attempt:" + uuid();
      const started = now();
      const stats = new ChannelStats(now);
      lastStats = stats;
      let written = false;
      let toolsBegun = false;
      let usage: Record<string, number> = {};
      let requestId: string | undefined;
      const report = (status: string, extra: Record<string, unknown> = {}) =>
        options.onAttemptReport({
          attemptId,
          report: { version: 2, status, durationMs: Math.max(0, now() - started), errorClass: null, errorCode: null, providerRequestId: providerId(requestId), providerGenerationId: null, usage: usageReport(usage), ...extra },
        });
      const start = { attemptId, estimatedInputTokens: fit.report.promptTokens, contextEstimateScale: 1, maxOutputTokens: fit.report.outputTokens };
      // when the attempt was admitted (the first response's wait counts from then), and whether its admission was asked
      let admittedAt: number | null = null;
      let asked = false;
      const admitted = (answer: unknown) => {
        if ((answer as { accepted?: boolean } | undefined)?.accepted === false) throw new AgentError("run_paused", "Попытка не принята ядром.");
        if (signal.aborted) throw abortError();
        admittedAt = performance.now();
        options.onContextBudget?.({ ...budgetReport, attemptId });
        record({ status: "started", startedAt: started, durationMs: 0, attemptId });
      };
      const admission = options.carriesAdmission ? { ask: () => ((asked = true), start), admitted } : undefined;
      // a carried request asks its admission as it goes: the model request is built first
      const carried = options.carrier?.({ attemptId, attempt, ...(admission ? { admission } : {}) });
      if (!carried || !admission) admitted(await options.onAttemptStart(start));
      const stream = new CompatibleStepStream({
        registry,
        exposed,
        production,
        recovery,
        phase: streamPhase,
        ...(phase.kind === "plan_sync" ? { planToolId: phase.planToolId } : {}),
        ...(phase.kind === "repair" ? { repairToolId: phase.toolId, repairCallId: "call_repair_" + turnNumber } : {}),
        ...(forcedJson ? { repairToolId: exposed[0], repairCallId: "call_lex_" + turnNumber } : {}),
      });
      const controller = new AbortController();
      // the step's own stop, with its reason: one that leaves the answer to the core says so
      const stop = () => controller.abort(signal.reason);
      signal.addEventListener("abort", stop, { once: true });
      try {
        const events = port.streamStep(
          {
            settings: {
              ...settings,
              ...wire,
              model: modelId,
              baseUrl: options.baseUrl,
              apiKey: bearerOf(options.headers),
              reasoningPhase: control ? "control" : phase.kind === "plan_sync" ? "plan_sync" : "work",
              classifyStreamErrors: true,
              ...((control && ollama) || forcedJson ? { temperature: 0 } : {}),
              ...(options.onPhase ? { onPhase: options.onPhase } : {}),
            } as never,
            messages: fit.messages,
            tools,
            maxTokens: fit.report.outputTokens,
            headers: { ...callerHeaders, ...relayHeaders(options.baseUrl, provider, run.id, attemptId) },
            ...(responseFormat ? { responseFormat } : {}),
            ...(forcedTool(phase) && !forcedJson && !learned.omitToolChoice && provider !== "quorvanta" ? { toolChoice: forcedTool(phase) as string } : {}),
            ...(learned.omitReasoning ? { omitReasoning: true } : {}),
            ...(carried ? { fetch: carried } : {}),
          },
          controller.signal,
        );
        // an Ollama tool call that broke off is a step the kernel runs again, where it can
        let brokenCall: StepOutcome | null = null;
        // a control reply that is plain chat is not read to its end: the model stops generating it.
        // It is looked at again every few hundred characters until it holds a brace.
        let prose: ControlOutcome | null = null;
        let proseCheckAt = control ? CONTROL_PROSE_LIMIT : Infinity;
        const shapes = new Set<string>();
        try {
          for await (const event of timed(events, options.firstResponseTimeoutMs, options.timeoutMs, controller, () => admittedAt)) {
            if (logShape) {
              const shape = eventShape(event as unknown as Record<string, unknown>);
              if (!shapes.has(shape)) {
                shapes.add(shape);
                logShape(options.format + " " + shape);
              }
            }
            if (event.type === "response") {
              requestId = event.requestId;
              const answer = (await report("started")) as { withdrawn?: boolean } | undefined;
              if (answer?.withdrawn) throw new AgentError("run_paused", "Попытка уже остановлена.");
              continue;
            }
            for (const out of stream.feed(packetOf(event))) {
              if (out.kind === "reasoning" || out.kind === "text") {
                written = true;
                stats.note(out.kind, out.text.length);
                options.onDelta({ kind: out.kind, text: out.text });
              } else if (out.kind === "toolPreparation") {
                toolsBegun = true;
                options.onToolPreparation();
              } else if (out.kind === "usage") {
                usage = out.usage as Record<string, number>;
                options.onUsage({ ...usage, requestId: requestId ?? attemptId });
              }
            }
            if (event.type === "toolCall") {
              toolsBegun = true;
              stats.note("tools", (event.name ?? "").length + (event.arguments ?? "").length);
            }
            if (event.type === "text" && stream.controlTextLength() >= proseCheckAt) {
              const reply = stream.controlText();
              const kind = controlReplyKind(reply);
              if (kind === "prose") {
                prose = parseRunControlAnswer(run, control!, reply, taskVersion);
                controller.abort();
                break;
              }
              proseCheckAt = kind === "json" ? Infinity : reply.length + PROSE_RECHECK;
            }
          }
        } catch (failure) {
          brokenCall = options.format === "ollama" && (failure as { restartRound?: unknown }).restartRound === true ? stream.brokenCallOutcome() : null;
          if (!brokenCall) throw failure;
        }
        lastFinish = stream.finishReason();
        const outcome: StepOutcome = prose
          ? (prose as unknown as StepOutcome)
          : control
            ? (parseRunControlAnswer(run, control, answerText(finished(stream)), taskVersion) as unknown as StepOutcome)
            : (brokenCall ?? finished(stream));
        const status = attemptStatusOf(outcome);
        await report(status, status === "discarded" ? { errorClass: "protocol", errorCode: (outcome as { reason?: string }).reason ?? null } : {});
        const ended = { outcome: (outcome as { disposition?: string; kind: string }).disposition ?? outcome.kind, ...((outcome as { reason?: string }).reason ? { reason: (outcome as { reason?: string }).reason } : {}) };
        record({ status: ended.outcome, startedAt: started, attemptId, channels: stats.get(), finishReason: finishReasonOf(lastFinish) });
        stepEnd(ended.outcome, ended);
        yield { type: "outcome", outcome };
        return;
      } catch (caught) {
        if (admittedAt === null) {
          // an admission asked with the request and not given ends the step as a refused or failed BeginAttempt does
          if (asked || signal.aborted) throw signal.aborted ? abortError() : caught;
          // the request failed before it could ask: the attempt is admitted first, as it would have been
          admitted(await options.onAttemptStart(start));
        }
        const error = signal.aborted ? abortError() : coded(caught);
        const errorClass = retryKind(error);
        await Promise.resolve(report(errorClass === "cancelled" ? "cancelled" : "failed", { errorClass, errorCode: (error as AgentError).code ?? "cancelled" })).catch(() => undefined);
        const errorCode = (error as AgentError).code ?? "cancelled";
        const ending = errorClass === "cancelled" ? "cancelled" : "failed";
        lastFinish = stream.finishReason();
        record({ status: ending, startedAt: started, attemptId, channels: stats.get(), finishReason: finishReasonOf(lastFinish), errorCode });
        if (errorClass === "cancelled") {
          stepEnd(ending, { errorCode });
          throw error;
        }
        const delay = retryDelay(error, { attempt, toolsBegun, outputWritten: written, replaceable: true, baseDelayMs: retryBaseMs });
        if (delay === null) {
          stepEnd(ending, { errorCode });
          throw Object.assign(error as Error, { retryExhausted: attempt > 1 });
        }
        options.onRetry();
        await sleep(delay, signal);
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

// Outside production a step reads a bounded run, as a test or a tool would send it.
function checkRunSize(run: RunSnapshot, production: boolean): void {
  if (!production) checkJsonSize(run);
}

/** The caller's checked headers, less the ones the model client sets itself (the key rides as the key). */
function callerHeadersOf(headers: unknown): Record<string, string> {
  const out = stepHeaders(headers);
  for (const name of Object.keys(out)) if (["authorization", "content-type"].includes(name.toLowerCase())) delete out[name];
  return out;
}

interface Learned {
  omitReasoning?: boolean;
  omitToolChoice?: boolean;
  outputCap?: number;
  contextLimit?: number;
}

// What earlier refusals taught about the model, carried by the run from its start.
function learnedAdjustments(run: RunSnapshot): Learned {
  const raw = (run.config as { modelAdjustments?: unknown } | undefined)?.modelAdjustments;
  if (!raw || typeof raw !== "object") return {};
  const a = raw as Record<string, unknown>;
  const positive = (v: unknown) => (Number.isSafeInteger(v) && (v as number) > 0 ? (v as number) : undefined);
  return {
    omitReasoning: a.omitReasoning === true,
    omitToolChoice: a.omitToolChoice === true,
    outputCap: positive(a.outputCap),
    contextLimit: positive(a.contextLimit),
  };
}

function lowered<T extends number | undefined>(value: T, limit: number | undefined): T {
  if (limit === undefined) return value;
  return (value === undefined || value <= 0 ? limit : Math.min(value, limit)) as T;
}

/**
 * The application's own loopback relay counts a run's requests against its budget; nothing else is
 * told which run or attempt a request belongs to.
 */
export function relayHeaders(baseUrl: string, provider: string, runId: string, attemptId: string): Record<string, string> {
  // the base names the relay; its requests go below it
  if (!runHeadersAllowed(baseUrl.replace(/\/*$/, "/"), runId, provider === "gigachat")) return {};
  return { "X-Velquin-Run-Id": runId, "X-Velquin-Attempt-Id": attemptId, ...(provider === "gigachat" ? { "X-Velquin-Budgeted": "1" } : {}) };
}

interface FitPlan {
  build: (windowStart: number, toolOutputBudget: number, compactBefore: number) => unknown[];
  tools: unknown[];
  contextSize: number;
  maxTokens: number | undefined;
  local: boolean;
  shiftable: boolean;
  memoryLastTurn?: number;
  // a run kept under a memory policy may not leave out turns its working memory does not cover
  memoryPolicy?: boolean;
}

const SHIFT = 8;
const CLOUD_WORKING_CONTEXT = 48000;
const MIN_TOOL_OUTPUT = 320;
const SEARCH_CHUNK = 32;
const KEPT_WHOLE = 4;

type Fit = ReturnType<typeof fitMessages>;

/**
 * Fits a step's prompt: an ordinary work step first leaves whole early turns to the journal, in
 * steps of 8, until it is within the working context. Still too large, it moves once: to the
 * working memory's last turn, or, where the window cannot move, the journal window search shows the
 * older turns of the window as short previews. An overflow drops one more turn, and then halves
 * what tool results may show.
 */
export function fitStep(run: RunSnapshot, plan: FitPlan): { fit: Fit; windowStart: number; compactBefore: number } {
  const last = run.turns.at(-1)?.index ?? -1;
  const covered = plan.memoryLastTurn === undefined ? -1 : Math.min(plan.memoryLastTurn + 1, last);
  let maxShift = Math.max(0, Math.floor((last + 1 - 3) / SHIFT) * SHIFT);
  if (plan.memoryPolicy) maxShift = Math.min(maxShift, Math.max(0, covered));
  let windowStart = 0;
  let compactBefore = 0;
  let moved = false;
  let toolBudget = TOOL_OUTPUT_BUDGET;
  const attempt = (start: number, compact: number) =>
    fitMessages({
      messages: plan.build(start, toolBudget, compact) as BudgetMessage[],
      tools: plan.tools,
      contextSize: plan.contextSize,
      maxTokens: plan.maxTokens,
      singleSystem: plan.local,
      tokenizer: plan.local ? "local" : "cloud",
      preserveTurns: true,
    });
  for (;;) {
    try {
      const fit = attempt(windowStart, compactBefore);
      const working = workingContext(fit, plan.local);
      const over = plan.shiftable && fit.report.promptTokens > working - fit.report.outputTokens - fit.report.safetyTokens;
      if (over && windowStart < maxShift) {
        windowStart = Math.min(windowStart + SHIFT, maxShift);
        continue;
      }
      if (over && !moved) {
        moved = true;
        // the working memory covers every turn up to its last one
        if (covered > windowStart && (!plan.memoryPolicy || covered <= maxShift)) {
          windowStart = covered;
          continue;
        }
        const found = windowSearch(windowStart, last, Math.floor(working / 2), (compact) => attempt(windowStart, compact));
        if (found > compactBefore) {
          compactBefore = found;
          continue;
        }
      }
      return { fit, windowStart, compactBefore };
    } catch (error) {
      if ((error as AgentError).code !== "context_budget_exceeded") throw error;
      if (plan.shiftable && windowStart < Math.min(last, plan.memoryPolicy ? maxShift : last)) windowStart += 1;
      else if (toolBudget > MIN_TOOL_OUTPUT) toolBudget = Math.floor(toolBudget / 2);
      else throw error;
    }
  }
}

function workingContext(fit: Fit, local: boolean): number {
  const window = fit.report.contextSize;
  return Math.min(window, local ? window : CLOUD_WORKING_CONTEXT);
}

/**
 * The first turn to show whole, searched by bisection over the window's 32-turn chunk boundaries:
 * the earliest that brings the prompt within `target`, always keeping the last 4 turns whole.
 * Without one that fits, the most compact; 0 when the window is too short to compact.
 */
export function windowSearch(windowStart: number, last: number, target: number, fitWith: (compactBefore: number) => Fit): number {
  const latest = last - KEPT_WHOLE + 1;
  if (latest <= windowStart) return 0;
  const bounds: number[] = [];
  for (let b = windowStart + SEARCH_CHUNK; b < latest; b += SEARCH_CHUNK) bounds.push(b);
  bounds.push(latest);
  const fits = (b: number) => {
    try {
      return fitWith(b).report.promptTokens <= target;
    } catch (error) {
      if ((error as AgentError).code === "context_budget_exceeded") return false;
      throw error;
    }
  };
  let lo = 0;
  let hi = bounds.length - 1;
  if (!fits(bounds[hi])) return bounds[hi];
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (fits(bounds[mid])) hi = mid;
    else lo = mid + 1;
  }
  return bounds[lo];
}

// What the step's tools must leave room for: the system messages and the newest user request.
function fixedTokens(run: RunSnapshot): number {
  const messages = (Array.isArray(run.request?.messages) ? run.request.messages : []) as BudgetMessage[];
  let lastUser = -1;
  messages.forEach((m, k) => {
    if (m?.role === "user") lastUser = k;
  });
  const kept = messages.filter((m, k) => m?.role === "system" || (lastUser >= 0 && k >= lastUser));
  return kept.length ? estimateTokens(kept) : 0;
}

// The one tool a plan, question or LEX step must call.
function forcedTool(phase: WorkPhase): string | null {
  if (phase.kind === "plan_sync") return phase.planToolId;
  if (phase.kind === "question_gate") return phase.questionToolId;
  if (isLexPhase(phase)) return phase.toolId ?? null;
  return null;
}

// A LEX step whose one tool leaves no room in the context says so in its own words.
function fitLexStep<T>(phase: WorkPhase, fit: () => T): T {
  try {
    return fit();
  } catch (error) {
    if (isLexPhase(phase) && (error as AgentError).code === "context_budget_exceeded") throw lexUnfit(phase);
    throw error;
  }
}

function outputLimit(settings: Settings, phase: WorkPhase, control: boolean): number | undefined {
  const max = typeof settings.max_tokens === "number" && settings.max_tokens > 0 ? settings.max_tokens : undefined;
  if (control) return Math.min(max ?? CONTROL_OUTPUT_TOKENS, CONTROL_OUTPUT_TOKENS);
  return phase.kind === "plan_sync" ? Math.min(max ?? 8192, 8192) : max;
}

function calibrationSamples(run: RunSnapshot): number {
  const samples = (run.contextCalibration as { samples?: unknown } | undefined)?.samples;
  return typeof samples === "number" ? samples : Array.isArray(samples) ? samples.length : 0;
}

function bearerOf(headers: Record<string, string>): string | undefined {
  const value = Object.entries(headers ?? {}).find(([name]) => name.toLowerCase() === "authorization")?.[1];
  return value?.startsWith("Bearer ") ? value.slice(7) : undefined;
}

function frozenRegistry(tools: KernelTool[]): ToolRegistry {
  const registry = new ToolRegistry();
  registry.registerFrozen(
    tools.map((t) => ({
      serverId: "kernel",
      mcpName: t.name,
      sourceIdentity: JSON.stringify(["kernel", t.id]),
      safeName: t.id,
      description: t.description,
      inputSchema: t.parameters,
      annotations: null,
      pinned: false,
    })),
  );
  return registry;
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

// The first event must come within the first-response time, every later one within the idle time,
// counted from when the next event is asked for; the first not before the attempt is admitted
// (`admittedAt`: none while its carried request waits for admission). One timer watches the whole
// answer, moved on as events come, rather than one set and cleared for each of an answer's many events.
async function* timed<T>(source: AsyncIterable<T>, firstMs: number, idleMs: number, controller: AbortController, admittedAt: () => number | null): AsyncGenerator<T> {
  const iterator = source[Symbol.asyncIterator]();
  let first = true;
  let waiting = false;
  let deadline = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expiry = new WaitStop();
  const watch = (ms: number) => (timer = setTimeout(check, ms));
  function check() {
    const from = first ? admittedAt() : undefined;
    if (from === null) return void watch(firstMs);
    const left = waiting ? Math.max(deadline, from === undefined ? 0 : from + firstMs) - performance.now() : idleMs;
    if (left > 0) return void watch(left);
    const error = new AgentError("inference_timeout", first ? FIRST_RESPONSE_TIMEOUT : IDLE_TIMEOUT);
    controller.abort(error);
    expiry.stop(error);
  }
  try {
    for (;;) {
      const next = iterator.next();
      deadline = performance.now() + (first ? firstMs : idleMs);
      waiting = true;
      timer ??= watch(first ? firstMs : idleMs);
      let result: IteratorResult<T>;
      try {
        result = await expiry.wait(next);
      } finally {
        waiting = false;
      }
      if (result.done) return;
      first = false;
      yield result.value;
    }
  } finally {
    clearTimeout(timer);
    // a reader that stops early lets the source close its answer's body
    void Promise.resolve(iterator.return?.()).catch(() => undefined);
  }
}

export function sleep(ms: number, signal: AbortSignal): Promise<void> {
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
