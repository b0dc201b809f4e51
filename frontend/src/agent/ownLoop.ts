// The engine's own loop: offer tools, run the calls through the chat's executor, feed results back.
import { abortError, AgentError, isAbortError } from "./agentError";
import { execSegment, shownInput, toolTarget, usageSegment, type ActivityLine } from "../model/activityText";
import { fitMessages, localContextWindow, type BudgetMessage, type FitResult } from "./contextBudget";
import { answerToolsLoad } from "./lazyTools";
import {
  CHECKPOINT_FINAL_NOTE, CHECKPOINT_PROVIDERS, CHECKPOINT_TOOL, CheckpointStore, CUT_CALLS_NOTE, CUT_REASONING_NOTE, CUT_TEXT_NOTE,
  EXTRA_STEPS, MAX_CONTINUATIONS, READ_CHECKPOINT,
} from "./memoryCheckpoints";
import type { AgentModelPort, CallTool, ModelTurnSettings } from "./modelPort";
import {
  cutResult, cycleNote, NUDGE, repairFor, repeatedCycle, resultText, selfCheckPrompt, stalledAnswer, stepSignature,
  verificationWarning, type ProviderFailure, type ToolOutput,
} from "./ownLoopRules";
import { TagSafeWriter } from "../model/tagSafeWriter";
import { checkToolCalls, parseArguments, type CallCheck } from "./toolCalls";
import { isBuiltInServer, TOOLS_LOAD, type ProviderTool, type ProviderToolsReport, type ToolEntry, type ToolRegistry } from "./toolRegistry";
import { modelIdWithoutProvider } from "./prompts";
import { OLLAMA_RESTART_NOTE, OLLAMA_RESTARTS } from "../model/ollama";
import { modelProfile, toolsSupported } from "../model/profiles";
import type { TurnReports } from "./turnReports";
import { reasoningProfile } from "../model/reasoningFields";

export { NUDGE, repeatedCycle } from "./ownLoopRules";

export interface OwnLoopRequest extends ModelTurnSettings, TurnReports {
  messages: BudgetMessage[];
  toolRegistry?: ToolRegistry;
  maxToolRounds?: number;
  toolBudgetTokens?: number;
  onToolBudget?: (report: ProviderToolsReport) => void;
  lazyTools?: Set<string>;
  callTool: CallTool;
  chatId?: string;
  /** Check the work once before the final answer; by default for GigaChat. */
  selfCheck?: boolean;
  /** false keeps memory checkpoints off for a cloud model. */
  cloudContinuation?: boolean;
  imageTokenReserve?: number;
  /** How the model takes its earlier reasoning back ("none" when it keeps no history). */
  modelHistory?: string;
}

export const FINAL_STEP_NOTE =
  "Лимит шагов этого ответа исчерпан, инструменты больше недоступны. Ответь пользователю сейчас: что уже сделано (с путями к файлам), что осталось и что для этого нужно.";
const REPEATED_FAILURE =
  "[Velquin] Этот вызов с теми же аргументами уже падал. Не повторяй его: измени аргументы, выбери другой инструмент или честно скажи пользователю, что мешает.";
const STOPPED_WITHOUT_SUMMARY = "_Модель остановилась, не написав итог. Шаги выше — всё, что она успела сделать._";

const LOCAL_PROVIDERS = new Set(["quorvanta", "lmstudio", "ollama"]);

interface GatheredCall {
  id?: string;
  name: string;
  args: string;
}

interface CallCounts {
  executions: number;
  failures: number;
}

interface StepAnswer {
  text: string;
  reasoning: string;
  finish: string;
  calls: GatheredCall[];
}

const hasImages = (messages: BudgetMessage[]) =>
  messages.some((m) => (Array.isArray(m.images) && m.images.length > 0) || (Array.isArray(m.content) && m.content.some((p) => p?.type === "image_url")));

function refuseUnfit(request: OwnLoopRequest, provider: string): void {
  if (!modelProfile(request.model, provider, request.modelMode).agent) {
    throw new AgentError("non_chat_model", "Выберите текстовую модель: генераторы медиа не запускают агентный цикл.");
  }
  if (hasImages(request.messages) && (request.supportsVision !== true || provider === "codex")) {
    throw new AgentError("vision_unavailable", "Этот путь модели не подтверждает поддержку изображений. Выберите VLM или описание.");
  }
}

