// The run's state as the model sees it at the end of a work step's prompt: limits it is close to,
// calls it keeps repeating or failing, and the plan step it is on.
import { operationId, type RunSnapshot } from "./runProjection";

type Rec = Record<string, unknown>;

export const STATE_BLOCK_MAX = 1200;
// a counter is worth mentioning once three quarters of its limit are used
const NEAR = 0.75;

const positive = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;
const count = (n: unknown): number => (typeof n === "number" && Number.isFinite(n) && n >= 0 ? n : 0);

function near(label: string, value: number, max: unknown): string | null {
  return positive(max) && value >= max * NEAR ? label + value + " из " + max : null;
}

// JSON with sorted members, so that equal arguments compare equal in any order.
function canonical(value: unknown): string {
  return JSON.stringify(value, (_k, v) => (v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, (v as Rec)[k]])) : v));
}

interface Call {
  toolId: string;
  key: string;
  status: string | undefined;
}

function calls(run: RunSnapshot): Call[] {
  const receipts = new Map(run.evidence.map((e) => [e.operationId, e.receipt?.status]));
  return run.turns.flatMap((turn) =>
    turn.parts
      .filter((p) => p.type === "toolCall" && p.call)
      .map((p, k) => ({
        toolId: p.call!.toolId,
        key: p.call!.toolId + " " + canonical(p.call!.arguments ?? {}),
        status: receipts.get(operationId(run.id, (turn.index ?? 0) + 1, k)),
      })),
  );
}

// A turn that brought nothing new: no call succeeded in it.
function noProgressTurns(run: RunSnapshot): number {
  const receipts = new Map(run.evidence.map((e) => [e.operationId, e.receipt?.status]));
  let n = 0;
  for (let i = run.turns.length - 1; i >= 0; i -= 1) {
    const turn = run.turns[i];
    const made = turn.parts.filter((p) => p.type === "toolCall" && p.call);
    if (turn.disposition !== "continue" && made.length === 0) break;
    if (made.some((_, k) => receipts.get(operationId(run.id, (turn.index ?? 0) + 1, k)) === "succeeded")) break;
    n += 1;
  }
  return n;
}

function label(key: string): string {
  return key.length > 80 ? key.slice(0, 79) + "…" : key;
}

export function stateBlock(run: RunSnapshot): string | null {
  const config = (run.config ?? {}) as Rec;
  const execution = (run.execution ?? {}) as Rec;
  const budget = (execution.budget ?? {}) as Rec;
  const recovery = (config.recovery ?? {}) as Rec;
  const limits = [
    near("Шаг ", count(run.stepCount), config.maxSteps),
    near("Запросов к модели: ", count(execution.modelRequests), budget.modelRequests),
    near("Ходов без нового результата: ", noProgressTurns(run), recovery.maxNoProgressTurns),
  ].filter((l): l is string => l !== null);
  const lines: string[] = [];
  if (limits.length) lines.push(limits.join(". ") + ".");

  const all = calls(run);
  const seen = new Map<string, number>();
  for (const c of all) seen.set(c.key, (seen.get(c.key) ?? 0) + 1);
  const repeats = [...seen].filter(([, n]) => n > 1).map(([key, n]) => label(key) + " — " + n + "-й раз");
  if (repeats.length) lines.push("Повторы: " + repeats.slice(0, 5).join("; ") + ".");

  const failing = new Map<string, number>();
  for (const c of all) failing.set(c.toolId, c.status === "failed" || c.status === "outcome_unknown" ? (failing.get(c.toolId) ?? 0) + 1 : 0);
  const failures = [...failing].filter(([, n]) => n > 1).map(([tool, n]) => tool + " — " + n);
  if (failures.length) lines.push("Подряд неудачно: " + failures.slice(0, 5).join("; ") + ".");

  const plan = (run.task as { plan?: unknown } | undefined)?.plan;
  const current = Array.isArray(plan) ? (plan as Rec[]).find((s) => s?.status === "in_progress" && typeof s.title === "string") : undefined;
  if (current) lines.push("Текущий шаг плана: «" + String(current.title).slice(0, 120) + "».");

  if (!lines.length) return null;
  let body = lines.join("\n");
  if (body.length > STATE_BLOCK_MAX) body = body.slice(0, STATE_BLOCK_MAX - 1) + "…";
  return "<состояние>\n" + body + "\n</состояние>";
}
