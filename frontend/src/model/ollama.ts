// Reading one round of Ollama's native NDJSON chat stream.
import { protocolError } from "./errors";
import { normaliseUsage, RoundMarkup, type RoundEvent, type RoundResult, type ToolCall, type Usage } from "./compatible";
import type { Packet } from "./streamReader";

export const OLLAMA_WINDOW_TEXT =
  "Ollama не смог выполнить запрос: скорее всего, он не помещается в окно модели. Отключите часть плагинов или увеличьте контекст модели.";
export const OLLAMA_RESTART_TEXTS = ["error parsing tool call", "unexpected end of JSON input"];
/** The note that asks again for a step whose tool call broke off; the turn's loop sends it. */
export const OLLAMA_RESTART_NOTE =
  "Твой предыдущий вызов инструмента оборвался и не был выполнен: в аргументах пошли сотни одинаковых пустых строк, и ответ обрезался. Сделай этот шаг заново, аккуратно. Для правки файла бери короткий точный фрагмент в project_edit_file; если менять нужно много — перепиши файл целиком через project_write_file, без лишних пустых строк.";
export const OLLAMA_BROKEN_CALLS =
  "модель несколько раз подряд сбилась при формировании вызова инструмента (ответ обрывался). Попробуйте ещё раз или разбейте задачу на шаги поменьше.";
/** A turn asks again at most this many times for a step whose tool call broke off. */
export const OLLAMA_RESTARTS = 2;

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** restartRound: the model's tool call broke off; the turn may ask for the step again. */
export class OllamaError extends Error {
  constructor(
    message: string,
    readonly restartRound: boolean,
  ) {
    super(message);
  }
}

export class OllamaRound {
  private markup = new RoundMarkup();
  private lines = 0;
  private finish: string | null = null;
  private text = "";
  private reasoning = "";
  private calls: ToolCall[] = [];
  private usage: Usage | null = null;
  loadMs: number | null = null;
  promptTokensPerSec: number | null = null;
  /** The prompt's tokens and how long reading them took, for the phase statistics. */
  promptTokens = 0;
  promptMs = 0;
  constructor(private promptChars: number) {}

  get finished() {
    return this.finish != null;
  }

  feed(line: Packet): string[] {
    return this.markup.render(this.read(line));
  }

  read(line: Packet): RoundEvent[] {
    this.lines++;
    if (line.error != null) {
      const text = typeof line.error === "string" ? line.error : JSON.stringify(line.error);
      throw new OllamaError(`Ollama: ${text}`, OLLAMA_RESTART_TEXTS.some((t) => text.includes(t)));
    }
    if (line.done !== true && line.model == null && typeof line.created_at === "string" && line.created_at.startsWith("0001-"))
      throw new OllamaError(OLLAMA_WINDOW_TEXT, false);
    const out: RoundEvent[] = [];
    const message = obj(line.message) ?? {};
    if (typeof message.thinking === "string" && message.thinking) {
      this.reasoning += message.thinking;
      out.push({ type: "reasoning", text: message.thinking });
    }
    const content = typeof message.content === "string" ? message.content : typeof line.response === "string" ? line.response : "";
    if (content) {
      this.text += content;
      out.push({ type: "text", text: content });
    }
    if (message.tool_calls !== undefined) {
      if (!Array.isArray(message.tool_calls)) throw protocolError("tool_protocol_error", "Неверный формат tool_calls.");
      for (const raw of message.tool_calls) {
        const fn = obj(obj(raw)?.function) ?? {};
        const args = fn.arguments;
        this.calls.push({
          id: `call_${this.calls.length}`,
          name: typeof fn.name === "string" ? fn.name : "",
          arguments: typeof args === "string" ? args : JSON.stringify(args ?? {}),
        });
      }
    }
    if (line.done === true) {
      this.finish = typeof line.done_reason === "string" && line.done_reason ? line.done_reason : "stop";
      const loadNs = typeof line.load_duration === "number" ? line.load_duration : 0;
      if (loadNs / 1e6 >= 300) this.loadMs = Math.round(loadNs / 1e6);
      const promptTokens = typeof line.prompt_eval_count === "number" ? line.prompt_eval_count : 0;
      const promptNs = typeof line.prompt_eval_duration === "number" ? line.prompt_eval_duration : 0;
      if (promptTokens >= 64 && promptNs > 0) this.promptTokensPerSec = promptTokens / (promptNs / 1e9);
      this.promptTokens = promptTokens;
      this.promptMs = promptNs / 1e6;
      this.usage = normaliseUsage(
        { prompt_tokens: line.prompt_eval_count, completion_tokens: line.eval_count },
        this.promptChars,
      );
      if (typeof line.total_duration === "number") this.usage.totalMs = Math.round(line.total_duration / 1e6);
      out.push({ type: "usage", usage: this.usage });
    }
    return out;
  }

  /** At the end of the body: a stream without any line is the model's window overflowing. */
  end(): string[] {
    this.close();
    return this.markup.end();
  }

  close(): void {
    if (this.lines === 0) throw new OllamaError(OLLAMA_WINDOW_TEXT, false);
  }

  result(): RoundResult {
    // Ollama ends a round with tool calls as "stop"
    const finishReason = this.finish === "stop" && this.calls.length ? "tool_calls" : this.finish;
    return { finishReason, toolCalls: this.calls, text: this.text, reasoning: this.reasoning, usage: this.usage };
  }
}
