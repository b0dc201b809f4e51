// Which kind of work step the run is due for, and the tools that step may offer the model.
import { AgentError } from "./agentError";
import type { KernelTool } from "./stepTypes";
import type { RunSnapshot, RunTurn } from "./runProjection";

type Rec = Record<string, unknown>;

export const PLAN_TOOL = "velquin_update_plan";
export const QUESTION_TOOL = "velquin_question";

export type WorkPhase =
  | { kind: "work" }
  // the last call's arguments failed the schema: the model answers with the arguments alone
  | { kind: "repair"; toolId: string; repair: Rec }
  // after the user's answer the plan is brought up to date before anything else
  | { kind: "plan_sync"; planToolId: string }
  // a task that cannot start without the user's answer asks that question before any work
  | { kind: "question_gate"; questionToolId: string; question: string };

type Turn = RunTurn & { continuation?: string; reason?: string; argumentRepair?: Rec };

function toolIdNamed(tools: KernelTool[], name: string): string | undefined {
  return tools.find((t) => t.name === name || t.id === name)?.id;
}

function allowedIds(run: RunSnapshot): Set<string> | null {
  const allowed = (run.config as { allowedTools?: unknown } | undefined)?.allowedTools;
  return Array.isArray(allowed) ? new Set(allowed as string[]) : null;
}

function planSteps(run: RunSnapshot): unknown[] {
  const plan = (run.task as { plan?: unknown } | undefined)?.plan;
  return Array.isArray(plan) ? plan : [];
}

// The step right after the user answered a question, in a run that keeps a plan.
function answeredJustNow(run: RunSnapshot): boolean {
  const last = run.turns.at(-1)?.index;
  if (last === undefined) return false;
  return (run.questions ?? []).some((q) => q.status === "answered" && q.turnIndex === last);
}

interface Prerequisite {
  id?: unknown;
  question?: unknown;
}

// Turn 0 of the work: the contract may have been made, but no work step has run.
function noWorkYet(run: RunSnapshot): boolean {
  return !run.turns.some((t) => ((t as { kind?: string }).kind ?? "turn") === "turn");
}

function prerequisiteOf(run: RunSnapshot): string | null {
  const task = run.task as { status?: string; phase?: string; prerequisite?: Prerequisite } | undefined;
  if (task?.status !== "active" || (task.phase !== undefined && task.phase !== "work")) return null;
  const question = task.prerequisite?.question;
  return typeof question === "string" && question.trim() ? question : null;
}

/** The phase of a work step, first match wins: plan synchronisation, question gate, argument repair, work. */
export function workPhaseOf(run: RunSnapshot, tools: KernelTool[]): WorkPhase {
  const last = run.turns.at(-1) as Turn | undefined;
  const allowed = allowedIds(run);
  const usable = (id: string | undefined): id is string => Boolean(id) && (!allowed || allowed.has(id as string));
  const planToolId = toolIdNamed(tools, PLAN_TOOL);
  if (usable(planToolId)) {
    if (last?.disposition === "continue" && last.continuation === "retry_plan") return { kind: "plan_sync", planToolId };
    if (planSteps(run).length > 0 && answeredJustNow(run)) return { kind: "plan_sync", planToolId };
  }
  const questionToolId = toolIdNamed(tools, QUESTION_TOOL);
  const prerequisite = prerequisiteOf(run);
  if (usable(questionToolId) && prerequisite && noWorkYet(run) && (run.questions ?? []).length === 0) {
    return { kind: "question_gate", questionToolId, question: prerequisite };
  }
  if (last?.disposition === "continue" && last.continuation === "retry_arguments") {
    const repair = (last.argumentRepair ?? {}) as Rec;
    if (typeof repair.toolId === "string" && repair.toolId) return { kind: "repair", toolId: repair.toolId, repair };
  }
  return { kind: "work" };
}

const NOT_DECLARED = "Инструмент для исправления аргументов не объявлен в текущем шаге. Действия не выполнены.";

/** The tools of one work step: the step's own selection, narrowed by its phase. */
export function phaseTools(phase: WorkPhase, run: RunSnapshot, tools: KernelTool[], selected: string[]): string[] {
  const known = new Set(tools.map((t) => t.id));
  const allowed = allowedIds(run);
  const usable = (id: string) => known.has(id) && (!allowed || allowed.has(id));
  if (phase.kind === "repair") {
    if (!usable(phase.toolId)) throw new AgentError("tool_protocol_error", NOT_DECLARED);
    return [phase.toolId];
  }
  if (phase.kind === "question_gate") return [phase.questionToolId].filter(usable);
  if (phase.kind === "plan_sync") {
    const called = run.turns.flatMap((t) => t.parts.filter((p) => p.type === "toolCall" && p.call).map((p) => p.call!.toolId));
    return [...new Set([phase.planToolId, ...called])].filter(usable);
  }
  return [...new Set(selected)].filter(usable);
}

/** What the closing system note tells the model in a repair or plan step. */
export function phaseNote(phase: WorkPhase, tools: KernelTool[]): string | null {
  if (phase.kind === "repair") {
    const name = tools.find((t) => t.id === phase.toolId)?.name ?? phase.toolId;
    const where = typeof phase.repair.pointer === "string" && phase.repair.pointer ? " (поле " + phase.repair.pointer + ")" : "";
    const detail = typeof phase.repair.detail === "string" && phase.repair.detail ? ": " + phase.repair.detail.slice(0, 400) : "";
    return (
      "Исправление аргументов: предыдущий вызов «" + name + "» не прошёл проверку схемы" + where + detail + ". " +
      "Верни только один JSON объект аргументов этого инструмента по его схеме — без пояснений и без вызова инструментов. Действие ещё не выполнялось."
    );
  }
  if (phase.kind === "question_gate") {
    return "Без ответа пользователя задачу начать нельзя. Сначала задай через " + QUESTION_TOOL + " этот вопрос: «" + phase.question.slice(0, 2000) + "». Другие действия в этом шаге не выполняются.";
  }
  if (phase.kind === "plan_sync") {
    return "Сначала обнови план через " + PLAN_TOOL + " с учётом ответа пользователя. Другие действия в этом шаге не выполняются; продолжишь со следующего шага.";
  }
  return null;
}
