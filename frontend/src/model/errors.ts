// The model client's error type and the classification of provider failures.

export type Adjustment =
  | { kind: "omit_tool_choice" }
  | { kind: "omit_reasoning" }
  | { kind: "context_limit"; size: number }
  | { kind: "output_cap"; size: number };

export class AgentProtocolError extends Error {
  code: string;
  adjustment?: Adjustment;
  providerError?: unknown;
  dialectNote?: string;
  status?: number;
  retryAfterMs?: number;
  constructor(code: string, message: string, extra: Partial<AgentProtocolError> = {}) {
    super(message.length > 1024 ? message.slice(0, 1024) : message);
    this.name = "AgentProtocolError";
    this.code = code;
    Object.assign(this, extra);
  }
}

export const protocolError = (code: string, message: string, extra: Partial<AgentProtocolError> = {}) =>
  new AgentProtocolError(code, message, extra);

export function abortError(signal?: AbortSignal | null): Error {
  const reason = signal?.reason;
  if (reason instanceof Error) return reason;
  const e = new Error(typeof reason === "string" && reason ? reason : "Операция отменена");
  e.name = "AbortError";
  return e;
}

export const isAbort = (e: unknown) => e instanceof Error && e.name === "AbortError";

/** Strips what must never reach a screen or a log: keys, bearer tokens, long opaque runs, control characters. */
export function redactProviderText(text: string): string {
  const cleaned = text
    .replace(/\b(?:sk|pk|rk)-[A-Za-z0-9_-]{8,}/g, "[ключ скрыт]")
    .replace(/\b(?:gh[opsu]|github_pat)_[A-Za-z0-9_]{8,}/g, "[токен скрыт]")
    .replace(/Bearer\s+\S+/gi, "Bearer [скрыто]")
    .replace(/[A-Za-z0-9+/=_-]{48,}/g, "[…]")
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return cleaned.length > 300 ? cleaned.slice(0, 300) : cleaned;
}

/** The provider's own message in an error body: its error's message, code or type, or a top-level text. */
export function providerMessage(body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body;
  }
  if (typeof parsed === "string") return parsed;
  if (!parsed || typeof parsed !== "object") return body;
  const o = parsed as Record<string, unknown>;
  const err = o.error;
  if (err && typeof err === "object") {
    const e = err as Record<string, unknown>;
    for (const k of ["message", "code", "type"]) if (typeof e[k] === "string" && e[k]) return e[k] as string;
  }
  if (typeof err === "string" && err) return err;
  for (const k of ["message", "detail", "code", "type"]) if (typeof o[k] === "string" && o[k]) return o[k] as string;
  return "";
}

export interface HttpFailure {
  status: number;
  body: string;
  retryAfter?: string | null;
  sentToolChoice?: boolean;
  sentTools?: boolean;
  sentReasoning?: boolean;
  contextSize?: number;
  outputCap?: number;
}

/** Retry-After as milliseconds: whole seconds or an HTTP date. */
export function retryAfterMs(value: string | null | undefined, now = Date.now()): number | undefined {
  if (!value) return undefined;
  const trimmed = value.trim();
  if (/^\d+(\.\d+)?$/.test(trimmed)) return Math.round(Number(trimmed) * 1000);
  const at = Date.parse(trimmed);
  return Number.isFinite(at) ? Math.max(0, at - now) : undefined;
}

// "Please try again in 6.5s" / "in 250ms": the wait a provider writes in its message, when its
// Retry-After header is absent or not readable across origins
function waitInText(text: string): number | undefined {
  const m = /try again in (\d+(?:\.\d+)?)\s*(ms|s)\b/i.exec(text);
  if (!m) return undefined;
  return Math.round(Number(m[1]) * (m[2].toLowerCase() === "ms" ? 1 : 1000));
}

function whenToRetry(waitMs: number | undefined): string {
  if (waitMs == null) return "Повторите примерно через минуту.";
  const seconds = Math.max(1, Math.ceil(waitMs / 1000));
  return seconds <= 90 ? `Повторите через ${seconds} с.` : `Повторите через ${Math.ceil(seconds / 60)} мин.`;
}

const QUOTA_WORDS = /quota|balance|insufficient|billing|credit|payment|баланс|квот/i;
const CONTEXT_WORDS = /context[ _-]?length|context[ _-]?window|maximum context|too many tokens|prompt is too long/i;
const TOOLS_UNSUPPORTED = /tools? (?:are |is )?not supported|does not support tools|tool[ _]use[ _]unsupported|tools_unsupported/i;
const OUTPUT_WORDS = /max_tokens|max_completion_tokens|max_output_tokens|output (?:token|limit)/i;
const REASONING_WORDS = /reasoning|thinking|enable_thinking/i;

