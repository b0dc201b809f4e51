import { AgentError } from "./agentError";
import { findForLoad, lazyProviderTools, type LoadAnswer, type LoadRequest } from "./lazyTools";
import { admitSchema, EMPTY_OBJECT_SCHEMA } from "./toolSchemas";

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

const SAFE_NAME = /^[A-Za-z0-9_-]{1,64}$/;
const MAX_DIAGNOSTICS = 128;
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

function collision(): AgentError {
  return new AgentError("tool_name_collision", "Имена инструментов конфликтуют. Каталог не опубликован.");
}

function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export interface RegisterOptions {
  external?: boolean;
  binding?: unknown;
  frozen?: boolean;
}

export class ToolRegistry {
  private entries = new Map<string, ToolEntry>();
  private order: string[] = [];
  private schemaDiagnostics: SchemaDiagnostic[] = [];
  private describer: ((serverId: string) => string | undefined) | null = null;
  private startHint: ((serverId: string) => string | undefined) | null = null;

  register(serverId: string, tools: ToolDefinition[], options: RegisterOptions = {}): void {
    const admitted: ToolEntry[] = [];
    const diagnostics: SchemaDiagnostic[] = [];
    for (const tool of tools) {
      const schema = tool.inputSchema ?? tool.input_schema;
      const check = admitSchema(schema);
      if (!check.ok) {
        diagnostics.push({
          serverId,
          name: String(tool.name).slice(0, 128),
          code: "tool_schema_error",
          message: "Схема инструмента не прошла проверку. Инструмент исключён из каталога.",
        });
        continue;
      }
      const binding = options.binding ?? tool.connectionBinding;
      const external = options.external || tool.connectionBinding !== undefined;
      const safeName = options.frozen ? tool.name : external ? externalToolName(serverId, tool.name) : safeToolName(tool.name);
      admitted.push({
        serverId,
        mcpName: tool.name,
        sourceIdentity: JSON.stringify([serverId, tool.name]),
        safeName,
        description: tool.description ?? "",
        inputSchema: schema,
        connectionBinding: binding === undefined ? undefined : deepCopy(binding),
        annotations: tool.annotations ?? null,
        pinned: tool.pinned === true,
      });
    }
    this.publish(serverId, admitted);
    this.addDiagnostics(diagnostics);
  }

  registerFrozen(entry: ToolEntry): void {
    this.publish(null, [{ ...entry }]);
  }

  // All or nothing: a collision leaves the catalogue as it was.
  private publish(serverId: string | null, admitted: ToolEntry[]): void {
    const replacedSources = new Set(admitted.map((e) => e.sourceIdentity));
    const keep = (e: ToolEntry) => (serverId === null || e.serverId !== serverId) && !replacedSources.has(e.sourceIdentity);
    const next = new Map<string, ToolEntry>();
    for (const name of this.order) {
      const entry = this.entries.get(name) as ToolEntry;
      if (keep(entry)) next.set(name, entry);
    }
    for (const entry of admitted) {
      if (!SAFE_NAME.test(entry.safeName) || next.has(entry.safeName)) throw collision();
      next.set(entry.safeName, entry);
    }
    this.entries = next;
    this.order = [...next.keys()];
  }

  private addDiagnostics(found: SchemaDiagnostic[]): void {
    this.schemaDiagnostics.push(...found);
    if (this.schemaDiagnostics.length > MAX_DIAGNOSTICS) {
      this.schemaDiagnostics = this.schemaDiagnostics.slice(-MAX_DIAGNOSTICS);
    }
  }

  unregisterServer(serverId: string): void {
    for (const name of [...this.order]) if (this.entries.get(name)?.serverId === serverId) this.entries.delete(name);
    this.order = this.order.filter((name) => this.entries.has(name));
  }

  get(safeName: string): ToolEntry | undefined {
    return this.entries.get(safeName);
  }

  list(): ToolEntry[] {
    return this.order.map((name) => this.entries.get(name) as ToolEntry);
  }

  size(): number {
    return this.entries.size;
  }

  clear(): void {
    this.entries.clear();
    this.order = [];
    this.schemaDiagnostics = [];
  }

  diagnostics(): SchemaDiagnostic[] {
    return [...this.schemaDiagnostics];
  }

  setServerDescriber(describer: (serverId: string) => string | undefined, startHint?: (serverId: string) => string | undefined): void {
    this.describer = describer;
    this.startHint = startHint ?? null;
  }

  describeServer(serverId: string): string | undefined {
    return this.describer?.(serverId);
  }

  describeStart(serverId: string): string | undefined {
    return this.startHint?.(serverId);
  }

  servers(): string[] {
    return [...new Set(this.list().map((e) => e.serverId))];
  }

  findForLoad(request: LoadRequest): LoadAnswer {
    return findForLoad(this.list(), request);
  }

  /** With the chat's loaded set, plugin tools come only once loaded (lazy mode). */
  providerTools(budgetTokens = 0, onBudget?: (report: ProviderToolsReport) => void, loaded?: Set<string>): ProviderTool[] {
    if (loaded) return lazyProviderTools(this.list(), loaded, budgetTokens, (id) => this.describeServer(id), onBudget);
    const offered = this.list().filter((e) => e.mcpName !== TOOLS_LOAD);
    if (budgetTokens <= 0) return offered.map(providerTool);
    const servers = [...new Set(offered.map((e) => e.serverId))].sort(
      (a, b) => Number(isBuiltInServer(b)) - Number(isBuiltInServer(a)),
    );
    const kept: ToolEntry[] = [];
    const dropped: string[] = [];
    const trimmed: string[] = [];
    const size = (entries: ToolEntry[]) => tokenSizeOfTools(entries.map(providerTool));
    for (const server of servers) {
      const own = offered.filter((e) => e.serverId === server);
      if (isBuiltInServer(server)) {
        kept.push(...own);
        continue;
      }
      const pinned = own.filter((e) => e.pinned);
      const rest = own.filter((e) => !e.pinned);
      if (size([...kept, ...pinned, ...rest]) <= budgetTokens) {
        kept.push(...pinned, ...rest);
        continue;
      }
      const core = server.includes("design") ? rest.filter((e) => DESIGN_CORE_TOOLS.includes(e.mcpName)) : [];
      if (core.length > 0 && size([...kept, ...pinned, ...core]) <= budgetTokens) {
        kept.push(...pinned, ...core);
        trimmed.push(server);
        continue;
      }
      if (pinned.length > 0 && size([...kept, ...pinned]) <= budgetTokens) {
        kept.push(...pinned);
        trimmed.push(server);
        continue;
      }
      dropped.push(server);
    }
    const tools = kept.map(providerTool);
    onBudget?.({ kept: kept.map((e) => e.safeName), dropped, trimmed, usedTokens: tokenSizeOfTools(tools), budget: budgetTokens });
    return tools;
  }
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
