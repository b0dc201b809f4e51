// The review of a saved LEX brief (ТЗ) against what the person actually asked: the person's own
// statements get r-IDs, the review must say for each whether the brief covers it, and a brief that
// leaves one out goes back to work for a repair instead of being accepted.
import { lexProgress, savedBrief, type Plan } from "./lexRun";
import type { RunSnapshot } from "./runTypes";

type Rec = Record<string, unknown>;

export interface SourceStatement {
  id: string;
  text: string;
}

export const SOURCE_CHECK_STATUSES = ["covered", "partial", "missing", "contradicted"] as const;

const MAX_STATEMENTS = 48;
const MAX_STATEMENT = 600;
// the review shares the model's context with the request and the operations: the text is kept short
const MAX_BRIEF = 12000;
const SHORT_FIELD = 200;
const OUTLINE_STEPS = 80;
const BULLET = /^\s*(?:[-*•–]|\d{1,3}[.)])\s+/u;
// a sentence ends at . ! ? or … followed by a blank; abbreviations are rare in requests and only split finer
const SENTENCE_END = /(?<=[.!?…])\s+(?=\S)/u;

function pieces(text: string): string[] {
  const out: string[] = [];
  for (const line of text.replace(/```[\s\S]*?```/g, " ").split(/\r?\n/)) {
    const bare = line.replace(BULLET, "").trim();
    if (!bare) continue;
    for (const sentence of bare.split(SENTENCE_END)) {
      const s = sentence.trim();
      if (/\p{L}.*\p{L}/u.test(s)) out.push(s.length > MAX_STATEMENT ? s.slice(0, MAX_STATEMENT - 1) + "…" : s);
    }
  }
  return out;
}

// Too many statements are joined with their neighbours, so that every word the person wrote is still checked.
function bounded(list: string[]): string[] {
  let out = list;
  while (out.length > MAX_STATEMENTS) {
    const joined: string[] = [];
    for (let i = 0; i < out.length; i += 2) joined.push(out.slice(i, i + 2).join(" "));
    out = joined;
  }
  return out;
}

function steeringTexts(run: RunSnapshot): string[] {
  const s = (run.steering ?? {}) as { appliedRevision?: unknown; items?: unknown };
  const applied = typeof s.appliedRevision === "number" ? s.appliedRevision : 0;
  const items = Array.isArray(s.items) ? (s.items as Rec[]).slice(0, applied) : [];
  return items.map((i) => (typeof i.text === "string" ? i.text : "")).filter(Boolean);
}

function answers(run: RunSnapshot): string[] {
  const out: string[] = [];
  for (const q of run.questions ?? []) {
    const question = (q.arguments as Rec | undefined)?.question;
    const answer = (q.answer as Rec | undefined)?.text ?? q.answer;
    if (typeof question === "string" && typeof answer === "string" && answer.trim()) out.push("Ответ на «" + question.slice(0, 200) + "»: " + answer.trim());
  }
  return out;
}

/** The person's statements the brief is checked against: the request, its changes and the person's answers. */
export function sourceStatements(run: RunSnapshot): SourceStatement[] {
  const text = (run.request as Rec | undefined)?.text;
  const own = [typeof text === "string" ? text : "", ...steeringTexts(run)].flatMap(pieces);
  return bounded([...own, ...answers(run)]).map((s, k) => ({ id: "r" + (k + 1), text: s }));
}

const cut = (v: unknown, n: number) => (typeof v === "string" && v.length > n ? v.slice(0, n - 1) + "…" : v);

// A large brief is shown by its outline: its first steps' titles, descriptions and checks, cut short.
function shown(plan: Plan): { plan: Rec; truncated: boolean } {
  if (JSON.stringify(plan).length <= MAX_BRIEF) return { plan, truncated: false };
  const steps = plan.steps.slice(0, OUTLINE_STEPS).map((s) => ({ id: s.id, title: cut(s.title, SHORT_FIELD), description: cut(s.description, SHORT_FIELD), verification: cut(s.verification, SHORT_FIELD) }));
  const omitted = plan.steps.length - steps.length;
  return { plan: { title: plan.title, summary: cut(plan.summary, 1000), steps, ...(omitted > 0 ? { omittedSteps: omitted } : {}) }, truncated: true };
}

export interface BriefReview {
  sourceStatements: SourceStatement[];
  specification: Rec | null;
  sourceQualityChecks: Rec[];
}

