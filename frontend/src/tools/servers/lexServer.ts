// velquin-lex, its plan tools: the chat's specification draft is read, proposed and patched in the
// project map's journal. A write prepared on an older journal or goal is refused whole.
import type { ToolDefinition } from "../../agent/toolRegistry";
import type { Args } from "./args";
import { appendEvent, canonical, checkPlanWrite, emptyRecord, foldJournal, latest, applyPatch, type LexRecord, type Plan } from "./lexJournal";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";
import type { WriteQueue } from "./toolState";

export interface LexBridge {
  lexStoreRead?: (account: string, id: string) => Promise<unknown>;
  lexStoreWrite?: (account: string, record: unknown) => Promise<unknown>;
}

export interface LexContext {
  account: string;
  folder: string;
  chatId: string;
  queue: WriteQueue;
  now?: () => string;
  newId?: () => string;
}

const ID = { type: "string", minLength: 1, maxLength: 160 } as const;
const TEXT = { type: "string", maxLength: 8000 } as const;
const TEXTS = { type: "array", maxItems: 100, items: TEXT } as const;
const closed = (properties: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties, required, additionalProperties: false });

const STEP = closed(
  {
    id: ID,
    title: { type: "string", minLength: 1, maxLength: 500 },
    kind: { enum: ["task", "experiment", "decision", "verification"] },
    stageId: ID,
    description: TEXT,
    purpose: TEXT,
    inputs: TEXTS,
    outputs: TEXTS,
    verification: TEXT,
    criterionIds: { type: "array", maxItems: 100, items: ID },
    sourceIds: { type: "array", maxItems: 100, items: ID },
    dependsOn: { type: "array", maxItems: 400, uniqueItems: true, items: ID },
    status: { enum: ["todo", "active", "done", "cancelled"] },
    evidence: { type: "array", maxItems: 100, items: closed({ sourceId: ID, description: TEXT, outcome: { enum: ["supports", "refutes", "inconclusive"] } }, ["sourceId", "description", "outcome"]) },
  },
  ["id", "title"],
);

const PLAN_FIELDS = {
  title: { type: "string", minLength: 1, maxLength: 500 },
  summary: { type: "string", maxLength: 12000 },
  steps: { type: "array", minItems: 1, maxItems: 400, items: STEP },
  stages: { type: "array", maxItems: 100, items: closed({ id: ID, title: { type: "string", minLength: 1, maxLength: 500 }, description: TEXT }, ["id", "title"]) },
  assumptions: { type: "array", maxItems: 100, items: closed({ id: ID, text: TEXT, sourceIds: { type: "array", maxItems: 100, items: ID }, status: { enum: ["unverified", "supported", "refuted"] } }, ["id", "text"]) },
  alternatives: { type: "array", maxItems: 100, items: closed({ id: ID, title: { type: "string", minLength: 1, maxLength: 500 }, description: TEXT }, ["id", "title"]) },
  questions: TEXTS,
};

const WRITE_BASE = {
  requestId: { ...ID, description: "Новый уникальный id операции; при повторе после неясного ответа — тот же id и те же аргументы." },
  baseSequence: { type: "integer", minimum: 0, description: "context.baseSequence из последнего lex_plan_read." },
  goalRevision: { type: "string", minLength: 1, maxLength: 16000, description: "context.goalRevision из последнего lex_plan_read, без изменений." },
};

// the registry takes plain trees only: the shared parts above are copied into each schema
const tree = <T,>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export const LEX_PLAN_TOOLS: ToolDefinition[] = tree([
  {
    name: "lex_plan_read",
    description: "Читает ТЗ проекта в LEX: вызови с {} для начала, даже в пустом проекте. Возвращает context.baseSequence и context.goalRevision для записи, цель, критерии и версии.",
    inputSchema: closed({ planId: ID, revisionId: ID }),
    annotations: { readOnlyHint: true, destructiveHint: false },
  },
  {
    name: "lex_plan_propose",
    description: "Сохраняет полный черновик ТЗ этого чата в LEX новой версией. Идемпотентно по requestId.",
    inputSchema: closed({ ...WRITE_BASE, plan: closed(PLAN_FIELDS, ["title", "steps"]) }, ["requestId", "baseSequence", "goalRevision", "plan"]),
    annotations: { readOnlyHint: false, destructiveHint: false },
  },
  {
    name: "lex_plan_patch",
    description: "Исправляет сохранённое ТЗ новой версией: поля плана заменяются, stepEdits меняют только названные поля существующих шагов.",
    inputSchema: closed(
      {
        ...WRITE_BASE,
        planId: ID,
        revisionId: ID,
        patch: {
          ...closed({ ...PLAN_FIELDS, stepEdits: { type: "array", minItems: 1, maxItems: 400, items: { ...closed({ id: ID, title: { type: "string", minLength: 1, maxLength: 500 }, description: TEXT, verification: TEXT }, ["id"]), minProperties: 2 } } }),
          minProperties: 1,
        },
      },
      ["requestId", "planId", "revisionId", "baseSequence", "goalRevision", "patch"],
    ),
    annotations: { readOnlyHint: false, destructiveHint: false },
  },
]);

async function recordId(folder: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(folder));
  return "lex-" + [...new Uint8Array(digest)].slice(0, 16).map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function readRecord(bridge: LexBridge, ctx: LexContext): Promise<LexRecord> {
  const id = await recordId(ctx.folder);
  const stored = await (bridge.lexStoreRead as NonNullable<LexBridge["lexStoreRead"]>)(ctx.account, id);
  if (stored === null || stored === undefined) return emptyRecord(id, ctx.folder);
  const r = stored as Partial<LexRecord>;
  return { id, projectId: r.projectId ?? ctx.folder, schema: typeof r.schema === "number" ? r.schema : 1, views: r.views ?? {}, updatedAt: r.updatedAt ?? null, events: Array.isArray(r.events) ? r.events : [] };
}

