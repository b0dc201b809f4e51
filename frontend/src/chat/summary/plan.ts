// The plan section of the summary: the running task's plan steps and the state of each.
import { agentQuestions } from "../messages/questions";

export interface PlanStep {
  title: string;
  state: string;
}

export interface PlanView {
  done: number;
  total: number;
  steps: PlanStep[];
  question: { state: "Ожидает ответа" | "Ответ получен"; text: string } | null;
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null);
const DONE = new Set(["done", "completed"]);
const LIVE = new Set(["queued", "running"]);

/** The plan of a run summary when it is valid: 1 to 8 titled steps; null otherwise. */
export function planView(agentRun: unknown): PlanView | null {
  const run = rec(agentRun);
  const plan = rec(run?.task)?.plan;
  if (!Array.isArray(plan) || !plan.length || plan.length > 8) return null;
  const steps = plan.map(rec);
  if (steps.some((s) => !s || typeof s.title !== "string" || !s.title.trim())) return null;
  const stale = new Set<string>();
  const states = rec(run?.task)?.requirementStates;
  if (Array.isArray(states)) for (const s of states.map(rec)) if (s && s.status === "stale" && typeof s.id === "string") stale.add(s.id);
  const interrupted = !!rec(run?.interruption) && rec(run?.interruption)!.status !== "resumed";
  const running = LIVE.has(String(run?.state ?? "")) && !interrupted;
  let done = 0;
  const shown = steps.map((s) => {
    const status = String(s!.status ?? "");
    const ids = Array.isArray(s!.requirementIds) ? s!.requirementIds : [];
    if (DONE.has(status)) done++;
    const state = ids.some((id) => typeof id === "string" && stale.has(id))
      ? "Нужна повторная проверка"
      : DONE.has(status) ? "Завершён"
      : status === "in_progress" ? (running ? "Выполняется" : "Приостановлен")
      : "Ожидает";
    return { title: (s!.title as string).trim(), state };
  });
  const questions = agentQuestions(agentRun);
  const pending = questions.find((q) => q.state === "pending");
  const answered = [...questions].reverse().find((q) => q.state === "answered");
  const question = pending
    ? { state: "Ожидает ответа" as const, text: pending.text }
    : answered ? { state: "Ответ получен" as const, text: answered.answer ?? answered.text } : null;
  return { done, total: steps.length, steps: shown, question };
}
