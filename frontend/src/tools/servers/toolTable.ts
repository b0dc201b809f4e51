// Calls for servers that have no in-app handler go to the user's MCP servers through the core.
import { isBuiltInServer } from "../../agent/toolRegistry";
import { MCP_SIGN_IN_NEEDED, SIGN_IN_NEEDED } from "../plugins/oauthSignIn";
import { errorResult, messageOf, type McpToolResult } from "./toolResult";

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

export async function pluginCall(bridge: McpBridge, serverId: string, name: string, args: Record<string, unknown>, context: DispatchContext): Promise<McpToolResult> {
  if (isBuiltInServer(serverId)) return errorResult(NOT_READY);
  if (!bridge.mcpCallTool) return errorResult("MCP доступен только в приложении Velquin Desktop");
  let answer: unknown;
  try {
    answer = await bridge.mcpCallTool(serverId, name, args, {
      signal: context.signal,
      chatId: context.chatId,
      runId: context.runId,
      operationId: context.operationId,
      connectionBinding: context.connectionBinding,
    });
  } catch (error) {
    const message = messageOf(error);
    if (message.includes(SIGN_IN_NEEDED) && typeof window !== "undefined")
      window.dispatchEvent(new CustomEvent(MCP_SIGN_IN_NEEDED, { detail: { serverId, message } }));
    // a call that surely never reached the server is a plain failure; any other may have acted
    if ((error as { noEffect?: unknown })?.noEffect === true && (error as Error)?.name !== "AbortError") return errorResult(messageOf(error));
    throw error;
  }
  return mcpToolResult(answer);
}

// A server's answer in the chat's result form: its text parts kept, other parts named.
export function mcpToolResult(answer: unknown): McpToolResult {
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  const parts = Array.isArray(a.content) ? (a.content as Array<Record<string, unknown>>) : [];
  const content = parts.map((p) => ({
    type: "text" as const,
    text: p?.type === "text" && typeof p.text === "string" ? p.text : "[" + String(p?.type ?? "данные") + (typeof p?.mimeType === "string" ? " " + p.mimeType : "") + "]",
  }));
  const structured = a.structuredContent;
  if (content.length === 0) content.push({ type: "text", text: structured !== undefined ? JSON.stringify(structured) : a.isError === true ? "Ошибка." : "Готово." });
  return { content, ...(structured !== undefined ? { structuredContent: structured } : {}), ...(a.isError === true ? { isError: true } : {}) };
}
