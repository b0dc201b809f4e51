// Where a kernel run stands with its LEX plan, read from its successful receipts: whether the plan was
// read, saved (proposed or patched) and opened after the last save, and which version that was.
import type { RunSnapshot } from "./runProjection";

type Rec = Record<string, unknown>;

export const LEX_SERVER = "velquin-lex";
export const LEX_READ = "lex_plan_read";
export const LEX_PROPOSE = "lex_plan_propose";
export const LEX_PATCH = "lex_plan_patch";
export const LEX_OPEN = "lex_open";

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

export function lexProgress(run: RunSnapshot): LexProgress {
  const progress: LexProgress = { bound: false, read: false, saved: false, opened: false, selection: null, saveOperation: null, openOperation: null };
  const names = new Map<string, string>();
  for (const route of run.request?.toolRoutes ?? []) {
    if (route.serverId !== LEX_SERVER) continue;
    names.set(route.id, route.name);
    if (route.name === LEX_READ) progress.bound = true;
  }
  for (const e of run.evidence ?? []) {
    const item = e as { toolId?: string; operationId?: string; receipt?: { status?: string; data?: unknown } };
    const name = item.toolId ? names.get(item.toolId) : undefined;
    if (!name || item.receipt?.status !== "succeeded") continue;
    if (name === LEX_READ) progress.read = true;
    if (name === LEX_PROPOSE || name === LEX_PATCH) {
      Object.assign(progress, { saved: true, opened: false, openOperation: null, saveOperation: item.operationId ?? null, selection: selectionOf(answerOf(item.receipt.data)) });
    }
    // only an opening of the saved version delivers it; the bare map or another plan does not
    const shown = selectionOf(answerOf(item.receipt.data));
    if (name === LEX_OPEN && progress.selection && shown?.planId === progress.selection.planId && shown.revisionId === progress.selection.revisionId) {
      Object.assign(progress, { opened: true, openOperation: item.operationId ?? null });
    }
  }
  return progress;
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
