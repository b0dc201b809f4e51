// The tools one kernel work step offers the model: the run's most likely tools first, inside a token
// budget, with `tools_load` for the rest. Only ids of the run's own tool set come out.
import { AgentError } from "./agentError";
import type { KernelTool } from "./stepTypes";
import type { RunSnapshot } from "./runProjection";
import { LEX_OPEN, LEX_PATCH, LEX_PROPOSE, LEX_READ, lexProgress, type LexProgress } from "./lexRun";
import { JOURNAL_TOOLS } from "./runConfig";
import { PLAN_TOOL, QUESTION_TOOL } from "./stepPhase";
import { rankTools } from "./toolRanking";
import { isBuiltInServer, TOOLS_LOAD, tokenSizeOfLengths, type ToolEntry } from "./toolRegistry";

type Rec = Record<string, unknown>;

const EXTRA_LIMIT = 4;
// What every profile falls back on once the task's own signals are used up.
const DEFAULT_TOOLS = ["project_list_files", "project_read_file", "project_write_file", "project_edit_file", "project_search", "project_run_command", "web_search", "web_fetch"];
const SOURCE_FILE = /\.(js|jsx|ts|tsx|mjs|cjs|py|rs|go|java|swift|sql|cpp|h|cs|json|csv|md|txt)\b/i;
const EXPLORE = /исследуй|изучи|разбер|обзор|ревью|review|explore|найди реализац|где реализ|как устроен/i;
const RESEARCH = /исследовани|исследуй|research|изучи источник|обзор источник/i;
const SEARCH = /поищи|найди в интернете|в интернете|поиск|загугли|search/i;
const URL = /https?:\/\/\S+/i;
const SOURCES = /соседн|источник|sources/i;
const DOCUMENTS = /docx|pdf|xlsx|xls|документ|таблиц|ворд|эксел|excel|word/i;
const PLAN_ASKED = /(?<!\p{L})план|\bplan\b|(?<!\p{L})ТЗ(?!\p{L})|техническ\S* задани|спецификац|specification/iu;
/** The patterns a step's choice of tools tests the person's request with. */
export const STEP_TOOL_PATTERNS = [SOURCE_FILE, EXPLORE, RESEARCH, SEARCH, URL, SOURCES, DOCUMENTS, PLAN_ASKED];
const CONTEXT_EXCEEDED = "Не помещается даже инструмент поиска. Увеличьте контекст или уменьшите обязательные инструкции/лимит ответа.";

export interface StepToolInput {
  run: RunSnapshot;
  /** The run's frozen tool set. */
  tools: KernelTool[];
  /** What the run still allows this step to offer. */
  allowed: string[];
  contextSize?: number;
  outputReserve?: number;
  /** The user's tool budget setting, when there is one. */
  toolBudget?: number;
  /** Tokens of the system messages and of the messages from the last user message on. */
  fixedTokens: number;
}

export interface StepToolReport {
  version: 1;
  measurement: "estimate";
  lazy: true;
  kept: string[];
  deferred: string[];
  dropped: string[];
  trimmed: string[];
  evicted: string[];
  usedTokens: number;
  budget: number;
}

export function stepToolBudget(input: Pick<StepToolInput, "contextSize" | "outputReserve" | "toolBudget" | "fixedTokens">): number {
  const context = input.contextSize && input.contextSize > 0 ? input.contextSize : 4096;
  const reserve = input.outputReserve && input.outputReserve > 0 ? input.outputReserve : Math.min(2048, Math.max(256, context / 4));
  const setting = input.toolBudget && input.toolBudget > 0 ? input.toolBudget : Infinity;
  const left = context - reserve - Math.max(128, Math.ceil(context * 0.05)) - input.fixedTokens - 256;
  return Math.max(0, Math.floor(Math.min(context * 0.2, setting, left)));
}

const asProvider = (t: KernelTool) => ({ type: "function", function: { name: t.id, description: t.description || t.name, parameters: t.parameters ?? { type: "object", properties: {} } } });

function calledTools(run: RunSnapshot): string[] {
  const out: string[] = [];
  for (const turn of run.turns) for (const part of turn.parts ?? []) if (part.type === "toolCall" && part.call?.toolId) out.push(part.call.toolId);
  return out;
}

