// Which kind of work step the run is due for, and the tools that step may offer the model.
import { AgentError } from "./agentError";
import type { KernelTool } from "./stepTypes";
import type { RunSnapshot, RunTurn } from "./runTypes";
import { LEX_OPEN, LEX_PATCH, lexProgress, type LexProgress } from "./lexRun";
import { uncoveredStatements } from "./lexReview";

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
  | { kind: "question_gate"; questionToolId: string; question: string }
  // a local model's saved brief that the review sent back: only the patch tool, once
  | { kind: "lex_repair"; toolId: string | undefined; lex: LexProgress; run: RunSnapshot }
  // a local model's saved brief not yet shown to the person: only the opening tool
  | { kind: "lex_delivery"; toolId: string | undefined; lex: LexProgress };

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

// The review sent the run back after it saved a brief, and no save has come since.
function sentBack(run: RunSnapshot, lex: LexProgress): boolean {
  const task = run.task as { phase?: string; lastReview?: { decision?: string; turnIndex?: unknown } } | undefined;
  const review = task?.lastReview;
  if (task?.phase !== "work" || review?.decision !== "continue" || typeof review.turnIndex !== "number") return false;
  return lex.saveTurn !== null && lex.saveTurn < review.turnIndex && !failedSince(lex, LEX_PATCH, review.turnIndex);
}

// A one-tool step is tried once: after its call failed (a conflict, a stale version), the run's
// ordinary step, which may read the plan again, takes over.
const failedSince = (lex: LexProgress, name: string, turn: number | null) => lex.failures.some((f) => f.name === name && f.turn !== null && f.turn > (turn ?? -1));

// Local models are steered through a saved brief's repair and delivery one tool at a time.
function lexPhaseOf(run: RunSnapshot, tools: KernelTool[], usable: (id: string | undefined) => boolean): WorkPhase | null {
  const lex = lexProgress(run);
  if (!lex.bound || !lex.saved || !lex.selection) return null;
  const named = (name: string) => {
    const id = toolIdNamed(tools, name);
    return usable(id) ? id : undefined;
  };
  if (sentBack(run, lex)) return { kind: "lex_repair", toolId: named(LEX_PATCH), lex, run };
  if (!lex.opened && !failedSince(lex, LEX_OPEN, lex.saveTurn)) return { kind: "lex_delivery", toolId: named(LEX_OPEN), lex };
  return null;
}

/**
 * The phase of a work step, first match wins: plan synchronisation, question gate, argument repair,
 * the LEX repair and delivery of a local model's brief (`local`: an Ollama step), work.
 */
export function workPhaseOf(run: RunSnapshot, tools: KernelTool[], local = false): WorkPhase {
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
  return (local && lexPhaseOf(run, tools, usable)) || { kind: "work" };
}

const NOT_DECLARED = "Инструмент для исправления аргументов не объявлен в текущем шаге. Действия не выполнены.";
export const LEX_REPAIR_UNFIT = "Схема исправления ТЗ не вошла в доступный набор инструментов. Сохранённая версия не изменена; повторная проверка без исправления не отправлялась.";
export const LEX_DELIVERY_UNFIT = "Схема открытия ТЗ не вошла в доступный набор инструментов. Сохранённая версия не изменена.";

export const isLexPhase = (phase: WorkPhase): phase is Extract<WorkPhase, { kind: "lex_repair" | "lex_delivery" }> => phase.kind === "lex_repair" || phase.kind === "lex_delivery";

/** The error of a LEX step whose one tool cannot be offered or does not fit the context. */
export function lexUnfit(phase: WorkPhase): AgentError {
  return new AgentError("context_budget_exceeded", phase.kind === "lex_repair" ? LEX_REPAIR_UNFIT : LEX_DELIVERY_UNFIT);
}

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
  if (isLexPhase(phase)) {
    if (!phase.toolId || !usable(phase.toolId)) throw lexUnfit(phase);
    return [phase.toolId];
  }
  if (phase.kind === "plan_sync") {
    const called = run.turns.flatMap((t) => t.parts.filter((p) => p.type === "toolCall" && p.call).map((p) => p.call!.toolId));
    return [...new Set([phase.planToolId, ...called])].filter(usable);
  }
  return [...new Set(selected)].filter(usable);
}

const ONLY_THIS = "Другие действия в этом шаге не выполняются.";
const quoted = (v: string) => "«" + v + "»";

function lexRepairNote(phase: Extract<WorkPhase, { kind: "lex_repair" }>, forcedJson: boolean): string {
  const { lex, run } = phase;
  const review = (run.task as { lastReview?: { nextAction?: unknown } } | undefined)?.lastReview;
  const next = typeof review?.nextAction === "string" && review.nextAction.trim() ? ": " + review.nextAction.trim().slice(0, 1000) : "";
  const missing = uncoveredStatements(run).slice(0, 24).map((s) => s.id + " " + quoted(s.text.slice(0, 300)) + (s.note ? " — " + s.note.slice(0, 300) : ""));
  const context = lex.saveContext ? ", baseSequence " + lex.saveContext.baseSequence + ", goalRevision " + quoted(lex.saveContext.goalRevision) : "";
  return [
    "Проверка вернула сохранённое ТЗ на исправление" + next + ".",
    ...(missing.length ? ["Не покрыты исходные утверждения:", ...missing] : []),
    "Исправь ТЗ одним вызовом " + LEX_PATCH + ": planId " + quoted(lex.selection!.planId) + ", revisionId " + quoted(lex.selection!.revisionId) + context +
      ", новый requestId; в patch — только изменённые поля и stepEdits. " + ONLY_THIS,
    ...(forcedJson ? ["Верни только один JSON объект аргументов " + LEX_PATCH + " по его схеме, без пояснений."] : []),
  ].join("\n");
}

function lexDeliveryNote(phase: Extract<WorkPhase, { kind: "lex_delivery" }>, forcedJson: boolean): string {
  const { planId, revisionId } = phase.lex.selection!;
  return (
    "ТЗ сохранено в LEX (planId " + quoted(planId) + ", revisionId " + quoted(revisionId) + "), но человеку ещё не показано. " +
    "Открой эту версию через " + LEX_OPEN + ': planId ' + quoted(planId) + ", revisionId " + quoted(revisionId) + ', orientation "TB". ' + ONLY_THIS +
    (forcedJson ? " Верни только один JSON объект аргументов " + LEX_OPEN + " по его схеме, без пояснений." : "")
  );
}

/** What the closing system note tells the model in a repair or plan step. */
export function phaseNote(phase: WorkPhase, tools: KernelTool[], forcedJson = false): string | null {
  if (phase.kind === "lex_repair") return lexRepairNote(phase, forcedJson);
  if (phase.kind === "lex_delivery") return lexDeliveryNote(phase, forcedJson);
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
