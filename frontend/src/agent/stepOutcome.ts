// Turns one streamed model answer into the outcome a kernel model step completes with.
import { AgentError } from "./agentError";
import { checkToolCalls, type CallCheck } from "./toolCalls";
import type { ToolRegistry } from "./toolRegistry";

export type OutcomePart =
  | { type: "reasoning"; text: string }
  | { type: "text"; text: string }
  | { type: "toolCall"; call: { id: string; toolId: string; arguments: Record<string, unknown> } };

export type ContinueReason =
  | "tool_arguments_malformed"
  | "tool_arguments_invalid"
  | "tool_not_declared"
  | "tool_batch_invalid"
  | "output_limit"
  | "plan_sync_tool_discarded";

export type Continuation = "restart_actions" | "text" | "retry_arguments" | "retry_plan" | "retry_discovery";

export type StepOutcome =
  | { kind: "turn"; disposition: "answer" | "actions"; parts: OutcomePart[]; providerState?: unknown }
  | {
      kind: "turn";
      disposition: "continue";
      reason: ContinueReason;
      continuation: Continuation;
      parts: OutcomePart[];
      argumentRepair?: unknown;
      toolIds?: string[];
    };

export interface StepContext {
  registry: ToolRegistry;
  exposed: string[];
  production: boolean;
  recovery: boolean;
  phase: "work" | "control" | "plan_sync" | "question_gate" | "repair";
  planToolId?: string;
  // in a repair step, the tool whose arguments the answer's text is
  repairToolId?: string;
  repairCallId?: string;
  discoveryToolIds?: string[];
}

export type StreamEvent = { kind: "reasoning" | "text"; text: string } | { kind: "toolPreparation" } | { kind: "usage"; usage: unknown };

const MAX_CALLS = 16;
const MAX_CALL_ID = 128;
const MAX_CALL_NAME = 64;
const MAX_CALL_ARGS = 65536;
const MAX_ALL_ARGS = 262144;
const MAX_SEGMENTS = 18;

interface PendingCall {
  id: string;
  name: string;
  args: string;
}

const invalidStream = (message: string) => new AgentError("invalid_stream", message);
const limit = (message: string) => new AgentError("response_limit", message);

// Compatible (SSE) packets, already parsed from their data lines.
export class CompatibleStepStream {
  private segments: Array<{ type: "reasoning" | "text"; text: string }> = [];
  private calls: Array<PendingCall | undefined> = [];
  private finish: string | null = null;
  private textLength = 0;
  private reasoningLength = 0;
  private announced = false;
  private readonly maxText: number;

  constructor(private readonly context: StepContext) {
    this.maxText = context.production ? 131072 : 65536;
  }

  feed(packet: unknown): StreamEvent[] {
    if (typeof packet !== "object" || packet === null) throw invalidStream("Получен некорректный пакет потока.");
    const p = packet as Record<string, unknown>;
    const choices = p.choices;
    const usageOnly = (choices === undefined || (Array.isArray(choices) && choices.length === 0)) && p.usage !== undefined;
    if (this.finish !== null && !usageOnly) throw invalidStream("Получены данные после завершения ответа.");
    if (usageOnly) return [{ kind: "usage", usage: p.usage }];
    if (!Array.isArray(choices) || choices.length !== 1) throw invalidStream("Получен некорректный пакет потока.");
    const choice = choices[0] as Record<string, unknown>;
    if (typeof choice !== "object" || choice === null || (choice.index !== undefined && choice.index !== 0)) {
      throw invalidStream("Получен некорректный пакет потока.");
    }
    const events: StreamEvent[] = [];
    const delta = choice.delta;
    if (delta !== undefined && delta !== null) {
      if (typeof delta !== "object" || Array.isArray(delta)) throw invalidStream("Получен некорректный пакет потока.");
      events.push(...this.readDelta(delta as Record<string, unknown>));
    }
    if (typeof choice.finish_reason === "string") this.finish = choice.finish_reason;
    if (p.usage !== undefined && p.usage !== null) events.push({ kind: "usage", usage: p.usage });
    return events;
  }

