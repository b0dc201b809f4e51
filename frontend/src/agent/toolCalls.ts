import { isBoundedPlainJson } from "./boundedJson";
import { isBuiltInServer, TOOLS_LOAD } from "./toolEntry";
import type { ToolEntry, ToolRegistry } from "./toolRegistry";
import { admitSchema, firstArgumentProblem } from "./toolSchemas";

export interface ModelToolCall {
  id?: unknown;
  type?: unknown;
  function?: { name?: unknown; arguments?: unknown };
}

export interface CheckedCall {
  id: string | undefined;
  entry: ToolEntry;
  arguments: Record<string, unknown>;
}

export type CallCheck =
  | { kind: "ok"; call: CheckedCall }
  | { kind: "deferred"; entry: ToolEntry; id: string | undefined }
  | { kind: "error"; code: string; message: string; name: string; repair?: { pointer: string; keyword: string; detail: string } };

export interface CallContext {
  registry: ToolRegistry;
  offered: ReadonlySet<string>;
  lazy: boolean;
}

const protocolError = (code: string, message: string, name: string): CallCheck => ({ kind: "error", code, message, name });

export function parseArguments(raw: unknown): { ok: true; value: Record<string, unknown> } | { ok: false; malformed: boolean } {
  let value: unknown = raw;
  if (raw === undefined || raw === null || raw === "") value = {};
  else if (typeof raw === "string") {
    try {
      value = JSON.parse(raw);
    } catch {
      return { ok: false, malformed: true };
    }
  }
  if (typeof value !== "object" || value === null || Array.isArray(value) || !isBoundedPlainJson(value)) {
    return { ok: false, malformed: false };
  }
  return { ok: true, value: value as Record<string, unknown> };
}

// Checks one answer's calls in order; the caller decides whether a failure ends the step.
export function checkToolCalls(calls: ModelToolCall[], context: CallContext): CallCheck[] {
  const ids = new Set<string>();
  return calls.map((call) => checkOne(call, context, ids));
}

function checkOne(call: ModelToolCall, context: CallContext, ids: Set<string>): CallCheck {
  const name = typeof call.function?.name === "string" ? call.function.name : "";
  if (call.type !== undefined && call.type !== "function") {
    return protocolError("tool_protocol_error", "Неизвестный тип вызова инструмента.", name);
  }
  const entry = context.registry.get(name);
  // a model that loads no tools is not offered the loader, but one that calls it anyway is told why
  const refusedLoad = !!entry && !context.lazy && entry.mcpName === TOOLS_LOAD && isBuiltInServer(entry.serverId);
  if ((!context.offered.has(name) && !refusedLoad) || !entry) {
    if (entry && context.lazy) return { kind: "deferred", entry, id: typeof call.id === "string" ? call.id : undefined };
    return protocolError("tool_not_declared", "Модель вызвала инструмент, недоступный в этом шаге.", name);
  }
  if (call.id !== undefined) {
    if (typeof call.id !== "string" || call.id === "" || ids.has(call.id)) {
      return protocolError("tool_protocol_error", "Отсутствует или повторяется идентификатор tool-call.", name);
    }
    ids.add(call.id);
  }
  const parsed = parseArguments(call.function?.arguments);
  if (!parsed.ok) {
    return parsed.malformed
      ? protocolError("tool_arguments_malformed", "Аргументы инструмента не являются корректным JSON.", name)
      : protocolError("tool_arguments_malformed", "Аргументы инструмента должны быть JSON-объектом.", name);
  }
  if (!admitSchema(entry.inputSchema).ok) {
    return protocolError("tool_schema_error", "Невозможно проверить схему инструмента " + name + ". Вызов запрещён.", name);
  }
  let problem;
  try {
    problem = firstArgumentProblem(entry.inputSchema, parsed.value);
  } catch {
    return protocolError("tool_schema_error", "Невозможно проверить схему инструмента " + name + ". Вызов запрещён.", name);
  }
  if (problem) {
    return {
      kind: "error",
      code: "tool_arguments_invalid",
      message: "Неверные аргументы " + name + ": " + problem.pointer + " не соответствует объявленной схеме.",
      name,
      repair: { pointer: problem.pointer, keyword: problem.keyword, detail: problem.message },
    };
  }
  return { kind: "ok", call: { id: typeof call.id === "string" ? call.id : undefined, entry, arguments: parsed.value } };
}