// A plan's steps must have unique ids, and what they depend on must exist.
function planProblem(plan: Plan): string | null {
  const ids = new Set<string>();
  for (const step of plan.steps) {
    if (ids.has(step.id)) return `Шаг ${step.id} встречается дважды. Ничего не записано.`;
    ids.add(step.id);
  }
  for (const step of plan.steps) for (const dep of (step.dependsOn as string[] | undefined) ?? []) if (!ids.has(dep)) return `Шаг ${step.id} зависит от неизвестного шага ${dep}. Ничего не записано.`;
  return null;
}

const json = (value: unknown) => JSON.stringify(value, null, 1);

async function planRead(bridge: LexBridge, ctx: LexContext, args: Args): Promise<McpToolResult> {
  const record = await readRecord(bridge, ctx);
  const folded = foldJournal(record);
  const chosen = typeof args.planId === "string" ? folded.plans.get(args.planId) : [...folded.plans.values()].find((p) => p.chatId === ctx.chatId) ?? [...folded.plans.values()][0];
  if (typeof args.planId === "string" && !chosen) return errorResult(`ТЗ ${args.planId} в LEX нет.`);
  const revision = chosen && (typeof args.revisionId === "string" ? chosen.revisions.find((r) => r.revisionId === args.revisionId) : latest(chosen));
  if (chosen && !revision) return errorResult(`Версии ${String(args.revisionId)} у ТЗ ${chosen.planId} нет.`);
  const answer = {
    context: { baseSequence: folded.sequence, goalRevision: folded.goalRevision },
    intent: folded.intent,
    plan: chosen && revision ? { planId: chosen.planId, revisionId: revision.revisionId, latest: revision === latest(chosen), ...revision.plan } : null,
    versions: chosen ? chosen.revisions.map((r) => ({ revisionId: r.revisionId, sequence: r.sequence })) : [],
    ...(folded.broken ? { problem: folded.broken } : {}),
  };
  return textResult(json(answer), answer);
}

async function planWrite(bridge: LexBridge, ctx: LexContext, name: string, args: Args): Promise<McpToolResult> {
  const record = await readRecord(bridge, ctx);
  const folded = foldJournal(record);
  const write = { requestId: String(args.requestId), baseSequence: Number(args.baseSequence), goalRevision: String(args.goalRevision), arguments: { name, args }, chatId: ctx.chatId };
  const check = checkPlanWrite(record, folded, write);
  if (check.kind === "repeat") return textResult(json(check.event.body.answer), check.event.body.answer);
  if (check.kind === "refused") return errorResult(check.text);
  if (check.kind === "conflict") return { ...errorResult(check.text + "\n" + json(check.since)), structuredContent: { conflict: true, context: { baseSequence: folded.sequence, goalRevision: folded.goalRevision }, since: check.since } };
  const newId = ctx.newId ?? (() => crypto.randomUUID());
  let plan: Plan;
  let body: Record<string, unknown>;
  const revisionId = newId();
  if (name === "lex_plan_propose") {
    plan = args.plan as Plan;
    const own = [...folded.plans.values()].find((p) => p.chatId === ctx.chatId);
    body = { planId: own?.planId ?? newId(), revisionId, goalRevision: write.goalRevision, plan };
  } else {
    const state = folded.plans.get(String(args.planId));
    if (!state) return errorResult(`ТЗ ${String(args.planId)} в LEX нет.`);
    if (latest(state).revisionId !== args.revisionId) return errorResult(`Версия ${String(args.revisionId)} не последняя; прочитай ТЗ заново через lex_plan_read.`);
    const patch = args.patch as Record<string, unknown>;
    const known = new Set(latest(state).plan.steps.map((s) => s.id));
    const unknown = ((patch.stepEdits as Array<{ id: string }> | undefined) ?? []).find((e) => !known.has(e.id));
    if (unknown) return errorResult(`Шага ${unknown.id} в ТЗ нет; stepEdits меняют только существующие шаги.`);
    plan = applyPatch(latest(state).plan, patch);
    body = { planId: state.planId, revisionId, baseRevisionId: args.revisionId, goalRevision: write.goalRevision, patch };
  }
  const problem = planProblem(plan);
  if (problem) return errorResult(problem);
  const answer = { planId: body.planId, revisionId, context: { baseSequence: folded.sequence + 1, goalRevision: folded.goalRevision } };
  const now = (ctx.now ?? (() => new Date().toISOString()))();
  const next = appendEvent(record, name === "lex_plan_propose" ? "plan.proposed" : "plan.patched", { ...body, arguments: canonical(write.arguments), answer }, { key: "request:" + write.requestId, kind: "agent", chatId: ctx.chatId }, now, newId());
  await (bridge.lexStoreWrite as NonNullable<LexBridge["lexStoreWrite"]>)(ctx.account, next);
  return textResult(json(answer), answer);
}

export async function lexTool(bridge: LexBridge, ctx: LexContext, name: string, args: Args): Promise<McpToolResult> {
  try {
    if (name === "lex_plan_read") return await planRead(bridge, ctx, args);
    if (name === "lex_plan_propose" || name === "lex_plan_patch") return await ctx.queue.run(await recordId(ctx.folder), () => planWrite(bridge, ctx, name, args));
    return errorResult("not_built: " + name);
  } catch (error) {
    return errorResult(`LEX недоступен: ${messageOf(error)}`);
  }
}