export function classifyHttpFailure(f: HttpFailure): AgentProtocolError {
  const n = f.status;
  const raw = providerMessage(f.body.slice(0, 16 * 1024));
  const text = redactProviderText(raw);
  const D = text ? `: «${text}»` : ".";
  const extra = { status: n, providerError: text || undefined };
  if (n === 401 || n === 403)
    return protocolError("provider_error", `Провайдер отказал в доступе (HTTP ${n}); проверьте ключ и права на модель${D}`, extra);
  if (n === 402 || (n === 429 && QUOTA_WORDS.test(raw)))
    return protocolError("provider_quota", `Провайдер сообщил об исчерпанной квоте или балансе (HTTP ${n})${D}`, extra);
  if (n === 429) {
    const wait = retryAfterMs(f.retryAfter) ?? waitInText(raw);
    const detail = text ? ` «${text}»` : "";
    return protocolError("provider_unavailable", `Провайдер ограничил частоту запросов (HTTP 429). ${whenToRetry(wait)}${detail}`, {
      ...extra,
      retryAfterMs: wait,
    });
  }
  if (n >= 500) return protocolError("provider_unavailable", `Провайдер временно недоступен (HTTP ${n})${D}`, extra);
  if (n === 400 && f.sentToolChoice && /tool_choice/.test(raw))
    return protocolError("provider_parameter_rejected", `Провайдер отклонил параметр tool_choice (HTTP 400)${D}`, {
      ...extra,
      adjustment: { kind: "omit_tool_choice" },
    });
  if (f.sentTools && TOOLS_UNSUPPORTED.test(raw))
    return protocolError("tools_unsupported", `Модель не поддерживает вызов инструментов (HTTP ${n})${D}`, extra);
  if (n === 404) {
    if (/model/i.test(raw)) return protocolError("model_not_found", `Модель не найдена у провайдера (HTTP 404)${D}`, extra);
    return protocolError("provider_error", `Адрес провайдера не найден (HTTP 404)${D}`, extra);
  }
  if (n === 413 || CONTEXT_WORDS.test(raw)) {
    const window = largestWindowBelow(raw, f.contextSize);
    if (window != null)
      return protocolError("provider_parameter_rejected", "Окно модели меньше заявленного", {
        ...extra,
        adjustment: { kind: "context_limit", size: window },
      });
    return protocolError("context_overflow", `Запрос не поместился в окно модели (HTTP ${n})${D}`, extra);
  }
  if (n === 400 && f.sentReasoning && REASONING_WORDS.test(raw))
    return protocolError("provider_parameter_rejected", `Провайдер отклонил параметры рассуждения (HTTP 400)${D}`, {
      ...extra,
      adjustment: { kind: "omit_reasoning" },
    });
  if (n === 400 && f.outputCap != null && f.outputCap > 256 && OUTPUT_WORDS.test(raw)) {
    const numbers = (raw.match(/\d+/g) ?? []).map(Number).filter((x) => x >= 256 && x < f.outputCap!);
    const size = numbers.length ? Math.max(...numbers) : f.outputCap > 1024 ? Math.floor(f.outputCap / 2) : null;
    if (size != null)
      return protocolError("provider_parameter_rejected", `Провайдер отклонил лимит ответа (HTTP 400)${D}`, {
        ...extra,
        adjustment: { kind: "output_cap", size },
      });
  }
  return protocolError("provider_error", `Провайдер отклонил запрос (HTTP ${n})${D}`, extra);
}

function largestWindowBelow(text: string, requested?: number): number | null {
  if (!requested) return null;
  const numbers = (text.match(/\d[\d,]*/g) ?? []).map((s) => Number(s.replace(/,/g, ""))).filter((x) => x >= 2048 && x < requested);
  return numbers.length ? Math.max(...numbers) : null;
}

const STREAM_CLASSES: Array<[string, string[]]> = [
  ["request", ["bad_request", "invalid_request", "invalid_request_error", "unprocessable_entity", "validation_error"]],
  ["authentication", ["invalid_api_key", "authentication_error", "unauthorized", "permission_denied", "forbidden"]],
  ["model", ["model_not_found", "not_found"]],
  ["context", ["context_length_exceeded", "context_window_exceeded"]],
  ["quota", ["insufficient_quota", "insufficient_balance", "payment_required"]],
  ["policy", ["content_policy_violation", "content_filter", "content_filter_error"]],
  ["tools", ["tools_unsupported", "tool_use_unsupported", "model_capability_unsupported"]],
  [
    "temporary",
    [
      "upstream_error",
      "internal_error",
      "internal_server_error",
      "server_error",
      "service_unavailable",
      "overloaded_error",
      "overloaded",
      "timeout_error",
      "request_timeout",
      "gateway_timeout",
      "rate_limit_error",
      "rate_limit_exceeded",
      "too_many_requests",
    ],
  ],
];