  private readDelta(delta: Record<string, unknown>): StreamEvent[] {
    const events: StreamEvent[] = [];
    const reasoning = typeof delta.reasoning_content === "string" ? delta.reasoning_content : typeof delta.reasoning === "string" ? delta.reasoning : "";
    if (reasoning !== "") {
      this.reasoningLength += reasoning.length;
      if (this.reasoningLength > this.maxText) throw limit("Слишком большой текст ответа.");
      this.append("reasoning", reasoning);
      events.push({ kind: "reasoning", text: reasoning });
    }
    if (typeof delta.content === "string" && delta.content !== "") {
      this.textLength += delta.content.length;
      if (this.textLength > this.maxText) throw limit("Слишком большой текст ответа.");
      this.append("text", delta.content);
      if (this.context.phase !== "control" && this.context.phase !== "repair") events.push({ kind: "text", text: delta.content });
    }
    if (Array.isArray(delta.tool_calls)) {
      for (const raw of delta.tool_calls as Array<Record<string, unknown>>) {
        if (this.gatherCall(raw) && !this.announced) {
          this.announced = true;
          events.push({ kind: "toolPreparation" });
        }
      }
    }
    return events;
  }

  private append(type: "reasoning" | "text", text: string): void {
    const last = this.segments[this.segments.length - 1];
    if (last && last.type === type) last.text += text;
    else this.segments.push({ type, text });
  }

  private gatherCall(raw: Record<string, unknown>): boolean {
    const index = raw?.index;
    if (!Number.isInteger(index) || (index as number) < 0) throw invalidStream("Получен некорректный пакет потока.");
    if ((index as number) >= MAX_CALLS) throw invalidStream("Слишком много вызовов инструментов в одном ответе.");
    const call = (this.calls[index as number] ??= { id: "", name: "", args: "" });
    const fn = (raw.function ?? {}) as Record<string, unknown>;
    if (typeof raw.id === "string") call.id += call.id === raw.id ? "" : raw.id;
    if (typeof fn.name === "string") call.name += fn.name;
    if (typeof fn.arguments === "string") call.args += fn.arguments;
    if (call.id.length > MAX_CALL_ID || call.name.length > MAX_CALL_NAME || call.args.length > MAX_CALL_ARGS) {
      throw limit("Слишком большой вызов инструмента.");
    }
    if (this.calls.reduce((n, c) => n + (c?.args.length ?? 0), 0) > MAX_ALL_ARGS) throw limit("Слишком большой набор вызовов инструментов.");
    return call.name !== "" && call.id !== "";
  }

  finishReason(): string | null {
    return this.finish;
  }

  controlTextLength(): number {
    return this.textLength;
  }

  controlText(): string {
    return this.segments.filter((s) => s.type === "text").map((s) => s.text).join("");
  }

  private textParts(): OutcomePart[] {
    if (this.segments.length <= MAX_SEGMENTS) return this.segments.map((s) => ({ type: s.type, text: s.text }));
    const join = (type: "reasoning" | "text") => this.segments.filter((s) => s.type === type).map((s) => s.text).join("");
    const parts: OutcomePart[] = [];
    if (join("reasoning") !== "") parts.push({ type: "reasoning", text: join("reasoning") });
    if (join("text") !== "") parts.push({ type: "text", text: join("text") });
    return parts;
  }

  outcome(): StepOutcome {
    const parts = this.textParts();
    const begun = this.calls.length > 0;
    const repair = this.context.phase === "repair";
    const recover = this.context.production && this.context.recovery && this.context.phase !== "control";
    if (this.finish === "length" && recover) {
      return { kind: "turn", disposition: "continue", reason: "output_limit", continuation: begun || repair ? "restart_actions" : "text", parts };
    }
    if (repair) return this.repaired(begun, recover);
    if (!begun) return { kind: "turn", disposition: "answer", parts };
    if (this.context.phase === "control") {
      throw new AgentError("task_protocol_error", "Внутренняя проверка не может выполнять инструменты.");
    }
    for (let i = 0; i < this.calls.length; i += 1) {
      if (!this.calls[i]) throw new AgentError("tool_protocol_error", "Неполный набор вызовов инструментов.");
      if (this.calls[i]?.id === "") throw new AgentError("tool_protocol_error", "Неверный идентификатор вызова.");
    }
    return this.checked(this.calls as PendingCall[], parts, recover);
  }

  /** A step whose tool call broke off on the wire, in work that may recover: the kernel runs it again. */
  brokenCallOutcome(): StepOutcome | null {
    const { production, recovery, phase, exposed } = this.context;
    if (!production || !recovery || phase === "control" || exposed.length === 0) return null;
    return { kind: "turn", disposition: "continue", reason: "tool_arguments_malformed", continuation: "restart_actions", parts: this.textParts() };
  }

