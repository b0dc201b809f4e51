// The runs a model step is expected to find where this page has seen none like them yet: a new run's
// first step as its Start makes it, and the step after a contract the model could not write. They
// are guesses a step set up ahead checks value by value (stepAhead): a guess that is off, as the
// kernel's records grow, only costs the step its set-up ahead, never a different request.
import type { RunSnapshot, RunTurn } from "./runProjection";

type Rec = Record<string, unknown>;

const isRec = (v: unknown): v is Rec => v !== null && typeof v === "object" && !Array.isArray(v);

// The kernel keeps a run's config as plain JSON with its keys in order.
function sortedKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (!isRec(value)) return value;
  const out: Rec = {};
  for (const key of Object.keys(value).sort()) if (value[key] !== undefined) out[key] = sortedKeys(value[key]);
  return out;
}

/** A new run's first step, as the kernel makes it from a Start's config: nothing done yet, its task stating its contract. */
export function freshRunLike(config: Rec): RunSnapshot {
  const kept = sortedKeys(config) as Rec;
  if (isRec(kept.completion)) kept.completion = { checks: [], ...kept.completion };
  const task = isRec(config.task)
    ? { version: Number.isSafeInteger(config.task.version) ? config.task.version : 1, phase: "contract", status: "active", mode: null, workScale: null, contractRevision: 0, plan: null, planRequired: false, controlRepair: null, lastReview: null }
    : null;
  return {
    id: "",
    state: "running",
    config: kept,
    task,
    turns: [],
    evidence: [],
    questions: [],
    pendingCalls: [],
    steering: { version: 1, revision: 0, appliedRevision: 0, items: [], planRefreshRequired: false },
    history: null,
    stepCount: 0,
    execution: { modelRequests: 0, budget: kept.executionBudget ?? null },
  };
}

const SIMPLE_ANSWER = { id: "result", description: "Ответ на сообщение пользователя", verification: "answer" };

/**
 * The run after its contract step answered without any JSON: the kernel keeps that step as a turn and
 * the task goes on as one answer to the person's message. Null for any other answer of the step.
 */
export function afterPlainContract(run: RunSnapshot, outcome: unknown): RunSnapshot | null {
  const o = outcome as { kind?: unknown; noJson?: unknown; reason?: unknown } | null;
  const task = run.task as Rec | null | undefined;
  if (o?.kind !== "task_control_invalid" || o.noJson !== true || !isRec(task) || task.phase !== "contract") return null;
  const turn = { index: run.turns.length, disposition: null, parts: [], reason: o.reason } as unknown as RunTurn;
  return {
    ...run,
    task: {
      ...task, mode: "respond", workScale: "simple", requirements: [{ ...SIMPLE_ANSWER }], requirementCount: 1, plan: null, planRequired: false, prerequisite: null,
      contractRevision: Number(task.contractRevision ?? 0) + 1, requirementStates: [{ id: SIMPLE_ANSWER.id, status: "pending", evidence: [], note: "" }], fulfilledCount: 0,
      phase: "work", controlRepair: null, controlFallback: { reason: "contract_format" },
    },
    turns: [...run.turns, turn],
    stepCount: (run.stepCount ?? 0) + 1,
    execution: { ...run.execution, modelRequests: Number(run.execution?.modelRequests ?? 0) + 1 },
  };
}

/**
 * A run of a model known not to write contracts starts where such a contract left the task: the run a
 * later question's first step is expected to find, from the first work step of a run like that.
 */
export function freshAfterPlainContract(run: RunSnapshot): RunSnapshot | null {
  const fallback = (run.task as { controlFallback?: unknown } | null | undefined)?.controlFallback;
  if (!fallback || run.turns.length !== 1 || (run.turns[0] as { disposition?: unknown }).disposition !== null || run.evidence.length > 0) return null;
  return { ...run, turns: [], stepCount: 0, execution: { ...run.execution, modelRequests: 0 } };
}