// Loaded tools live in the run's successful `tools_load` receipts; the newest load comes first.
function loadedTools(run: RunSnapshot, byId: Map<string, KernelTool>): string[] {
  const order: string[] = [];
  for (const item of run.evidence ?? []) {
    const e = item as { toolId?: string; receipt?: { status?: string; data?: unknown } };
    if (!e.toolId || byId.get(e.toolId)?.name !== TOOLS_LOAD || e.receipt?.status !== "succeeded" || typeof e.receipt.data !== "string") continue;
    let names: unknown;
    try {
      names = (JSON.parse(e.receipt.data) as { loadedTools?: unknown }).loadedTools;
    } catch {
      continue;
    }
    if (!Array.isArray(names)) continue;
    for (const name of names) {
      if (typeof name !== "string") continue;
      const at = order.indexOf(name);
      if (at >= 0) order.splice(at, 1);
      order.push(name);
    }
  }
  return order.reverse();
}

type Evidence = { toolId?: string; receipt?: { status?: string; dataReference?: unknown } };

function correctionTools(run: RunSnapshot, lex: LexProgress): string[] {
  const last = run.turns.at(-1) as (Rec & { argumentRepair?: { toolId?: unknown }; toolIds?: unknown }) | undefined;
  const out: string[] = [];
  if (last?.continuation === "retry_arguments" && typeof last.argumentRepair?.toolId === "string") out.push(last.argumentRepair.toolId);
  if (last?.reason === "tool_not_declared" && Array.isArray(last.toolIds)) for (const id of last.toolIds) if (typeof id === "string") out.push(id);
  // A review that sent the task back after the plan was saved means the saved plan's content is to be corrected.
  const review = (run.task as { phase?: unknown; lastReview?: { decision?: unknown } } | undefined) ?? {};
  if (lex.saved && review.phase === "work" && review.lastReview?.decision === "continue") out.push(LEX_PATCH);
  return out;
}

function profileOf(run: RunSnapshot): { id: string; tools: string[] } {
  const profile = (run.config as { profile?: { id?: unknown; tools?: unknown } } | undefined)?.profile;
  const tools = Array.isArray(profile?.tools) ? (profile.tools as unknown[]).filter((t): t is string => typeof t === "string") : DEFAULT_TOOLS;
  return { id: typeof profile?.id === "string" ? profile.id : "general", tools };
}

// While the plan is being prepared: save it after reading, open it after saving, correct it either way.
function lexPlanTools(lex: LexProgress): string[] {
  if (lex.saved && !lex.opened) return [LEX_OPEN, LEX_PATCH];
  if (lex.read && !lex.saved) return [LEX_PROPOSE, LEX_PATCH, LEX_OPEN];
  return [];
}

function preferredTools(run: RunSnapshot, serverOf: (id: string) => string, lex: LexProgress): string[] {
  const out: string[] = [];
  const evidence = (run.evidence ?? []) as Evidence[];
  const olderTurns = run.turns.length > 8 || evidence.some((e) => e.receipt?.dataReference !== undefined);
  if (olderTurns) out.push(...JOURNAL_TOOLS);
  out.push(...lexPlanTools(lex));
  const task = run.task as { mode?: string } | undefined;
  const projectWork = evidence.some((e) => e.toolId && serverOf(e.toolId) === "velquin-project");
  if (profileOf(run).id === "development" && task?.mode === "execute" && projectWork) out.push("project_write_file", "project_edit_file", "project_run_command");
  return out;
}

function profileTools(run: RunSnapshot, text: string, lex: LexProgress): string[] {
  const profile = profileOf(run);
  const out: string[] = [];
  if (RESEARCH.test(text)) out.push("web_research", "web_search", "web_fetch");
  else if (SEARCH.test(text)) out.push("web_search", "web_fetch");
  else if (URL.test(text)) out.push("web_fetch");
  if (profile.id === "research") out.push("web_search", "web_fetch");
  // a chat bound to LEX keeps a development or research task's plan there, and any plan it is asked for
  const planTask = (run.task as { mode?: unknown } | undefined)?.mode === "plan" || PLAN_ASKED.test(text);
  if (lex.bound && (profile.id === "development" || profile.id === "research" || planTask)) out.push(LEX_READ, LEX_PROPOSE);
  const development = profile.id === "development";
  if (development || SOURCE_FILE.test(text)) {
    const project = ["project_list_files", "project_read_file"];
    if (EXPLORE.test(text)) project.push("project_explore");
    if (development) project.push("project_write_file", "project_run_command");
    out.push(...project);
  }
  if (SOURCES.test(text)) out.push("source_list");
  if (DOCUMENTS.test(text)) out.push("document_read");
  return out;
}