function streamErrorClass(code: unknown, type: unknown): string | null {
  for (const value of [code, type]) {
    if (typeof value !== "string") continue;
    const v = value.toLowerCase();
    for (const [cls, names] of STREAM_CLASSES) if (names.includes(v)) return cls;
  }
  return null;
}

// An HTTP-like status inside an error event says as much as a code would.
function statusClass(error: Record<string, unknown>): string | null {
  const raw = typeof error.status === "number" ? error.status : typeof error.code === "number" ? error.code : Number(error.code);
  if (!Number.isInteger(raw)) return null;
  if (raw === 401 || raw === 403) return "authentication";
  if (raw === 402 || (raw === 429 && QUOTA_WORDS.test(String(error.message ?? "")))) return "quota";
  if (raw === 404) return "model";
  if (raw === 413) return "context";
  if (raw === 408 || raw === 429 || raw >= 500) return "temporary";
  return raw >= 400 ? "request" : null;
}

/** An error event inside a stream, as the caller that retries steps sees it. */
export function classifyStreamError(error: Record<string, unknown>): AgentProtocolError {
  const cls = streamErrorClass(error.code, error.type) ?? statusClass(error);
  const message = typeof error.message === "string" ? redactProviderText(error.message) : "";
  const code =
    cls === "authentication"
      ? "provider_error"
      : cls === "quota"
        ? "provider_quota"
        : cls === "model"
          ? "model_not_found"
          : cls === "context"
            ? "context_overflow"
            : cls === "tools"
              ? "tools_unsupported"
              : "provider_stream_error";
  let text = "Провайдер сообщил об ошибке во время передачи ответа. Задача сохранена; можно продолжить с текущего шага.";
  if ((typeof error.code === "string" || typeof error.code === "number") && error.code !== "") text += ` Код: ${redactProviderText(String(error.code))}.`;
  if (message) text += ` Причина: ${message}.`;
  return protocolError(code, text, { providerError: message || undefined, dialectNote: cls ?? undefined });
}

export type RetryKind = "cancelled" | "context" | "empty" | "network" | "temporary_http" | "stream" | "protocol" | "permanent";

/** What a failure is, as the retry policy sees it; errors of either side are read by their code. */
export function retryKind(e: unknown): RetryKind {
  if (isAbort(e)) return "cancelled";
  const err = (e ?? {}) as { code?: unknown; dialectNote?: unknown; network?: unknown };
  if (err.network === true || e instanceof TypeError) return "network";
  switch (err.code) {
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
      // a stream error is worth another attempt when it is temporary or says nothing at all
      return err.dialectNote === "temporary" || err.dialectNote == null ? "stream" : "permanent";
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

export interface RetryContext {
  /** The attempt that failed, from 1. */
  attempt: number;
  toolsBegun: boolean;
  outputWritten: boolean;
  /** Shown output can be taken back before the next attempt. */
  replaceable: boolean;
  baseDelayMs?: number;
}

const RETRIED = new Set<RetryKind>(["network", "empty", "temporary_http", "stream"]);

/**
 * The wait before the next attempt of a failed step, or null when it is not tried again: only a
 * failure that left nothing behind is, since a tool that ran or shown text could be duplicated.
 */
export function retryDelay(e: unknown, ctx: RetryContext): number | null {
  if (ctx.toolsBegun || (ctx.outputWritten && !ctx.replaceable) || ctx.attempt >= 3) return null;
  const err = (e ?? {}) as { code?: unknown; status?: unknown; retryAfterMs?: unknown };
  const staleStateOnce = err.code === "provider_state_invalid" && ctx.attempt === 1;
  if (!RETRIED.has(retryKind(e)) && !staleStateOnce) return null;
  const rateLimited = err.status === 429;
  const base = (ctx.baseDelayMs ?? 1000) * 2 ** (ctx.attempt - 1) * (rateLimited ? 30 : 1);
  let delay = Math.min(base, rateLimited ? 60_000 : 30_000);
  const after = typeof err.retryAfterMs === "number" && err.retryAfterMs > 0 ? err.retryAfterMs : 0;
  if (after) delay = Math.max(delay, Math.min(after, 60_000));
  return delay;
}
