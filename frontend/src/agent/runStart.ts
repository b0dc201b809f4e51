// What a turn starts or resumes a run with: the model binding, the tool set and routes, the Start
// command, and a stored run checked against the chat and mapped onto the tools it has now.
import { AgentError } from "./agentError";
import { completionConfig, normalizeBudget, planningConfig, recoveryConfig, taskConfig, type AgentProfile } from "./runConfig";
import { kernelRunToolSet } from "./kernelToolSet";
import { isBuiltInServer, type ToolEntry } from "./toolRegistry";
import { modelIdentity } from "./modelAdjustments";
import { canonical, deepCopy } from "./runState";
import { frozenJsonText, isFrozenPlainJson } from "./boundedJson";
import { completeJournal, snapshotWithJournal } from "./runJournal";
import type { KernelChannel, Scope } from "./kernelChannel";
import type { RunSnapshot } from "./runProjection";
import type { KernelTool } from "./stepTypes";
import type { BackgroundDecision, KernelTurnMeta, KernelTurnRequest } from "./kernelRunTypes";

export const EMPTY_SCHEMA = { type: "object", properties: {} };
export const PROVIDER_PREFIX = /^(quorvanta|ollama|lmstudio|api|gigachat|duvod|timeweb|codex):/;
const MAIL_SERVER = "velquin-mail";

export function identityOf(request: KernelTurnRequest, binding: Record<string, unknown>): string | null {
  const provider = String(binding.provider);
  return modelIdentity(provider, String(binding.baseUrl ?? ""), provider === "ollama" ? "ollama" : "compatible", request.model.replace(PROVIDER_PREFIX, ""), String(request.reasoningEffort ?? "auto"));
}

export function bindingOf(request: KernelTurnRequest, defaultBaseUrl: string): Record<string, unknown> {
  return {
    model: request.model,
    provider: request.provider ?? "quorvanta",
    baseUrl: request.baseUrl || defaultBaseUrl,
    contextSize: request.contextSize ?? 0,
    contextMode: request.contextMode ?? "manual",
    max_tokens: request.max_tokens ?? -1,
    temperature: request.temperature ?? 0.7,
    think: request.think ?? null,
    reasoningEffort: request.reasoningEffort ?? null,
    supportsTools: request.supportsTools ?? null,
    supportsVision: request.supportsVision ?? null,
    cwd: request.cwd ?? null,
    accessMode: request.accessMode ?? "manual",
    ...optionalModelFields(request as KernelTurnRequest & Record<string, unknown>),
  };
}

// The model's protocol, parameters, source and revision go with the run only when the chat has them.
function optionalModelFields(request: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of ["modelMode", "modelParameters", "modelSourceUrl", "modelRevision"]) {
    if (request[key] !== undefined && request[key] !== null) out[key] = deepCopy(request[key]);
  }
  return out;
}

export function toolOf(e: ToolEntry): KernelTool {
  return { id: e.safeName, name: e.safeName, description: e.description || "", parameters: e.inputSchema ?? { type: "object", properties: {} } };
}

export interface StartParts {
  scope: Scope;
  commandId: string;
  meta: KernelTurnMeta;
  request: KernelTurnRequest;
  text: string;
  messages: unknown;
  tools: KernelTool[];
  entries: ToolEntry[];
  binding: Record<string, unknown>;
  profile: AgentProfile;
  background: boolean;
  adjustments: unknown;
}

export function startCommand(p: StartParts): Record<string, unknown> {
  const { meta, request, entries } = p;
  return {
    command: "Start",
    scope: p.scope,
    commandId: p.commandId,
    chatId: meta.chatId,
    request: {
      text: p.text,
      messages: p.messages,
      tools: p.tools,
      binding: p.binding,
      ...(meta.userInput !== undefined ? { userInput: meta.userInput } : {}),
      ...(meta.sourcePaths?.length ? { sourcePaths: meta.sourcePaths } : {}),
      toolRoutes: entries.map((e) => toolRoute(e, p.background ? meta.backgroundDecision : undefined)),
      assistantId: meta.assistantId,
      storageKey: meta.storageKey ?? null,
    },
    config: {
      modelId: request.model,
      profile: p.profile,
      ...(p.background ? { executor: "background-v1" } : {}),
      ...(p.adjustments ? { modelAdjustments: p.adjustments } : {}),
      allowedTools: p.tools.map((t) => t.id),
      maxSteps: request.agentMaxSteps ?? null,
      recoverToolErrors: true,
      executionBudget: normalizeBudget(request.agentExecutionBudget, request.provider),
      ...(p.profile.id === "research" ? { research: { version: 1 } } : {}),
      task: taskConfig(entries),
      planning: planningConfig(request.accessMode),
      completion: completionConfig(entries, p.text, request.completionRequirements),
      recovery: recoveryConfig(entries),
    },
  };
}

