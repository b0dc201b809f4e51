// Fits an executor that takes the registry entry itself (the chat's approval gate) to the
// engine's call shape, which names the server and the operation.
import type { CallTool, ToolCallContext } from "./modelPort";
import type { ToolEntry, ToolRegistry } from "./toolRegistry";

export type EntryExecutor = (
  entry: ToolEntry | null,
  args: Record<string, unknown>,
  options: { signal?: AbortSignal; approvalOnly?: boolean; approved?: boolean; permit?: string } & Record<string, unknown>,
) => Promise<unknown>;

export function callToolThrough(registry: ToolRegistry, execute: EntryExecutor): CallTool {
  return (serverId: string, name: string, args: Record<string, unknown>, context: ToolCallContext) => {
    const entry = registry.list().find((e) => e.serverId === serverId && e.mcpName === name) ?? null;
    return execute(entry, args, context);
  };
}
