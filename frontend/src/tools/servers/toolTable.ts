// The chat's tool dispatch by server: in-app handlers first, everything else to the MCP client.
import { isBuiltInServer } from "../../agent/toolRegistry";
import { projectTool, type ProjectBridge } from "./projectServer";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";

export interface ToolBridge extends ProjectBridge {
  webSearch?: (query: string, limit?: number | null, language?: string | null, browser?: string | null) => Promise<unknown>;
  webFetch?: (url: string, maxChars?: number | null, offset?: number | null, fingerprint?: string | null, browser?: string | null) => Promise<unknown>;
  requestMail?: (payload: unknown) => Promise<unknown>;
  mcpCallTool?: (serverId: string, name: string, args: unknown, options: unknown) => Promise<unknown>;
}

export interface DispatchContext {
  projectPath?: string | null;
  signal?: AbortSignal;
  chatId?: string;
  runId?: string;
  operationId?: string;
  connectionBinding?: unknown;
}

const NOT_READY = "Инструмент ещё не готов — повтори через секунду.";

// The core answers these with its own error until their native side exists; the model sees that text.
async function nativeCall(call: (() => Promise<unknown>) | undefined, missing: string): Promise<McpToolResult> {
  if (!call) return errorResult("not_built: " + missing);
  try {
    const answer = await call();
    return typeof answer === "string" ? textResult(answer) : textResult(JSON.stringify(answer), answer);
  } catch (error) {
    return errorResult(messageOf(error));
  }
}

export async function dispatchTool(bridge: ToolBridge, serverId: string, name: string, args: Record<string, unknown>, context: DispatchContext): Promise<unknown> {
  switch (serverId) {
    case "velquin-project":
      return projectTool(bridge, context.projectPath, name, args);
    case "velquin-web":
      if (name === "web_search") {
        const query = String(args.query ?? args.q ?? "");
        return nativeCall(bridge.webSearch && (() => bridge.webSearch!(query, (args.limit as number) ?? null, (args.language as string) ?? null, (args.browser as string) ?? null)), "web_search");
      }
      if (name === "web_fetch") {
        const url = String(args.url ?? "");
        return nativeCall(bridge.webFetch && (() => bridge.webFetch!(url, (args.max_chars as number) ?? null, (args.offset as number) ?? null, (args.fingerprint as string) ?? null, (args.browser as string) ?? null)), "web_fetch");
      }
      return errorResult("Неизвестный инструмент " + name + ".");
    case "velquin-mail":
      return nativeCall(bridge.requestMail && (() => bridge.requestMail!({ action: name.replace(/^mail_/, ""), payload: args })), "mail_request");
    default:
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
}