// A value a Start's tools never have: where it stands in the Start's text, the tools' own text goes.
const TOOLS_MARK = "tools-" + crypto.randomUUID();

/**
 * The text JSON.stringify gives a Start, with each tool's schema written once for as long as the
 * schema lives (admitted schemas are frozen) instead of on every Start: they are most of its size.
 */
export function startText(start: Record<string, unknown>): string {
  const request = start.request as { tools?: unknown } | undefined;
  if (!Array.isArray(request?.tools)) return JSON.stringify(start);
  const text = JSON.stringify({ ...start, request: { ...request, tools: TOOLS_MARK } });
  const mark = `"tools":"${TOOLS_MARK}"`;
  const at = text.indexOf(mark);
  if (at < 0) return JSON.stringify(start);
  return text.slice(0, at) + '"tools":[' + (request.tools as KernelTool[]).map(toolText).join(",") + "]" + text.slice(at + mark.length);
}

const TOOL_KEYS = "id,name,description,parameters";

function toolText(tool: KernelTool): string {
  const { id, name, description, parameters } = tool;
  const plain = typeof id === "string" && typeof name === "string" && typeof description === "string" && Object.keys(tool).join(",") === TOOL_KEYS;
  if (!plain || !isFrozenPlainJson(parameters)) return JSON.stringify(tool);
  return `{"id":${JSON.stringify(id)},"name":${JSON.stringify(name)},"description":${JSON.stringify(description)},"parameters":${frozenJsonText(parameters)}}`;
}

/** The chat's run that a Start stored before its answer was lost. */
export async function findByCommand(kernel: KernelChannel, scope: Scope, chatId: string, commandId: string): Promise<RunSnapshot | null> {
  const list = (await kernel.command({ command: "List", scope, chatId })) as Array<Record<string, unknown>>;
  const entry = (Array.isArray(list) ? list : []).find((r) => r.commandId === commandId);
  if (!entry) return null;
  return kernel.command({ command: "Snapshot", scope, runId: entry.id });
}

export interface Resumable {
  run: RunSnapshot;
  tools: KernelTool[];
  routes: Map<string, ToolEntry>;
  entries: ToolEntry[];
  binding: Record<string, unknown>;
}

// The stored run, checked against this chat and the current binding, with its frozen tool set
// mapped onto the tools the chat has now.
export async function resumable(kernel: KernelChannel, scope: Scope, meta: KernelTurnMeta, binding: Record<string, unknown>, request: KernelTurnRequest): Promise<Resumable> {
  const run = await snapshotWithJournal(kernel, scope, meta.resume!.runId);
  const req = (run?.request ?? {}) as Record<string, any>;
  if (run?.chatId !== meta.chatId || req.assistantId !== meta.assistantId || (req.storageKey ?? null) !== (meta.storageKey ?? null)) {
    throw new AgentError("invalid_resume", "Задача относится к другому чату.");
  }
  const was = (req.binding ?? {}) as Record<string, unknown>;
  const source = (b: Record<string, unknown>) => b.modelSourceUrl ?? b.baseUrl ?? null;
  const sameAccess = was.accessMode === binding.accessMode || (was.accessMode === "plan" && binding.accessMode === "auto");
  if (was.model !== binding.model || was.provider !== binding.provider || source(was) !== source(binding) || (was.cwd ?? null) !== (binding.cwd ?? null) || !sameAccess) {
    throw new AgentError("resume_binding_changed", "Для продолжения выберите прежнюю модель и рабочую папку задачи.");
  }
  const changed = (key: string) => was[key] !== undefined && was[key] !== binding[key];
  if (changed("modelMode") || changed("modelSourceUrl")) {
    throw new AgentError("resume_binding_changed", "Изменился протокол или источник модели. Для продолжения восстановите прежнее подключение.");
  }
  const current = kernelRunToolSet(request.toolRegistry?.list() ?? []);
  const storedMail = ((req.toolRoutes ?? []) as Array<{ serverId: string; name: string }>).filter((r) => r.serverId === MAIL_SERVER);
  if (storedMail.length > 0 && current.some((e) => e.serverId === MAIL_SERVER && !storedMail.some((r) => r.name === e.mcpName))) {
    // it names no executor: the core refuses fields a command does not take
    const refreshed = await kernel.command({ command: "RefreshMailTools", scope, runId: run.id }).then((r: RunSnapshot) => completeJournal(kernel, scope, r));
    return frozenTools(refreshed, current, binding, request);
  }
  return frozenTools(run, current, binding, request);
}

