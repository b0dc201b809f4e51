// One tool as the catalogue keeps it and as a provider is offered it; the names and sizes both sides share.
import { EMPTY_OBJECT_SCHEMA } from "./toolSchemas";

export interface ToolAnnotations {
  readOnlyHint?: boolean;
  destructiveHint?: boolean;
  idempotentHint?: boolean;
  openWorldHint?: boolean;
  [key: string]: unknown;
}

export interface ToolDefinition {
  name: string;
  description?: string;
  inputSchema?: unknown;
  input_schema?: unknown;
  annotations?: ToolAnnotations | null;
  pinned?: boolean;
  // a tool of a user MCP server carries its connection's binding and is named as an external tool
  connectionBinding?: unknown;
}

export interface ToolEntry {
  serverId: string;
  mcpName: string;
  sourceIdentity: string;
  safeName: string;
  description: string;
  inputSchema: unknown;
  connectionBinding?: unknown;
  annotations: ToolAnnotations | null;
  pinned: boolean;
}

export interface SchemaDiagnostic {
  serverId: string;
  name: string;
  code: "tool_schema_error";
  message: string;
}

export interface ProviderTool {
  type: "function";
  function: { name: string; description: string; parameters: unknown };
}

export interface ProviderToolsReport {
  kept: string[];
  dropped: string[];
  trimmed: string[];
  usedTokens: number;
  budget: number;
}

export const BUILT_IN_PREFIX = "velquin-";
export const TOOLS_LOAD = "tools_load";

export const DESIGN_CORE_TOOLS = [
  "get_selection", "get_page_tree", "get_node", "find_nodes", "get_jsx", "describe", "render", "update_node",
  "batch_update", "set_fill", "set_text", "set_layout", "create_shape", "delete_node", "clone_node", "node_move",
  "node_resize", "select_nodes", "viewport_zoom_to_fit", "export_image",
];

export function isBuiltInServer(serverId: string): boolean {
  return serverId.startsWith(BUILT_IN_PREFIX);
}

function collapse(text: string): string {
  return text.replace(/[^A-Za-z0-9_-]/g, "_").replace(/_+/g, "_");
}

export function safeToolName(name: string): string {
  let safe = collapse(name).replace(/^_+|_+$/g, "");
  if (safe.length > 64) safe = safe.slice(-64).replace(/^_+/, "");
  return safe === "" ? "tool" : safe;
}

// 64-bit FNV-1a over UTF-8, as 16 lower-case hex digits.
export function fnv1a64(text: string): string {
  let hash = 0xcbf29ce484222325n;
  const prime = 0x100000001b3n;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= BigInt(byte);
    hash = (hash * prime) & 0xffffffffffffffffn;
  }
  return hash.toString(16).padStart(16, "0");
}

// Plugins may reuse any name; the hash of the source keeps their names apart from each other and from ours.
export function externalToolName(serverId: string, toolName: string): string {
  const server = collapse(serverId).slice(0, 12);
  const tool = collapse(toolName).slice(-27);
  return "mcp_" + server + "_" + tool + "_" + fnv1a64(JSON.stringify([serverId, toolName]));
}

export function tokenSizeOfTools(tools: unknown[]): number {
  return Math.ceil(JSON.stringify(tools).length / 3);
}

/** `tokenSizeOfTools` of a list from its items' own JSON lengths: the list adds its brackets and commas. */
export function tokenSizeOfLengths(lengths: number[]): number {
  return Math.ceil((lengths.reduce((sum, n) => sum + n, 0) + 1 + Math.max(1, lengths.length)) / 3);
}

export function providerTool(entry: ToolEntry): ProviderTool {
  return {
    type: "function",
    function: {
      name: entry.safeName,
      description: entry.description || entry.mcpName,
      parameters: entry.inputSchema ?? EMPTY_OBJECT_SCHEMA,
    },
  };
}
