// Where a kernel run stands with its LEX plan, read from its successful receipts: whether the plan was
// read, saved (proposed or patched) and opened after the last save, and which version that was.
import type { RunSnapshot } from "./runTypes";

type Rec = Record<string, unknown>;

export const LEX_SERVER = "velquin-lex";
export const LEX_READ = "lex_plan_read";
export const LEX_PROPOSE = "lex_plan_propose";
export const LEX_PATCH = "lex_plan_patch";
export const LEX_OPEN = "lex_open";

/** A saved brief (ТЗ) as the plan tools keep it. */
export type Plan = Rec & { title: string; steps: Array<Rec & { id: string }> };

/** A patch's fields replace the plan's; its stepEdits change only the named fields of existing steps. */
export function applyPatch(base: Plan, patch: Rec): Plan {
  const { stepEdits, ...fields } = patch;
  const next = { ...base, ...fields } as Plan;
  if (Array.isArray(stepEdits)) {
    const edits = new Map((stepEdits as Rec[]).map((e) => [e.id, e]));
    next.steps = next.steps.map((step) => (edits.has(step.id) ? { ...step, ...edits.get(step.id) } : step));
  }
  return next;
}

export interface LexSelection {
  planId: string;
  revisionId: string;
}

export interface LexProgress {
  /** The run may plan in LEX: its chat offers the LEX plan tools. */
  bound: boolean;
  read: boolean;
  saved: boolean;
  opened: boolean;
  /** The version the last save made. */
  selection: LexSelection | null;
  saveOperation: string | null;
  openOperation: string | null;
  /** The turn (from 0) whose call made the last save. */
  saveTurn: number | null;
  /** What the journal was after the last save: what a patch of that version must name. */
  saveContext: { baseSequence: number; goalRevision: string } | null;
  /** How the last opening of the saved version laid it out. */
  orientation: "TB" | "LR" | null;
  /** The LEX calls that failed, with their turns (from 0). */
  failures: Array<{ name: string; turn: number | null }>;
}

// A receipt's data is the tool's JSON answer, or an envelope that carries it as structured content.
function answerOf(data: unknown): Rec | null {
  if (typeof data !== "string") return null;
  try {
    const value = JSON.parse(data) as unknown;
    if (!value || typeof value !== "object" || Array.isArray(value)) return null;
    const inner = (value as Rec).structuredContent;
    return inner && typeof inner === "object" && !Array.isArray(inner) ? (inner as Rec) : (value as Rec);
  } catch {
    return null;
  }
}

function selectionOf(answer: Rec | null): LexSelection | null {
  const planId = answer?.planId;
  const revisionId = answer?.revisionId;
  return typeof planId === "string" && typeof revisionId === "string" ? { planId, revisionId } : null;
}

function contextOf(answer: Rec | null): LexProgress["saveContext"] {
  const context = answer?.context as Rec | undefined;
  return context && typeof context.baseSequence === "number" && typeof context.goalRevision === "string"
    ? { baseSequence: context.baseSequence, goalRevision: context.goalRevision }
    : null;
}

// Operation ids end with the call's turn number (from 1) and its place in the turn.
function turnOf(operationId: string | undefined): number | null {
  const turn = Number(operationId?.split(":").at(-2));
  return Number.isSafeInteger(turn) && turn > 0 ? turn - 1 : null;
}

interface LexReceipt {
  name: string;
  ok: boolean;
  operationId: string | undefined;
  answer: Rec | null;
  arguments: Rec;
}

// The run's successful LEX calls in journal order, with their arguments and answers.
function lexReceipts(run: RunSnapshot): { bound: boolean; receipts: LexReceipt[] } {
  const names = new Map<string, string>();
  let bound = false;
  for (const route of run.request?.toolRoutes ?? []) {
    if (route.serverId !== LEX_SERVER) continue;
    names.set(route.id, route.name);
    if (route.name === LEX_READ) bound = true;
  }
  const calls = new Map<string, Rec>();
  for (const turn of run.turns) {
    turn.parts.filter((p) => p.type === "toolCall" && p.call).forEach((p, k) => calls.set(run.id + ":" + ((turn.index ?? 0) + 1) + ":" + k, p.call!.arguments ?? {}));
  }
  const receipts: LexReceipt[] = [];
  for (const e of run.evidence ?? []) {
    const name = e.toolId ? names.get(e.toolId) : undefined;
    if (!name) continue;
    const ok = e.receipt?.status === "succeeded";
    receipts.push({ name, ok, operationId: e.operationId, answer: ok ? answerOf(e.receipt?.data) : null, arguments: calls.get(e.operationId) ?? {} });
  }
  return { bound, receipts };
}

