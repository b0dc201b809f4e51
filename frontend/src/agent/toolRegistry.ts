import { AgentError } from "./agentError";
import { findForLoad, lazyProviderTools, type LoadAnswer, type LoadRequest } from "./lazyTools";
import { admitSchema } from "./toolSchemas";
import { DESIGN_CORE_TOOLS, externalToolName, isBuiltInServer, providerTool, safeToolName, TOOLS_LOAD, tokenSizeOfTools, type ProviderTool, type ProviderToolsReport, type SchemaDiagnostic, type ToolDefinition, type ToolEntry } from "./toolEntry";

export * from "./toolEntry";

const SAFE_NAME = /^[A-Za-z0-9_-]{1,64}$/;
const MAX_DIAGNOSTICS = 128;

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

  /**
   * Entries taken as they are, published at once: a later one of the same source stands where one
   * by one it would, in place of the earlier. A step's whole tool set is frozen at each step, and a
   * publish per tool rebuilt the catalogue once per tool.
   */
  registerFrozen(entries: readonly ToolEntry[]): void {
    const last = new Map<string, ToolEntry>();
    for (const entry of entries) {
      last.delete(entry.sourceIdentity);
      last.set(entry.sourceIdentity, { ...entry });
    }
    this.publish(null, [...last.values()]);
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