export async function* ownLoop(request: OwnLoopRequest, port: AgentModelPort, signal: AbortSignal): AsyncGenerator<string> {
  const provider = request.provider ?? "quorvanta";
  refuseUnfit(request, provider);
  const registry = request.toolRegistry;
  const toolsOn = !!registry && registry.size() > 0 && toolsSupported(provider, request.supportsTools, request.modelParameters);
  const ollama = provider === "ollama";
  const local = LOCAL_PROVIDERS.has(provider);
  const history = request.modelHistory ?? modelProfile(modelIdWithoutProvider(request.model), provider, request.modelMode).history;
  const keepsHistory = history !== "none";
  const selfCheck = request.selfCheck ?? provider === "gigachat";
  const store = toolsOn && CHECKPOINT_PROVIDERS.has(provider) && !keepsHistory && request.cloudContinuation !== false ? new CheckpointStore() : null;
  if (store && registry?.get(READ_CHECKPOINT)) {
    throw new AgentError("tool_protocol_error", "Имя внутреннего инструмента памяти занято плагином.");
  }
  const rounds = toolsOn ? request.maxToolRounds ?? 24 : 1;
  const steps = rounds + (store ? EXTRA_STEPS : 0);
  const prepared = await port.prepareModelTurn(request);
  const tokenizer = local ? "local" : "cloud";
  const alwaysReasons = reasoningProfile(modelIdWithoutProvider(request.model)).alwaysReasons;
  // the sampling parameters a cloud model gets are the model client's; only local servers take ours
  const settings: ModelTurnSettings = { ...request, temperature: local ? request.temperature : undefined };
  let working: BudgetMessage[] = JSON.parse(JSON.stringify(request.messages));
  const counts = new Map<string, CallCounts>();
  const outputs: ToolOutput[] = [];
  let signatures: string[] = [];
  let refused = 0;
  let cycles = 0;
  let nudged = false;
  let selfChecked = false;
  let changed = false;
  let callCounter = 0;
  let previousCtx: number | undefined;
  let toolsRefused = false;
  let omitReasoning = false;
  let outputCap: number | undefined;
  let badRequests = 0;
  let compactionUsed = false;
  let forceCompaction = false;
  let ollamaRetries = 0;
  // the note of a retried step, for that request only
  let retryNote: string | null = null;

  for (let step = 1; step <= steps; step += 1) {
    if (signal.aborted) throw abortError();
    const final = toolsOn && (step >= rounds || refused >= 2);
    const offered: ProviderTool[] = toolsOn && !final && !toolsRefused ? (registry as ToolRegistry).providerTools(request.toolBudgetTokens ?? 0, request.onToolBudget, request.lazyTools) : [];
    if (store && !toolsRefused) offered.push(CHECKPOINT_TOOL);
    const offeredNames = offered.map((t) => t.function.name);
    const fit = fitStep(offered, final);
    request.onContextBudget?.({ ...fit.report, step });
    const numCtx = local ? localContextWindow(prepared.contextSize, fit.report.promptTokens, fit.report.safetyTokens, fit.report.outputTokens, previousCtx) : undefined;
    previousCtx = numCtx ?? previousCtx;

    let answer: StepAnswer;
    try {
      answer = yield* streamAnswer(fit, offered, numCtx);
      retryNote = null;
    } catch (error) {
      if (signal.aborted || isAbortError(error)) throw error;
      if (!repair(error as ProviderFailure, offered.length > 0)) throw error;
      step -= 1;
      continue;
    }
    const { text, reasoning, finish } = answer;
    const gathered = answer.calls.filter(Boolean);
    // a cut stream is no answer, and its calls are not run
    if (finish === "") throw new AgentError("incomplete_stream", "Поток оборвался до подтверждения завершения. Инструменты этого шага не выполнены.");
    if (!["stop", "tool_calls", "length"].includes(finish)) throw new AgentError("provider_error", "Провайдер не подтвердил успешное завершение ответа.");

    if (finish === "length" && store) {
      continueCutAnswer(answer, gathered.length > 0);
      if (text !== "") yield "\n\n";
      step -= 1;
      continue;
    }
    if (store) store.controlNote = null;

    if (gathered.length === 0) {
      if (finish === "length" && text.trim() === "" && reasoning !== "") {
        throw new AgentError(
          "reasoning_limit",
          "Модель потратила весь лимит ответа (" + fit.report.outputTokens.toLocaleString("ru-RU") + " токенов) на размышление и не успела ответить. Повторите с большим лимитом или уменьшите усилие рассуждения.",
        );
      }
      if (toolsOn && step > 1 && finish === "stop" && text.trim() === "") {
        yield "\n\n" + STOPPED_WITHOUT_SUMMARY;
        return;
      }
      const toolsOffered = offeredNames.some((n) => n !== READ_CHECKPOINT);
      if (!nudged && toolsOffered && !final && stalledAnswer(text, offeredNames)) {
        nudged = true;
        working.push({ role: "assistant", content: text }, { role: "user", content: NUDGE });
        step -= 1;
        yield "\n\n";
        continue;
      }
      if (!selfChecked && selfCheck && toolsOffered && changed && !final) {
        selfChecked = true;
        working.push({ role: "assistant", content: text }, { role: "user", content: selfCheckPrompt(outputs.at(-1)) });
        step -= 1;
        yield "\n\n";
        continue;
      }
      yield verificationWarning(text, outputs);
      return;
    }

    const ids = gathered.map((c) => c.id ?? "call_" + (callCounter += 1));
    const checks = checkToolCalls(
      gathered.map((c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: c.args } })),
      { registry: registry as ToolRegistry, offered: new Set(offeredNames), lazy: request.lazyTools !== undefined },
    );
    working.push({
      role: "assistant",
      content: text,
      tool_calls: gathered.map((c, i) => ({ id: ids[i], type: "function", function: { name: c.name, arguments: c.args } })),
      ...(history === "reasoning_content" && reasoning !== "" ? { reasoning_content: reasoning } : {}),
    });
    if (text !== "") yield "\n\n";

    for (let i = 0; i < checks.length; i += 1) {
      if (signal.aborted) return;
      const name = gathered[i].name;
      const output = store && name === READ_CHECKPOINT && offeredNames.includes(READ_CHECKPOINT) ? readCheckpoint(gathered[i].args) : yield* runCall(checks[i], name, ids[i]);
      working.push({ role: "tool", tool_call_id: ids[i], name, content: output });
    }
  }
  throw new AgentError("budget_exhausted", "Лимит шагов исчерпан до завершения ответа.");

  function fitWith(messages: BudgetMessage[], offered: ProviderTool[], final: boolean): FitResult {
    const plain = final ? FINAL_STEP_NOTE : undefined;
    return fitMessages({
      messages: retryNote ? [...messages, { role: "system", content: retryNote }] : messages,
      tools: offered,
      contextSize: prepared.contextSize,
      maxTokens: outputCap ?? prepared.maxTokens,
      imageTokenReserve: request.imageTokenReserve,
      finalNote: store ? store.notes(final ? CHECKPOINT_FINAL_NOTE : undefined) : plain,
      singleSystem: ollama,
      autoOutput: provider === "quorvanta" && request.contextMode === "auto",
      tokenizer,
    });
  }

  // With checkpoints, a crowded or refused context gives way to compact records first.
  function fitStep(offered: ProviderTool[], final: boolean): FitResult {
    if (!store) return fitWith(working, offered, final);
    let forced = forceCompaction;
    forceCompaction = false;
    let fit: FitResult | null = null;
    try {
      fit = fitWith(working, offered, final);
    } catch (error) {
      if ((error as AgentError).code !== "context_budget_exceeded") throw error;
      forced = true;
    }
    if (fit && !forced && !CheckpointStore.crowded(fit.report.promptTokens, fit.report.contextSize)) return fit;
    const fits = (messages: BudgetMessage[]) => {
      try {
        const f = fitWith(messages, offered, final);
        return !CheckpointStore.crowded(f.report.promptTokens, f.report.contextSize);
      } catch {
        return false;
      }
    };
    working = store.compact(working, fits, forced, tokenizer, request.onAgentStatus);
    return fitWith(working, offered, final);
  }

  async function* streamAnswer(fit: FitResult, offered: ProviderTool[], numCtx: number | undefined): AsyncGenerator<string, StepAnswer> {
    const writer = new TagSafeWriter();
    const answer: StepAnswer = { text: "", reasoning: "", finish: "", calls: [] };
    let thinking = false;
    const stepRequest = { settings, messages: fit.messages, tools: offered, maxTokens: fit.report.outputTokens, numCtx, ...(omitReasoning ? { omitReasoning } : {}) };
    for await (const event of port.streamStep(stepRequest, signal)) {
      if (event.type === "reasoning") {
        if (!thinking) yield "<think>";
        thinking = true;
        answer.reasoning += event.text;
        yield writer.write(event.text);
      } else if (event.type === "text") {
        if (thinking) {
          yield writer.end() + "</think>";
          thinking = false;
        }
        answer.text += event.text;
        request.onAssistantDelta?.(event.text);
        yield writer.write(event.text);
      } else if (event.type === "toolCall") {
        const call = (answer.calls[event.index] ??= { name: "", args: "" });
        if (event.id) call.id = event.id;
        if (event.name) call.name += event.name;
        if (event.arguments) call.args += event.arguments;
      } else if (event.type === "usage") {
        request.onUsage?.({ inputTokens: event.inputTokens, outputTokens: event.outputTokens, totalMs: event.totalMs, promptChars: event.promptChars ?? 0 });
        yield usageSegment({ inputTokens: event.inputTokens, outputTokens: event.outputTokens, totalMs: event.totalMs, promptChars: event.promptChars ?? 0 });
      } else if (event.type === "finish") {
        answer.finish = event.reason;
      }
    }
    yield writer.end() + (thinking ? "</think>" : "");
    return answer;
  }

  // A refusal that a changed request answers: change it and let the step run again.
  function repair(error: ProviderFailure, toolsOffered: boolean): boolean {
    if (ollama) {
      if (ollamaRetries >= OLLAMA_RESTARTS || (error as { restartRound?: unknown }).restartRound !== true) return false;
      ollamaRetries += 1;
      settings.temperature = Math.min(settings.temperature ?? 0.7, 0.2);
      retryNote = OLLAMA_RESTART_NOTE;
      return true;
    }
    const effortSet = typeof request.reasoningEffort === "string" && request.reasoningEffort !== "auto";
    const fix = repairFor(error, {
      toolsOffered,
      checkpoints: store !== null,
      compactionForced: compactionUsed,
      badRequests,
      reasoningSent: !omitReasoning && (effortSet || error.adjustment?.kind === "omit_reasoning"),
      alwaysReasons,
      keepsHistory,
      outputTokens: outputCap ?? (prepared.maxTokens || 0),
    });
    if (!fix) return false;
    if (fix.kind === "compact") {
      compactionUsed = true;
      forceCompaction = true;
      return true;
    }
    if (fix.kind === "tools_off") {
      if (store && store.size > 0) {
        throw new AgentError("checkpoint_unavailable", "Провайдер отключил инструменты после сжатия контекста. Продолжение остановлено, чтобы не отвечать без доступа к сохранённым результатам.");
      }
      toolsRefused = true;
    } else if (fix.kind === "drop_reasoning") {
      omitReasoning = true;
      request.onEffortRefused?.();
    } else {
      outputCap = fix.tokens;
    }
    if (error.status === 400) badRequests += 1;
    return true;
  }

  // A step cut at the output limit is continued: nothing of it runs, its visible text stays.
  function continueCutAnswer(answer: StepAnswer, withCalls: boolean): void {
    const checkpoints = store as CheckpointStore;
    if (checkpoints.continuations >= MAX_CONTINUATIONS) {
      throw new AgentError(
        "continuation_exhausted",
        "Модель не завершила ответ после трёх автоматических продолжений. Выполненные действия сохранены в чате; незавершённые вызовы не выполнялись. Измените модель или усилие рассуждения.",
      );
    }
    checkpoints.continuations += 1;
    request.onAgentStatus?.({ stage: "continuing", attempt: checkpoints.continuations });
    const reasoningOnly = !withCalls && answer.text.trim() === "";
    checkpoints.controlNote = withCalls ? CUT_CALLS_NOTE : reasoningOnly ? CUT_REASONING_NOTE : CUT_TEXT_NOTE;
    if (answer.text !== "") working.push({ role: "assistant", content: answer.text });
    if (reasoningOnly && settings.reasoningEffort === "auto" && !omitReasoning) {
      settings.reasoningEffort = /glm/i.test(request.model) ? "off" : "low";
    }
  }

  function readCheckpoint(raw: string): string {
    const parsed = parseArguments(raw);
    return (store as CheckpointStore).read(parsed.ok ? parsed.value : {});
  }

  async function* runCall(check: CallCheck, name: string, id: string): AsyncGenerator<string, string> {
    if (check.kind === "error") return "ERROR: " + check.message;
    if (check.kind === "deferred") {
      request.lazyTools?.delete(check.entry.safeName);
      request.lazyTools?.add(check.entry.safeName);
      return "Инструмент " + name + " ещё не был загружен — теперь загружен. Со следующего шага вызови его снова, сверив аргументы с его схемой.";
    }
    const { entry, arguments: args } = check.call;
    const key = name + ":" + JSON.stringify(args);
    const count = counts.get(key) ?? { executions: 0, failures: 0 };
    counts.set(key, count);
    if (count.failures >= 2) {
      refused += 1;
      return "ERROR: [Velquin] Не выполнено: " + name + " с этими аргументами уже дважды завершился ошибкой. Повторять его бессмысленно. Сделай по-другому или напиши пользователю, что не получается и почему.";
    }
    if (count.executions >= 3) {
      refused += 1;
      count.executions += 1;
      return "ERROR: [Velquin] Не выполнено: " + name + " с этими аргументами уже сделан " + (count.executions - 1) + " раза, результат выше и он не изменится. Переходи к следующему шагу задачи или напиши пользователю итог.";
    }
    count.executions += 1;
    const line: ActivityLine = {
      id: "tool:" + entry.serverId + ":" + entry.mcpName + ":" + id,
      kind: "tool",
      status: "inProgress",
      command: entry.mcpName,
      cwd: entry.serverId,
      target: toolTarget(args),
      input: shownInput(args),
    };
    let output: string;
    let failed = false;
    let change: unknown;
    const loader = entry.mcpName === TOOLS_LOAD && isBuiltInServer(entry.serverId);
    if (loader) {
      if (!request.lazyTools) {
        yield execSegment({ ...line, status: "completed" }) + "\n";
        return "Загрузка инструментов недоступна для этой модели.";
      }
      // answered here: loading only widens what the next steps offer, it runs nothing
      const reg = registry as ToolRegistry;
      output = answerToolsLoad(reg.list(), args, request.lazyTools, (id) => reg.describeStart(id)).text;
    } else {
      yield execSegment(line) + "\n";
      try {
        const result = await request.callTool(entry.serverId, entry.mcpName, args, { signal, chatId: request.chatId });
        const shaped = resultText(result);
        output = shaped.text;
        failed = shaped.isError;
        change = typeof result === "object" && result !== null ? (result as Record<string, unknown>).change : undefined;
      } catch (error) {
        if (signal.aborted) throw abortError();
        output = "ERROR: " + (error instanceof Error ? error.message : String(error));
        failed = true;
      }
    }
    const shown = output.length > 1200 ? output.slice(0, 1200) + " …" : output;
    yield execSegment({ ...line, status: failed ? "failed" : "completed", change: failed ? undefined : change, output: shown, truncated: output.length > 1200 || undefined }) + "\n";
    if (!failed && !loader && entry.annotations?.readOnlyHint !== true) changed = true;
    outputs.push({ name: entry.mcpName, text: output, failed });
    if (failed) {
      count.failures += 1;
      if (count.failures >= 2) output += "\n\n" + REPEATED_FAILURE;
    }
    signatures.push(stepSignature(name, args));
    const unit = repeatedCycle(signatures);
    if (unit) {
      output += "\n\n" + cycleNote(unit);
      signatures = [];
      cycles += 1;
      if (cycles >= 2) refused = 2;
    }
    return cutResult(output);
  }
}

export type { ToolEntry };
