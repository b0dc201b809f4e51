// Reading one round of an OpenAI-compatible chat stream: text, reasoning, tool-call fragments,
// finish reason and usage, with the checks that keep a broken stream from passing as an answer.
import { TagSafeWriter } from "./tagSafeWriter";
import { classifyStreamError, protocolError } from "./errors";
import type { Packet } from "./streamReader";

export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  cachedInputTokens: number;
  cacheWriteTokens: number;
  reasoningTokens: number;
  costRub?: number;
  totalMs?: number;
  promptChars: number;
}

export interface RoundResult {
  finishReason: string | null;
  toolCalls: ToolCall[];
  text: string;
  reasoning: string;
  usage: Usage | null;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

export function normaliseUsage(raw: Record<string, unknown>, promptChars: number, provider?: string): Usage {
  const pd = obj(raw.prompt_tokens_details) ?? obj(raw.input_tokens_details) ?? {};
  const cd = obj(raw.completion_tokens_details) ?? obj(raw.output_tokens_details) ?? {};
  const usage: Usage = {
    inputTokens: num(raw.prompt_tokens) ?? num(raw.input_tokens) ?? 0,
    outputTokens: num(raw.completion_tokens) ?? num(raw.output_tokens) ?? 0,
    cachedInputTokens: num(pd.cached_tokens) ?? num(raw.cache_read_input_tokens) ?? 0,
    cacheWriteTokens: num(pd.cache_write_tokens) ?? num(raw.cache_creation_input_tokens) ?? 0,
    reasoningTokens: num(cd.reasoning_tokens) ?? num(raw.reasoning_tokens) ?? 0,
    promptChars,
  };
  if (provider === "duvod") {
    const currency = raw.currency;
    if (currency == null || currency === "RUB") {
      const cost = num(raw.cost_rub) ?? num(raw.cost);
      if (cost != null) usage.costRub = cost;
    }
  }
  return usage;
}

export const usageTag = (u: Usage) => `<velquin-usage>${JSON.stringify(u)}</velquin-usage>`;

/** What one round streams, before it is written into a chat message. */
export type RoundEvent = { type: "reasoning" | "text"; text: string } | { type: "usage"; usage: Usage };

/**
 * Writes a round's events as message text with inline markup. The model's own text and reasoning
 * pass the tag-safe writer: a model that writes an activity or usage tag must not forge one.
 */
export class RoundMarkup {
  private thinking = false;
  private writer = new TagSafeWriter();

  render(events: RoundEvent[]): string[] {
    const out: string[] = [];
    for (const e of events) {
      if (e.type === "usage") {
        out.push(this.writer.end());
        if (this.thinking) out.push("</think>");
        this.thinking = false;
        out.push(usageTag(e.usage));
      } else if (e.type === "reasoning") {
        if (!this.thinking) out.push(this.writer.end(), "<think>");
        this.thinking = true;
        out.push(this.writer.write(e.text));
      } else {
        if (this.thinking) out.push(this.writer.end(), "</think>");
        this.thinking = false;
        out.push(this.writer.write(e.text));
      }
    }
    return out.filter((piece) => piece !== "");
  }

  /** Closes an open think block and lets out a held tail. */
  end(): string[] {
    const out = [this.writer.end()];
    if (this.thinking) out.push("</think>");
    this.thinking = false;
    return out.filter((piece) => piece !== "");
  }
}

function streamFailure(error: unknown) {
  const e = obj(error);
  const message = typeof error === "string" ? error : typeof e?.message === "string" ? e.message : "";
  const text = message.trim().slice(0, 300);
  return protocolError(
    "provider_error",
    text ? `Провайдер сообщил об ошибке в потоке ответа: ${text}` : "Провайдер сообщил об ошибке в потоке ответа.",
    { providerError: error },
  );
}

const toolError = (message: string, dialectNote?: string) => protocolError("tool_protocol_error", message, { dialectNote });

export interface RoundOptions {
  promptChars: number;
  provider?: string;
  onStreamStart?: () => void;
  /** A caller that retries steps itself reads an error event by its class. */
  classifyErrors?: boolean;
}

/** Feeds chunks of one round; each call answers the output pieces to yield. */
export class CompatibleRound {
  private started = false;
  private markup = new RoundMarkup();
  private finish: string | null = null;
  private calls: Array<{ id?: string; name?: string; arguments: string }> = [];
  private text = "";
  private reasoning = "";
  private usage: Usage | null = null;
  /** What the server said about reading the prompt, when it says it (llama.cpp-style timings). */
  promptMs = 0;
  constructor(private opts: RoundOptions) {}

  get finished(): boolean {
    return this.finish != null;
  }

  /** The pieces of message text a chunk adds. */
  feed(chunk: Packet): string[] {
    return this.markup.render(this.read(chunk));
  }

