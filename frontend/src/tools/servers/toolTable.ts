// Calls for servers that have no in-app handler go to the user's MCP servers through the core.
import { isBuiltInServer } from "../../agent/toolRegistry";
import { errorResult } from "./toolResult";

export interface McpBridge {
  mcpCallTool?: (serverId: string, name: string, args: unknown, options: unknown) => Promise<unknown>;
}

export interface DispatchContext {
  signal?: AbortSignal;
  chatId?: string;
  runId?: string;
  operationId?: string;
  connectionBinding?: unknown;
}

const NOT_READY = "Инструмент ещё не готов — повтори через секунду.";

export async function pluginCall(bridge: McpBridge, serverId: string, name: string, args: Record<string, unknown>, context: DispatchContext): Promise<unknown> {
  if (isBuiltInServer(serverId)) return errorResult(NOT_READY);
  if (!bridge.mcpCallTool) return errorResult("MCP доступен только в приложении Velquin Desktop");
  return bridge.mcpCallTool(serverId, name, args, {
    signal: context.signal,
    chatId: context.chatId,
    runId: context.runId,
    operationId: context.operationId,
    connectionBinding: context.connectionBinding,
  });
}