export function lexProgress(run: RunSnapshot): LexProgress {
  const { bound, receipts } = lexReceipts(run);
  const progress: LexProgress = { bound, read: false, saved: false, opened: false, selection: null, saveOperation: null, openOperation: null, saveTurn: null, saveContext: null, orientation: null, failures: [] };
  for (const { name, ok, operationId, answer } of receipts) {
    if (!ok) {
      progress.failures.push({ name, turn: turnOf(operationId) });
      continue;
    }
    if (name === LEX_READ) progress.read = true;
    if (name === LEX_PROPOSE || name === LEX_PATCH) {
      Object.assign(progress, {
        saved: true, opened: false, openOperation: null, orientation: null,
        saveOperation: operationId ?? null, saveTurn: turnOf(operationId), selection: selectionOf(answer), saveContext: contextOf(answer),
      });
    }
    // only an opening of the saved version delivers it; the bare map or another plan does not
    const shown = selectionOf(answer);
    if (name === LEX_OPEN && progress.selection && shown?.planId === progress.selection.planId && shown.revisionId === progress.selection.revisionId) {
      Object.assign(progress, { opened: true, openOperation: operationId ?? null, orientation: answer?.orientation === "LR" ? "LR" : "TB" });
    }
  }
  return progress;
}

const isPlan = (v: unknown): v is Plan => !!v && typeof v === "object" && !Array.isArray(v) && Array.isArray((v as Rec).steps);

/**
 * The brief the run's last save left, rebuilt from the run's own calls: a proposal carries the
 * whole plan, a patch changes a version the run proposed or read. Null when the base is not in the run.
 */
export function savedBrief(run: RunSnapshot): (LexSelection & { plan: Plan }) | null {
  const versions = new Map<string, Plan>();
  const key = (planId: unknown, revisionId: unknown) => String(planId) + "\u0000" + String(revisionId);
  let last: (LexSelection & { plan: Plan }) | null = null;
  for (const { name, ok, answer, arguments: args } of lexReceipts(run).receipts) {
    if (!ok) continue;
    const selection = selectionOf(answer);
    if (name === LEX_READ && isPlan(answer?.plan)) {
      const { planId, revisionId, latest: _latest, ...plan } = answer.plan as Plan;
      versions.set(key(planId, revisionId), plan as Plan);
      continue;
    }
    if ((name !== LEX_PROPOSE && name !== LEX_PATCH) || !selection) continue;
    const base = name === LEX_PATCH ? versions.get(key(args.planId, args.revisionId)) : undefined;
    const plan = name === LEX_PROPOSE ? (isPlan(args.plan) ? args.plan : null) : base && args.patch && typeof args.patch === "object" ? applyPatch(base, args.patch as Rec) : null;
    last = plan ? { ...selection, plan } : null;
    if (plan) versions.set(key(selection.planId, selection.revisionId), plan);
  }
  return last;
}

/** What the task review is told about the plan's delivery: saved, opened, which version, and the
 *  operations that show it, or that its quality is for the review to judge. Null outside LEX tasks. */
export function lexDelivery(run: RunSnapshot): Rec | null {
  const lex = lexProgress(run);
  const planTask = (run.task as { mode?: unknown } | undefined)?.mode === "plan";
  if (!lex.bound || (!planTask && !lex.saved)) return null;
  const head = { saved: lex.saved, opened: lex.opened, selection: lex.selection };
  if (lex.saved && lex.opened && lex.saveOperation && lex.openOperation) return { ...head, operationIds: { saved: lex.saveOperation, opened: lex.openOperation } };
  return { ...head, quality: "requires_review" };
}

/** The run summary's LEX plan: the version the run saved, where it lives and how it was laid out. */
export function lexPlanOfRun(run: RunSnapshot): Rec | null {
  const lex = lexProgress(run);
  if (!lex.saved || !lex.selection) return null;
  const cwd = (run.request as { binding?: { cwd?: unknown }; cwd?: unknown } | undefined);
  const folder = [cwd?.binding?.cwd, cwd?.cwd].find((v) => typeof v === "string" && v !== "") as string | undefined;
  const where = folder ? { projectId: folder, scope: "project" } : { projectId: run.chatId ?? null, scope: "chat" };
  return { ...where, ...lex.selection, orientation: lex.orientation ?? "TB" };
}