  /** The events a chunk adds. */
  read(chunk: Packet): RoundEvent[] {
    if (chunk.error != null) throw this.opts.classifyErrors ? classifyStreamError(obj(chunk.error) ?? { message: String(chunk.error) }) : streamFailure(chunk.error);
    if (!this.started) {
      this.started = true;
      this.opts.onStreamStart?.();
    }
    const out: RoundEvent[] = [];
    const choices = Array.isArray(chunk.choices) ? chunk.choices : [];
    if (choices.length) {
      const first = obj(choices[0]) ?? {};
      const delta = obj(first.delta) ?? {};
      if (this.finish != null && !isUsageOnly(choices, first, delta))
        throw protocolError("invalid_stream", "Получены данные после завершения ответа.");
      const reasoning = typeof delta.reasoning_content === "string" ? delta.reasoning_content : delta.reasoning;
      if (typeof reasoning === "string" && reasoning) {
        this.reasoning += reasoning;
        out.push({ type: "reasoning", text: reasoning });
      }
      if (typeof delta.content === "string" && delta.content) {
        this.text += delta.content;
        out.push({ type: "text", text: delta.content });
      }
      if (delta.tool_calls !== undefined && delta.tool_calls !== null) this.mergeToolCalls(delta.tool_calls);
      if (typeof first.finish_reason === "string" && first.finish_reason) this.finish = first.finish_reason;
    }
    const usage = obj(chunk.usage);
    if (usage) {
      const timings = obj(chunk.timings);
      this.usage = normaliseUsage(usage, this.opts.promptChars, this.opts.provider);
      const ns = num(timings?.total_duration);
      if (ns != null) this.usage.totalMs = Math.round(ns / 1e6);
      const promptNs = num(timings?.prompt_eval_duration);
      this.promptMs = num(timings?.prompt_ms) ?? (promptNs != null ? promptNs / 1e6 : 0);
      out.push({ type: "usage", usage: this.usage });
    }
    return out;
  }

  private mergeToolCalls(raw: unknown) {
    if (!Array.isArray(raw)) throw toolError("Неверный формат tool_calls.");
    for (const item of raw) {
      const f = obj(item);
      const index = f?.index;
      if (!f || typeof index !== "number" || !Number.isInteger(index) || index < 0 || (f.type != null && f.type !== "function"))
        throw toolError("Повреждённый индекс или тип tool-call.");
      if (index > 63) throw toolError("Повреждённый индекс или тип tool-call.");
      const call = (this.calls[index] ??= { arguments: "" });
      if (f.id !== undefined) {
        if (typeof f.id !== "string") throw toolError("Изменился идентификатор tool-call.", "tool_id_non_string");
        if (call.id !== undefined && f.id === "" ) throw toolError("Изменился идентификатор tool-call.", "tool_id_empty_after_id");
        if (call.id !== undefined && call.id !== f.id && f.id !== "") throw toolError("Изменился идентификатор tool-call.", "tool_id_changed");
        if (call.id === undefined && f.id !== "") call.id = f.id;
      }
      const fn = obj(f.function);
      if (fn) {
        if (typeof fn.name === "string" && fn.name) {
          if (call.name !== undefined && call.name !== fn.name) throw toolError("Изменилось имя инструмента в потоке.");
          call.name = fn.name;
        }
        if (fn.arguments !== undefined && fn.arguments !== null) {
          if (typeof fn.arguments !== "string") throw toolError("Аргументы потокового tool-call должны быть строкой JSON.");
          call.arguments += fn.arguments;
        }
      }
    }
  }

  /** Closes an open think block. */
  end(): string[] {
    return this.markup.end();
  }

  result(): RoundResult {
    const toolCalls: ToolCall[] = [];
    this.calls.forEach((c, i) => {
      if (c) toolCalls.push({ id: c.id || `call_${i}`, name: c.name ?? "", arguments: c.arguments });
    });
    return { finishReason: this.finish, toolCalls, text: this.text, reasoning: this.reasoning, usage: this.usage };
  }
}

function isUsageOnly(choices: unknown[], first: Record<string, unknown>, delta: Record<string, unknown>): boolean {
  return (
    choices.length === 1 &&
    (first.index === 0 || first.index === undefined) &&
    !first.finish_reason &&
    Object.keys(delta).every((k) => delta[k] == null || delta[k] === "")
  );
}

/** Whether a finished round may be taken as a real answer. */
export function checkCompletion(r: RoundResult, provider?: string): void {
  const reason = r.finishReason;
  if (!reason)
    throw protocolError("incomplete_stream", "Поток оборвался до подтверждения завершения. Инструменты этого шага не выполнены.");
  if (reason === "length")
    throw protocolError("generation_limit", "Исчерпан лимит генерации: ответ не завершён. Инструменты этого шага не выполнены.");
  if (reason === "tool_protocol_error" || reason === "chat_protocol_error")
    throw protocolError(reason, "Модель вернула повреждённый ответ или tool-call. Инструменты этого шага не выполнены.");
  if (reason !== "stop" && reason !== "tool_calls")
    throw protocolError("provider_error", "Провайдер не подтвердил успешное завершение ответа.");
  const calls = r.toolCalls.length > 0;
  if ((reason === "tool_calls" && !calls) || (calls && reason !== "tool_calls" && provider !== "ollama"))
    throw protocolError("tool_protocol_error", "Причина завершения не соответствует набору tool calls.");
  if (!calls && !r.text.trim())
    throw protocolError("empty_response", "Модель завершила генерацию без ответа и без вызова инструмента.");
}
