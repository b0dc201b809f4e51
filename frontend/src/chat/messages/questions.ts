// The agent questions of one answer, read from its run summary.

export interface AgentQuestion {
  id: string;
  title: string | null;
  text: string;
  options: string[];
  state: "pending" | "answered" | "superseded";
  answer: string | null;
}

export const ANSWER_MAX = 16_000;

const rec = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

function options(raw: unknown): string[] | null {
  if (raw === undefined || raw === null) return [];
  if (!Array.isArray(raw) || raw.length > 4) return null;
  const out: string[] = [];
  for (const o of raw) {
    const text = typeof o === "string" ? o : typeof rec(o)?.label === "string" ? (rec(o)!.label as string) : null;
    if (text === null || text.length < 1 || text.length > 240 || out.includes(text)) return null;
    out.push(text);
  }
  return out;
}

/**
 * The valid questions of a run summary, in order. A question is pending only while the run's
 * interaction waits on it; malformed entries are left out rather than shown half.
 */
export function agentQuestions(agentRun: unknown): AgentQuestion[] {
  const run = rec(agentRun);
  if (!run || !Array.isArray(run.questions)) return [];
  const interaction = rec(run.interaction);
  const waiting = interaction?.status === "pending" ? String(interaction.questionId ?? "") : null;
  const out: AgentQuestion[] = [];
  for (const raw of run.questions) {
    const q = rec(raw);
    if (!q || typeof q.id !== "string" || !q.id) continue;
    const text = typeof q.question === "string" ? q.question : typeof q.text === "string" ? q.text : null;
    if (!text || text.length > 2000) continue;
    const opts = options(q.options);
    if (!opts) continue;
    const answer = typeof q.answer === "string" ? q.answer : rec(q.answer) && typeof rec(q.answer)!.text === "string" ? (rec(q.answer)!.text as string) : null;
    const state: AgentQuestion["state"] =
      answer !== null || q.status === "answered" ? "answered" : q.status === "superseded" || waiting !== q.id ? "superseded" : "pending";
    out.push({ id: q.id, title: typeof q.title === "string" && q.title ? q.title : null, text, options: opts, state, answer });
  }
  return out;
}

/** The text sent for an answer: the free answer when given, else the chosen option. */
export function answerText(q: AgentQuestion, chosen: number | null, free: string): string | null {
  const typed = free.trim();
  if (typed) return typed.length > ANSWER_MAX ? null : typed;
  return chosen !== null && q.options[chosen] !== undefined ? q.options[chosen] : null;
}

/** The radio group's keys: arrows move and wrap, Home and End jump; other keys change nothing. */
export function moveChoice(key: string, current: number | null, count: number): number | null {
  if (!count) return null;
  const at = current ?? -1;
  switch (key) {
    case "ArrowDown":
    case "ArrowRight":
      return (at + 1) % count;
    case "ArrowUp":
    case "ArrowLeft":
      return at <= 0 ? count - 1 : at - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return current;
  }
}

/** An option chosen by its number from the composer; n tells a repeat of the same number apart. */
export interface QuestionPick {
  questionId: string;
  index: number;
  n: number;
}

/** The option a number key of an empty composer picks, or null when the key picks none. */
export function optionByKey(key: string, options: number): number | null {
  if (!/^[1-9]$/.test(key)) return null;
  const index = Number(key) - 1;
  return index < options ? index : null;
}