// The run's stored tools that the chat still has as they were; a changed one the run already used stops the resume.
function frozenTools(run: RunSnapshot, current: ToolEntry[], binding: Record<string, unknown>, request: KernelTurnRequest): Resumable {
  const req = (run?.request ?? {}) as Record<string, any>;
  const allowed = new Set(((run.config?.allowedTools as string[] | undefined) ?? []));
  const used = new Set<string>([
    ...run.turns.flatMap((t) => t.parts.filter((p) => p.type === "toolCall" && p.call).map((p) => p.call!.toolId)),
    ...(run.pendingCalls ?? []).map((c) => c.toolId),
    ...run.evidence.map((e) => e.toolId ?? ""),
  ]);
  const tools: KernelTool[] = [];
  const routes = new Map<string, ToolEntry>();
  const storedRoutes = new Map(((req.toolRoutes ?? []) as Array<{ id: string; serverId: string; name: string; connectionBinding?: unknown }>).map((r) => [r.id, r]));
  for (const tool of (req.tools ?? []) as KernelTool[]) {
    if (!allowed.has(tool.id)) continue;
    const route = storedRoutes.get(tool.id);
    const entry = route && current.find((e) => e.serverId === route.serverId && e.mcpName === route.name);
    const sameConnection = !!entry && canonical(entry.connectionBinding ?? null) === canonical(route?.connectionBinding ?? null);
    if (!entry || !sameConnection || canonical(entry.inputSchema ?? EMPTY_SCHEMA) !== canonical(tool.parameters ?? EMPTY_SCHEMA)) {
      if (used.has(tool.id) || (route && isBuiltInServer(route.serverId))) {
        throw new AgentError("resume_tools_changed", "Инструмент «" + tool.name + "» изменился или отключён. Для продолжения восстановите его прежнее подключение или начните новую задачу.");
      }
      continue;
    }
    tools.push(tool);
    routes.set(tool.id, entry);
  }
  return { run, tools, routes, entries: [...routes.values()], binding: storedBinding(run, storedBindingOf(run), binding, request) };
}

const storedBindingOf = (run: RunSnapshot) => ((run.request as { binding?: Record<string, unknown> } | undefined)?.binding ?? {}) as Record<string, unknown>;

// A resumed run goes on under the binding it started with; only the address of the same model source may move.
function storedBinding(run: RunSnapshot, stored: Record<string, unknown>, current: Record<string, unknown>, request: KernelTurnRequest): Record<string, unknown> {
  const binding = { ...stored };
  const source = (b: Record<string, unknown>) => b.modelSourceUrl ?? b.baseUrl ?? null;
  if (source(stored) === source(current)) binding.baseUrl = current.baseUrl;
  if (binding.provider === "duvod" && binding.modelMode === undefined) {
    const responses = run.turns.some((t) => (t as { providerState?: { format?: unknown } }).providerState?.format === "responses");
    binding.modelMode = responses ? "responses" : (request as { modelMode?: string }).modelMode ?? "unknown";
  }
  return binding;
}

const ROUTE_HINTS = ["readOnlyHint", "openWorldHint", "idempotentHint", "destructiveHint"] as const;

/** The core refuses a route without its permission, pin and boolean hints; every call still asks the chat. */
function backgroundPermission(e: ToolEntry, decide?: BackgroundDecision): "allow" | "ask" | "deny" {
  if (!decide) return "ask";
  try {
    const d = decide(e);
    return d === "allow" || d === "deny" ? d : "ask";
  } catch {
    return "ask";
  }
}

// Only a background run reads a route's permission: the kernel asks for approval where it says "ask".
function toolRoute(e: ToolEntry, decide?: BackgroundDecision) {
  const annotations: Record<string, boolean> = {};
  for (const hint of ROUTE_HINTS) {
    const value = (e.annotations as Record<string, unknown> | null)?.[hint];
    if (typeof value === "boolean") annotations[hint] = value;
  }
  return {
    id: e.safeName,
    serverId: e.serverId,
    name: e.mcpName,
    permission: backgroundPermission(e, decide),
    pinned: e.pinned === true,
    annotations,
    ...(e.connectionBinding !== undefined ? { connectionBinding: e.connectionBinding } : {}),
  };
}