  // The answer of a repair step is the repaired call's arguments, and nothing else.
  private repaired(begun: boolean, recover: boolean): StepOutcome {
    const wrong = () => new AgentError("tool_protocol_error", "Режим исправления ожидает один JSON объект аргументов. Действия не выполнены.");
    if (begun) throw wrong();
    const text = this.controlText().trim();
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      throw wrong();
    }
    if (!value || typeof value !== "object" || Array.isArray(value)) throw wrong();
    const reasoning = this.segments.filter((s) => s.type === "reasoning").map((s) => s.text).join("");
    const parts: OutcomePart[] = reasoning ? [{ type: "reasoning", text: reasoning }] : [];
    const call = { id: this.context.repairCallId ?? "call_repair", name: this.context.repairToolId ?? "", args: text };
    return this.checked([call], parts, recover);
  }

  private checked(calls: PendingCall[], parts: OutcomePart[], recover: boolean): StepOutcome {
    const checks = checkToolCalls(
      calls.map((c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: c.args } })),
      { registry: this.context.registry, offered: new Set(this.context.exposed), lazy: false },
    );
    const failures = checks.filter((c): c is Extract<CallCheck, { kind: "error" }> => c.kind !== "ok") as Array<Extract<CallCheck, { kind: "error" }>>;
    if (failures.length === 0) {
      const toolCalls: OutcomePart[] = checks.map((c) => {
        const ok = c as Extract<CallCheck, { kind: "ok" }>;
        return { type: "toolCall", call: { id: ok.call.id as string, toolId: ok.call.entry.safeName, arguments: ok.call.arguments } };
      });
      if (this.context.phase === "plan_sync" && toolCalls.some((p) => p.type === "toolCall" && p.call.toolId !== this.context.planToolId)) {
        if (recover) return { kind: "turn", disposition: "continue", reason: "plan_sync_tool_discarded", continuation: "retry_plan", parts };
      }
      return { kind: "turn", disposition: "actions", parts: [...parts, ...toolCalls] };
    }
    if (!recover) {
      const first = failures[0];
      throw new AgentError(first.code, first.message);
    }
    return this.recoverable(failures, calls, parts);
  }

  private recoverable(failures: Array<Extract<CallCheck, { kind: "error" }>>, calls: PendingCall[], parts: OutcomePart[]): StepOutcome {
    const cont = (reason: ContinueReason, continuation: Continuation, extra: Record<string, unknown> = {}): StepOutcome => ({
      kind: "turn", disposition: "continue", reason, continuation, parts, ...extra,
    });
    if (failures.some((f) => f.code === "tool_arguments_malformed")) return cont("tool_arguments_malformed", "restart_actions");
    if (failures.every((f) => f.code === "tool_not_declared")) {
      // the run's tools the model named come first, so that the next step offers them
      const named = calls.map((c) => c.name).filter((name) => this.context.registry.get(name) !== undefined);
      return cont("tool_not_declared", "restart_actions", { toolIds: [...new Set([...named, ...this.context.exposed])].slice(0, 8) });
    }
    if (this.context.phase === "plan_sync" && calls.some((c) => c.name !== this.context.planToolId)) {
      return cont("plan_sync_tool_discarded", "retry_plan");
    }
    const invalid = failures.find((f) => f.code === "tool_arguments_invalid");
    if (invalid && failures.length === 1) {
      const continuation: Continuation =
        invalid.name === this.context.planToolId ? "retry_plan" : this.context.discoveryToolIds?.includes(invalid.name) ? "retry_discovery" : "retry_arguments";
      return cont("tool_arguments_invalid", continuation, { argumentRepair: { toolId: invalid.name, ...invalid.repair } });
    }
    return cont("tool_batch_invalid", "restart_actions");
  }
}

const DISCARDED_REASONS = new Set(["tool_batch_invalid", "tool_arguments_malformed", "tool_not_declared", "tool_arguments_invalid", "plan_sync_tool_discarded", "output_limit"]);

// How the attempt that produced an outcome is reported to the kernel.
export function attemptStatusOf(outcome: { kind: string; disposition?: string; reason?: string }): "discarded" | "succeeded" {
  if (outcome.kind === "task_control_invalid") return "discarded";
  if (outcome.disposition === "continue" && outcome.reason && DISCARDED_REASONS.has(outcome.reason)) return "discarded";
  return "succeeded";
}
