type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface McpCallOptions {
  signal?: AbortSignal;
  scope?: { accountId: string; workspaceId: string };
  chatId?: string;
  runId?: string;
  operationId?: string;
  connectionBinding?: { generation?: unknown; configDigest?: unknown };
  timeoutMs?: number;
}

export interface McpCommandError extends Error {
  code: string;
  noEffect: boolean;
}

function mcpError(code: string, message: string, name: string): McpCommandError {
  const error = new Error(message) as McpCommandError;
  error.name = name;
  error.code = code;
  error.noEffect = true;
  return error;
}

const cancelledBeforeSend = () =>
  mcpError("mcp_cancelled", "Операция отменена до отправки.", "AbortError");

function asError(value: unknown): Error {
  if (value instanceof Error) return value;
  const fields = value && typeof value === "object" ? (value as Record<string, unknown>) : null;
  const message = fields && typeof fields.message === "string" ? fields.message : String(value);
  const error = new Error(message);
  if (fields) Object.assign(error, fields);
  return error;
}

export function makeMcpCallTool(invoke: Invoke) {
  return async function mcpCallTool(
    id: string,
    name: string,
    args?: Record<string, unknown>,
    options: McpCallOptions = {},
  ): Promise<unknown> {
    const { signal } = options;
    if (signal?.aborted) throw cancelledBeforeSend();
    const binding = options.connectionBinding;
    if (!binding || binding.generation == null || binding.configDigest == null) {
      throw mcpError(
        "mcp_binding_missing",
        "Подключение плагина не привязано к этой задаче. Подключите его заново для новой задачи.",
        "Error",
      );
    }
    const uuid = crypto.randomUUID();
    const context: Record<string, unknown> = {
      scope: options.scope ?? { accountId: "interactive", workspaceId: "interactive" },
      chatId: options.chatId ?? "interactive",
      runId: options.runId ?? uuid,
      operationId: options.operationId ?? uuid,
      connectionBinding: binding,
    };
    if (options.timeoutMs !== undefined) context.timeoutMs = options.timeoutMs;

    let finished = false;
    const onAbort = () => {
      if (finished) return;
      // the call itself still answers, with the outcome the cancel may or may not have reached
      invoke("mcp_cancel_request", { id, context }).catch(() => undefined);
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    try {
      if (signal?.aborted) throw cancelledBeforeSend();
      return await invoke("mcp_call_tool", { id, name, arguments: args ?? {}, context }).catch(
        (value: unknown) => {
          throw asError(value);
        },
      );
    } finally {
      finished = true;
      signal?.removeEventListener("abort", onAbort);
    }
  };
}