/** The ids one work step offers, best first, and the report of what was kept out. */
export function selectStepTools(input: StepToolInput): { ids: string[]; report: StepToolReport } {
  const { run } = input;
  const allowed = new Set(input.allowed);
  const usable = input.tools.filter((t) => allowed.has(t.id));
  const byId = new Map(usable.map((t) => [t.id, t]));
  // a tool is named by its safe name (the id) or by its own name
  const byName = new Map<string, string>();
  for (const t of usable) {
    if (!byName.has(t.name)) byName.set(t.name, t.id);
    byName.set(t.id, t.id);
  }
  const routes = new Map(((run.request?.toolRoutes ?? []) as Array<{ id: string; serverId?: string; pinned?: boolean }>).map((r) => [r.id, r]));
  const serverOf = (id: string) => routes.get(id)?.serverId ?? "";
  const resolve = (names: string[]) => names.map((n) => byName.get(n)).filter((id): id is string => Boolean(id));
  const lex = lexProgress(run);

  const budget = stepToolBudget(input);
  const context = input.contextSize && input.contextSize > 0 ? input.contextSize : 4096;
  const cap = context <= 8192 ? 8 : 16;
  const chosen: KernelTool[] = [];
  // each tool is serialised once, not again for every candidate weighed after it
  const lengths = new Map<KernelTool, number>();
  const lengthOf = (t: KernelTool) => lengths.get(t) ?? lengths.set(t, JSON.stringify(asProvider(t)).length).get(t)!;
  const sizeOf = (tools: KernelTool[]) => tokenSizeOfLengths(tools.map(lengthOf));
  const fits = (extra: KernelTool[]) => sizeOf([...chosen, ...extra]) <= budget;

  const loadId = resolve([TOOLS_LOAD])[0];
  const loaded = resolve(loadedTools(run, byId));
  const retained = new Set(resolve(calledTools(run)));
  const text = typeof run.request?.text === "string" ? run.request.text : "";
  const ranked = rankTools(usable.map(entryOf(serverOf)), text).map((e) => e.safeName);
  const candidates = [
    ...resolve(correctionTools(run, lex)),
    ...loaded,
    ...resolve(preferredTools(run, serverOf, lex)),
    ...retained,
    ...resolve(profileTools(run, text, lex)),
    ...ranked,
    ...resolve(profileOf(run).tools),
  ].filter((id, k, all) => all.indexOf(id) === k && id !== loadId);

  if (loadId) {
    const load = byId.get(loadId)!;
    if (!fits([load])) throw new AgentError("context_budget_exceeded", CONTEXT_EXCEEDED);
    chosen.push(load);
    const question = byId.get(resolve([QUESTION_TOOL])[0] ?? "");
    if (question && fits([question])) chosen.push(question);
    const plan = byId.get(resolve([PLAN_TOOL])[0] ?? "");
    const firstOther = candidates.map((id) => byId.get(id)!).find((t) => t !== question && t !== plan);
    if (plan && fits(firstOther ? [plan, firstOther] : [plan])) chosen.push(plan);
  }
  const evicted: string[] = [];
  const loadedSet = new Set(loaded);
  let extras = 0;
  for (const id of candidates) {
    const tool = byId.get(id)!;
    if (chosen.includes(tool)) continue;
    const extra = !loadedSet.has(id) && !retained.has(id) && !isBuiltInServer(serverOf(id));
    const room = chosen.length < cap && fits([tool]) && !(loadId && extra && extras >= EXTRA_LIMIT);
    if (!room) {
      if (loadedSet.has(id)) evicted.push(tool.name);
      continue;
    }
    if (loadId && extra) extras += 1;
    chosen.push(tool);
  }
  const ids = chosen.map((t) => t.id);
  const kept = new Set(ids);
  return {
    ids,
    report: {
      version: 1,
      measurement: "estimate",
      lazy: true,
      kept: chosen.map((t) => t.name),
      deferred: usable.filter((t) => !kept.has(t.id)).map((t) => t.name),
      dropped: [],
      trimmed: [],
      evicted,
      usedTokens: chosen.length ? sizeOf(chosen) : 0,
      budget,
    },
  };
}

const entryOf = (serverOf: (id: string) => string) => (t: KernelTool): ToolEntry => ({
  serverId: serverOf(t.id) || "kernel",
  mcpName: t.name,
  sourceIdentity: JSON.stringify([serverOf(t.id) || "kernel", t.id]),
  safeName: t.id,
  description: t.description ?? "",
  inputSchema: t.parameters,
  annotations: null,
  pinned: false,
});