/** What a review of a run that saved a LEX brief is given beside the usual data; null for other reviews. */
export function briefReview(run: RunSnapshot): BriefReview | null {
  const lex = lexProgress(run);
  if (!lex.bound || !lex.saved) return null;
  const statements = sourceStatements(run);
  if (statements.length === 0) return null;
  const saved = savedBrief(run);
  const checks: Rec[] = [];
  if (!saved) checks.push({ id: "q1", check: "specification_text", status: "unavailable", note: "Текст сохранённой версии не восстановлен из журнала; прочитай его через lex_plan_read." });
  else {
    const unchecked = saved.plan.steps.filter((s) => typeof s.verification !== "string" || !s.verification.trim()).map((s) => s.id);
    checks.push({ id: "q1", check: "steps_without_verification", status: unchecked.length ? "found" : "none", stepIds: unchecked.slice(0, 64) });
  }
  const view = saved ? shown(saved.plan) : null;
  return {
    sourceStatements: statements,
    specification: saved && view ? { planId: saved.planId, revisionId: saved.revisionId, ...(view.truncated ? { truncated: true } : {}), plan: view.plan } : null,
    sourceQualityChecks: checks,
  };
}

export const SOURCE_REVIEW_RULES =
  "Source statement check (final batch). sourceStatements are the person's own statements with r-IDs; specification is the saved LEX plan; " +
  "sourceQualityChecks are the application's findings about it. For every r-ID return exactly one sourceChecks entry {id, status, note}: " +
  "covered when the saved plan states it, partial when it states only part of it, missing when it is absent, contradicted when it says otherwise. " +
  "A greeting or a remark that asks for nothing is covered. If any statement is not covered, decision is continue and nextAction says what to change " +
  "in the saved plan with lex_plan_patch. Write every note and nextAction in Russian.";

export const SOURCE_CHECKS_SCHEMA = {
  type: "array",
  items: {
    type: "object",
    additionalProperties: false,
    required: ["id", "status", "note"],
    properties: { id: { type: "string" }, status: { type: "string", enum: [...SOURCE_CHECK_STATUSES] }, note: { type: "string" } },
  },
};

/**
 * Holds a review's source checks to the statements it was given: one per r-ID (else issues for a
 * repair of the answer), and a "completed" that leaves statements uncovered is turned into
 * "continue", so that the brief is repaired rather than accepted.
 */
export function heldToSources(review: Rec, statements: SourceStatement[]): { review: Rec; issues: string[] } {
  const given = Array.isArray(review.sourceChecks) ? (review.sourceChecks as Rec[]) : [];
  const ids = new Set(statements.map((s) => s.id));
  const seen = new Set<string>();
  const issues: string[] = [];
  given.forEach((c, k) => {
    if (!ids.has(String(c.id)) || seen.has(String(c.id))) issues.push("sourceChecks[" + k + "].id: one entry per supplied r-ID");
    seen.add(String(c.id));
  });
  const absent = statements.filter((s) => !seen.has(s.id)).map((s) => s.id);
  if (absent.length) issues.push("sourceChecks: missing " + absent.slice(0, 16).join(", "));
  if (issues.length) return { review, issues: issues.slice(0, 16) };
  const uncovered = given.filter((c) => c.status !== "covered").map((c) => String(c.id));
  if (review.decision !== "completed" || uncovered.length === 0) return { review, issues: [] };
  const next = typeof review.nextAction === "string" && review.nextAction.trim() ? review.nextAction : "";
  return {
    review: { ...review, decision: "continue", nextAction: next || "Дополни ТЗ через lex_plan_patch: не покрыты исходные утверждения " + uncovered.join(", ") + "." },
    issues: [],
  };
}

/** The statements the last review found the brief lacking, with the review's note on each. */
export function uncoveredStatements(run: RunSnapshot): Array<SourceStatement & { status: string; note: string }> {
  const checks = ((run.task as { lastReview?: { sourceChecks?: unknown } } | undefined)?.lastReview?.sourceChecks ?? []) as Rec[];
  if (!Array.isArray(checks)) return [];
  const byId = new Map(sourceStatements(run).map((s) => [s.id, s.text]));
  return checks
    .filter((c) => c && c.status !== "covered" && byId.has(String(c.id)))
    .map((c) => ({ id: String(c.id), text: byId.get(String(c.id)) as string, status: String(c.status), note: typeof c.note === "string" ? c.note : "" }));
}
