// The engine's own loop: offer tools, run the calls through the chat's executor, feed results back.
import { abortError, AgentError } from "./agentError";
import { execSegment, shownInput, toolTarget, usageSegment, type ActivityLine } from "./activityText";
import { fitMessages, localContextWindow, type BudgetMessage, type BudgetReport } from "./contextBudget";
import type { AgentModelPort, CallTool, ModelTurnSettings } from "./modelPort";
import { TagSafeWriter } from "./tagSafeWriter";
import { checkToolCalls, type CallCheck } from "./toolCalls";
import { answerToolsLoad } from "./lazyTools";
import { isBuiltInServer, TOOLS_LOAD, type ProviderToolsReport, type ToolEntry, type ToolRegistry } from "./toolRegistry";

export interface OwnLoopRequest extends ModelTurnSettings {
  messages: BudgetMessage[];
  toolRegistry?: ToolRegistry;
  maxToolRounds?: number;
  toolBudgetTokens?: number;
  onToolBudget?: (report: ProviderToolsReport) => void;
  lazyTools?: Set<string>;
  callTool: CallTool;
  chatId?: string;
  onContextBudget?: (report: BudgetReport & { step: number }) => void;
}

export const FINAL_STEP_NOTE =
  "Лимит шагов этого ответа исчерпан, инструменты больше недоступны. Ответь пользователю сейчас: что уже сделано (с путями к файлам), что осталось и что для этого нужно.";
export const NUDGE =
  "[Velquin] Ты остановился, не сделав задачу: не спрашивай и не перечисляй шаги словами — пользователь уже попросил, разрешение есть. Вызови нужный инструмент сейчас. Спроси, только если без ответа пользователя работа невозможна.";
const REPEATED_FAILURE =
  "[Velquin] Этот вызов с теми же аргументами уже падал. Не повторяй его: измени аргументы, выбери другой инструмент или честно скажи пользователю, что мешает.";
const STOPPED_WITHOUT_SUMMARY = "_Модель остановилась, не написав итог. Шаги выше — всё, что она успела сделать._";
export const RESULT_LIMIT = 20000;

const LOCAL_PROVIDERS = new Set(["quorvanta", "lmstudio", "ollama"]);

const PERMISSION_PHRASES = [
  /давайте я/i, /давай я/i, /хотите,? чтобы я/i, /хочу ли я/i, /попробовать снова/i, /\[да\/нет\]/i, /если это так, давайте/i,
  /могу (это )?(сделать|открыть|добавить|запустить|исправить|повторить)/i, /продолжить\?/i, /начинать\?/i, /приступить\?/i,
  /если вы укажете/i, /могу предложить/i, /я смогу помочь дальше/i,
];

// An answer that asks for leave or only names the next action, instead of doing it.
export function stalledAnswer(text: string, offered: string[]): boolean {
  const tail = text.slice(-600);
  if (PERMISSION_PHRASES.some((p) => p.test(tail))) return true;
  if (text.lastIndexOf("<think>") > text.lastIndexOf("</think>")) return true;
  return text.split("\n").some((line) => {
    const l = line.trim();
    return offered.some((name) => l === name || l.startsWith(name + "(") || l.startsWith(name + "{"));
  });
}

const SIGNATURE_DROPPED = new Set(["text", "content", "contents", "value", "message", "body", "code", "query", "prompt"]);

export function stepSignature(name: string, args: Record<string, unknown>): string {
  const kept: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (!SIGNATURE_DROPPED.has(k)) kept[k] = v;
  return name + ":" + JSON.stringify(kept);
}

// The smallest run of steps that repeated four times in a row, if any.
export function repeatedCycle(signatures: string[]): string[] | null {
  for (let n = 1; n <= 6; n += 1) {
    if (signatures.length < n * 4) break;
    const tail = signatures.slice(-n * 4);
    const unit = tail.slice(0, n);
    if (tail.every((s, i) => s === unit[i % n])) return unit;
  }
  return null;
}

export function cycleNote(unit: string[]): string {
  const names = unit.map((s) => s.slice(0, s.indexOf(":")));
  return (
    "[Velquin] Ты уже четвёртый раз подряд повторяешь одни и те же шаги: " +
    names.join(" → ") +
    ". Если повторение нужно по задаче (например, добавить несколько записей) — продолжай. Если нет — ты ходишь по кругу: пойми, чего не хватает (другой инструмент, другой элемент, перезагрузка страницы через show_page с reload), или напиши пользователю итог и что не получается."
  );
}

export function resultText(result: unknown): { text: string; isError: boolean } {
  if (typeof result === "string") return { text: result, isError: false };
  const r = (typeof result === "object" && result !== null ? result : {}) as Record<string, unknown>;
  const isError = r.isError === true;
  const content = Array.isArray(r.content) ? r.content : [];
  const text = content
    .map((c) => (typeof c === "object" && c !== null && (c as Record<string, unknown>).type === "text" ? String((c as Record<string, unknown>).text ?? "") : JSON.stringify(c)))
    .join("\n");
  return { text: isError ? "ERROR: " + text : text, isError };
}

export function cutResult(text: string): string {
  if (text.length <= RESULT_LIMIT) return text;
  return text.slice(0, RESULT_LIMIT) + "\n…(результат обрезан: показаны первые " + RESULT_LIMIT + " символов)";
}

