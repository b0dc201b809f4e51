// Fits an executor that takes the registry entry itself (the chat's approval gate) to the
// engine's call shape, which names the server and the operation.
import type { CallTool, PermitAhead, ToolCallContext } from "./modelPort";
import type { ToolEntry, ToolRegistry } from "./toolRegistry";

export type EntryExecutor = (
  entry: ToolEntry | null,
  args: Record<string, unknown>,
  options: { signal?: AbortSignal; approvalOnly?: boolean; approved?: boolean; permit?: string } & Record<string, unknown>,
) => Promise<unknown>;

const entryOf = (registry: ToolRegistry, serverId: string, name: string) => registry.list().find((e) => e.serverId === serverId && e.mcpName === name) ?? null;

export function callToolThrough(registry: ToolRegistry, execute: EntryExecutor): CallTool {
  return (serverId: string, name: string, args: Record<string, unknown>, context: ToolCallContext) => execute(entryOf(registry, serverId, name), args, context);
}

export function permitAheadThrough(registry: ToolRegistry, ahead: (entry: ToolEntry | null, args: Record<string, unknown>) => boolean): PermitAhead {
  return (serverId, name, args) => void ahead(entryOf(registry, serverId, name), args);
}