interface GatheredCall {
  id?: string;
  name: string;
  args: string;
}

interface CallCounts {
  executions: number;
  failures: number;
}

export async function* ownLoop(request: OwnLoopRequest, port: AgentModelPort, signal: AbortSignal): AsyncGenerator<string> {
  const registry = request.toolRegistry;
  const toolsOn = !!registry && registry.size() > 0 && request.supportsTools !== false;
  const steps = toolsOn ? request.maxToolRounds ?? 24 : 1;
  const prepared = await port.prepareModelTurn(request);
  const provider = request.provider ?? "quorvanta";
  const local = LOCAL_PROVIDERS.has(provider);
  const working: BudgetMessage[] = JSON.parse(JSON.stringify(request.messages));
  const counts = new Map<string, CallCounts>();
  let signatures: string[] = [];
  let refused = 0;
  let cycles = 0;
  let nudged = false;
  let callCounter = 0;
  let previousCtx: number | undefined;

  for (let step = 1; step <= steps; step += 1) {
    if (signal.aborted) throw abortError();
    const final = toolsOn && (step === steps || refused >= 2);
    const offered = toolsOn && !final ? (registry as ToolRegistry).providerTools(request.toolBudgetTokens ?? 0, request.onToolBudget, request.lazyTools) : [];
    const offeredNames = offered.map((t) => t.function.name);
    const fit = fitMessages({
      messages: working,
      tools: offered,
      contextSize: prepared.contextSize,
      maxTokens: prepared.maxTokens,
      finalNote: final ? FINAL_STEP_NOTE : undefined,
      singleSystem: provider === "ollama",
      tokenizer: local ? "local" : "cloud",
    });
    request.onContextBudget?.({ ...fit.report, step });
    const numCtx = local ? localContextWindow(prepared.contextSize, fit.report.promptTokens, fit.report.safetyTokens, fit.report.outputTokens, previousCtx) : undefined;
    previousCtx = numCtx ?? previousCtx;

    const writer = new TagSafeWriter();
    let text = "";
    let reasoning = "";
    let thinking = false;
    let finish = "";
    const calls: GatheredCall[] = [];
    for await (const event of port.streamStep({ settings: request, messages: fit.messages, tools: offered, maxTokens: fit.report.outputTokens, numCtx }, signal)) {
      if (event.type === "reasoning") {
        if (!thinking) yield "<think>";
        thinking = true;
        reasoning += event.text;
        yield writer.write(event.text);
      } else if (event.type === "text") {
        if (thinking) {
          yield writer.end() + "</think>";
          thinking = false;
        }
        text += event.text;
        yield writer.write(event.text);
      } else if (event.type === "toolCall") {
        const call = (calls[event.index] ??= { name: "", args: "" });
        if (event.id) call.id = event.id;
        if (event.name) call.name += event.name;
        if (event.arguments) call.args += event.arguments;
      } else if (event.type === "usage") {
        yield usageSegment({ inputTokens: event.inputTokens, outputTokens: event.outputTokens, totalMs: event.totalMs, promptChars: event.promptChars ?? 0 });
      } else if (event.type === "finish") {
        finish = event.reason;
      }
    }
    yield writer.end() + (thinking ? "</think>" : "");
    const gathered = calls.filter(Boolean);
    // a cut stream is no answer, and its calls are not run
    if (finish === "") throw new AgentError("incomplete_stream", "Поток оборвался до подтверждения завершения. Инструменты этого шага не выполнены.");
    if (!["stop", "tool_calls", "length"].includes(finish)) throw new AgentError("provider_error", "Провайдер не подтвердил успешное завершение ответа.");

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
      if (!nudged && offered.length > 0 && !final && stalledAnswer(text, offeredNames)) {
        nudged = true;
        working.push({ role: "assistant", content: text }, { role: "user", content: NUDGE });
        step -= 1;
        yield "\n\n";
        continue;
      }
      return;
    }

    const checks = checkToolCalls(
      gathered.map((c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: c.args } })),
      { registry: registry as ToolRegistry, offered: new Set(offeredNames), lazy: request.lazyTools !== undefined },
    );
    const ids = gathered.map((c) => c.id ?? "call_" + (callCounter += 1));
    working.push({
      role: "assistant",
      content: text,
      tool_calls: gathered.map((c, i) => ({ id: ids[i], type: "function", function: { name: c.name, arguments: c.args } })),
    });
    if (text !== "") yield "\n\n";

    for (let i = 0; i < checks.length; i += 1) {
      if (signal.aborted) return;
      const check = checks[i];
      const name = gathered[i].name;
      const output = yield* runCall(check, name, ids[i]);
      working.push({ role: "tool", tool_call_id: ids[i], name, content: output });
    }
  }
  throw new AgentError("budget_exhausted", "Лимит шагов исчерпан до завершения ответа.");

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
    if (entry.mcpName === TOOLS_LOAD && isBuiltInServer(entry.serverId)) {
      if (!request.lazyTools) {
        yield execSegment({ ...line, status: "completed" }) + "\n";
        return "ERROR: загрузка инструментов недоступна для этой модели.";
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
