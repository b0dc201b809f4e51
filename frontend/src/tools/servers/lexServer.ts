// velquin-lex, its plan tools: the chat's brief (ТЗ) draft is read, proposed and patched in the
// project map's journal. A write prepared on an older journal or goal is refused whole.
import type { ToolDefinition } from "../../agent/toolRegistry";
import type { LexPlanSummary } from "../../agent/prompts";
import type { Args } from "./args";
import { appendEvent, canonical, checkPlanWrite, emptyRecord, foldJournal, latest, applyPatch, LEX_SCHEMA, type LexRecord, type NodeType, type Plan } from "./lexJournal";
import { mirrorPlanNote, type PlanNoteBridge } from "./lexPlanNote";
import { explainItem, findItems, mapFindings, mapItems, mapOverview, nextNodeId, searchItems } from "./lexMap";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";
import type { WriteQueue } from "./toolState";

export interface LexBridge extends PlanNoteBridge {
  lexStoreRead?: (account: string, id: string) => Promise<unknown>;
  // expectedSequence: the number of events the record had when read; another writer's event since is a conflict
  lexStoreWrite?: (account: string, record: unknown, expectedSequence?: number) => Promise<unknown>;
}

export interface LexContext {
  account: string;
  folder: string;
  chatId: string;
  queue: WriteQueue;
  now?: () => string;
  newId?: () => string;
  // the chat's conversation as text, attached to a proposal so that a person sees where it came from
  chatText?: () => string;
  // shows the project's map or one plan beside the chat
  open?: (kind: "lex" | "plan", params: LexOpenParams) => void;
}

export interface LexOpenParams {
  projectPath: string;
  planId?: string;
  revisionId?: string;
  focusNodeId?: string;
  orientation?: "TB" | "LR";
}

// Tells every view of the project's map that its record changed.
export const LEX_CHANGED_EVENT = "velquin:lex-changed";

function announce(projectId: string): void {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(LEX_CHANGED_EVENT, { detail: { projectId } }));
}

export const CHAT_TEXT_LIMIT = 60_000;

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
  {
    name: "lex_open",
    description: "Открывает сохранённое ТЗ (planId/revisionId) или, без них, карту проекта в LEX рядом с чатом. focusNodeId выделяет узел; orientation TB — сверху вниз, LR — слева направо.",
    inputSchema: closed({ planId: ID, revisionId: ID, focusNodeId: ID, orientation: { enum: ["TB", "LR"] } }),
    annotations: { readOnlyHint: true, destructiveHint: false },
  },
]);

const QUERY = { type: "string", minLength: 1, maxLength: 500 } as const;
const READ_ONLY = { readOnlyHint: true, destructiveHint: false } as const;

export const LEX_MAP_TOOLS: ToolDefinition[] = tree([
  { name: "lex_search", description: "Ищет по карте проекта в LEX (цель, факты, ТЗ, шаги, договорённости): до 12 совпадений с фрагментами.", inputSchema: closed({ query: QUERY }, ["query"]), annotations: READ_ONLY },
  { name: "lex_context", description: "Контекст проекта в LEX: цель, критерии, факты и context.baseSequence / goalRevision.", inputSchema: closed({}), annotations: READ_ONLY },
  { name: "lex_overview", description: "Обзор карты проекта: ТЗ и их шаги по статусам, договорённости, связи, число находок. Начинай с него вопросы о проекте.", inputSchema: closed({}), annotations: READ_ONLY },
  { name: "lex_find", description: "Находит узлы карты по ID или названию: до 20 совпадений.", inputSchema: closed({ query: QUERY }, ["query"]), annotations: READ_ONLY },
  { name: "lex_explain", description: "Объясняет узел карты по ID (например TASK-12, REQ-3 или planId/stepId): его текст, на что он опирается, что опирается на него, связи и находки.", inputSchema: closed({ id: ID }, ["id"]), annotations: READ_ONLY },
  {
    name: "lex_propose",
    description: "Предлагает договорённость из чата (решение, задачу или требование) в карту проекта. Это не факт, пока человек не подтвердит его в LEX; одна договорённость на вызов, с цитатой.",
    inputSchema: closed(
      {
        type: { enum: ["decision", "task", "requirement"] },
        title: { type: "string", minLength: 1, maxLength: 500 },
        description: TEXT,
        relatesTo: { type: "array", maxItems: 100, uniqueItems: true, items: ID },
        quote: TEXT,
      },
      ["type", "title"],
    ),
    annotations: { readOnlyHint: false, destructiveHint: false },
  },
  { name: "lex_findings", description: "Находки по карте проекта (до 40): опровергнутые допущения, зависимости от отменённых или неизвестных шагов, шаги без проверки, предложения без подтверждения.", inputSchema: closed({}), annotations: READ_ONLY },
]);

// A folder's record id is worked out once: every new run's first request reads the folder's record,
// and the digest's own turn would otherwise hold that read back behind whatever the page does next.
const knownIds = new Map<string, string>();
const KNOWN_IDS = 64;

async function recordId(folder: string): Promise<string> {
  const known = knownIds.get(folder);
  if (known !== undefined) return known;
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(folder));
  const id = "lex-" + [...new Uint8Array(digest)].slice(0, 16).map((b) => b.toString(16).padStart(2, "0")).join("");
  if (knownIds.size >= KNOWN_IDS) knownIds.delete(knownIds.keys().next().value as string);
  knownIds.set(folder, id);
  return id;
}

export const lexRecordId = recordId;

export async function readLexRecord(bridge: LexBridge, account: string, folder: string): Promise<LexRecord> {
  const id = knownIds.get(folder) ?? (await recordId(folder));
  const stored = await (bridge.lexStoreRead as NonNullable<LexBridge["lexStoreRead"]>)(account, id);
  if (stored === null || stored === undefined) return emptyRecord(id, folder);
  const r = stored as Partial<LexRecord>;
  // a record stored before views were kept, or with views another program wrote, reads with none
  const views = r.views && typeof r.views === "object" && !Array.isArray(r.views) ? r.views : {};
  return { id, projectId: r.projectId ?? folder, schema: typeof r.schema === "number" ? r.schema : 1, views, updatedAt: r.updatedAt ?? null, events: Array.isArray(r.events) ? r.events : [] };
}

// What a new run is told of the folder's saved plans: the latest one, and how many there are.
export async function lexPlanSummary(bridge: LexBridge, account: string, folder: string): Promise<LexPlanSummary | null> {
  const plans = [...foldJournal(await readLexRecord(bridge, account, folder)).plans.values()];
  if (!plans.length) return null;
  const newest = plans.reduce((a, b) => (latest(b).sequence > latest(a).sequence ? b : a));
  const { plan } = latest(newest);
  return { title: plan.title, count: plans.length, steps: plan.steps.map((s) => String(s.title ?? s.id)) };
}

const readRecord = (bridge: LexBridge, ctx: LexContext) => readLexRecord(bridge, ctx.account, ctx.folder);

// Why a record may not be appended to, if it may not.
function unwritable(record: LexRecord, folded: ReturnType<typeof foldJournal>): string | null {
  if (record.schema > LEX_SCHEMA) return "Карта проекта записана более новой версией программы; изменять её здесь нельзя.";
  return folded.broken ? `Журнал карты проекта повреждён: ${folded.broken}` : null;
}

// Another page appended to the record between our read and our write.
class StoreConflict extends Error {}

// A write appends one event to the record as read (or, for views, none); the store refuses it if the record moved.
async function store(bridge: LexBridge, account: string, record: LexRecord, appended = 1): Promise<void> {
  try {
    await (bridge.lexStoreWrite as NonNullable<LexBridge["lexStoreWrite"]>)(account, record, record.events.length - appended);
  } catch (error) {
    if (/lex_conflict/.test(messageOf(error))) throw new StoreConflict(messageOf(error));
    throw error;
  }
  announce(record.projectId ?? "");
}

// A write the store refused is decided again on the record as it is now, which sees the other's event.
async function retrying<T>(work: () => Promise<T>): Promise<T> {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await work();
    } catch (error) {
      if (!(error instanceof StoreConflict) || attempt >= 3) throw error;
    }
  }
}

export interface LexUserWrite {
  account: string;
  folder: string;
  queue: WriteQueue;
  now?: () => string;
  newId?: () => string;
}

// A person's change (a fact, a confirmation): appended in the page's queue on the record as it is now.
export async function lexUserWrite(bridge: LexBridge, ctx: LexUserWrite, type: string, body: Record<string, unknown>): Promise<{ ok: true; sequence: number } | { ok: false; text: string }> {
  return ctx.queue.run(await recordId(ctx.folder), () => retrying(async () => {
    const record = await readLexRecord(bridge, ctx.account, ctx.folder);
    const folded = foldJournal(record);
    const problem = unwritable(record, folded);
    if (problem) return { ok: false as const, text: problem };
    const newId = ctx.newId ?? (() => crypto.randomUUID());
    const next = appendEvent(record, type, body, { key: "user:" + newId(), kind: "user" }, (ctx.now ?? (() => new Date().toISOString()))(), newId());
    await store(bridge, ctx.account, next);
    return { ok: true as const, sequence: next.events.length };
  }));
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
  await store(bridge, ctx.account, next);
  ctx.open?.("plan", { projectPath: ctx.folder, planId: String(body.planId), revisionId });
  // the note is a copy for reading; the plan is saved whether or not it could be written
  const noteId = await mirrorPlanNote(bridge, ctx.account, String(body.planId), revisionId, plan, now).catch(() => null);
  const shown = noteId ? { ...answer, noteId } : answer;
  return textResult(json(shown), shown);
}

async function openMap(bridge: LexBridge, ctx: LexContext, args: Args): Promise<McpToolResult> {
  const folded = foldJournal(await readRecord(bridge, ctx));
  const planId = typeof args.planId === "string" ? args.planId : undefined;
  const state = planId ? folded.plans.get(planId) : undefined;
  if (planId && !state) return errorResult(`ТЗ ${planId} в LEX нет.`);
  if (typeof args.revisionId === "string" && !state?.revisions.some((r) => r.revisionId === args.revisionId)) return errorResult(`Версии ${args.revisionId} у ТЗ ${planId ?? "—"} нет.`);
  const focus = typeof args.focusNodeId === "string" ? args.focusNodeId : undefined;
  if (focus && !mapItems(folded).some((i) => i.id === focus || (planId && i.id === planId + "/" + focus))) return errorResult(`Узла ${focus} в LEX нет; найди его ID через lex_find.`);
  if (!ctx.open) return errorResult("LEX нельзя открыть рядом с этим чатом.");
  const revisionId = typeof args.revisionId === "string" ? args.revisionId : state ? latest(state).revisionId : undefined;
  const params: LexOpenParams = { projectPath: ctx.folder, ...(planId ? { planId, revisionId } : {}), ...(focus ? { focusNodeId: focus } : {}), ...(args.orientation ? { orientation: args.orientation as "TB" | "LR" } : {}) };
  ctx.open(planId ? "plan" : "lex", params);
  const answer = { opened: planId ? "plan" : "lex", ...params };
  return textResult(json(answer), answer);
}

async function mapRead(bridge: LexBridge, ctx: LexContext, name: string, args: Args): Promise<McpToolResult> {
  const folded = foldJournal(await readRecord(bridge, ctx));
  const items = mapItems(folded);
  const context = { baseSequence: folded.sequence, goalRevision: folded.goalRevision, ...(folded.broken ? { problem: folded.broken } : {}) };
  let answer: Record<string, unknown>;
  if (name === "lex_search") answer = { hits: searchItems(items, String(args.query ?? "")) };
  else if (name === "lex_find") answer = { hits: findItems(items, String(args.query ?? "")) };
  else if (name === "lex_context") answer = { intent: folded.intent, facts: [...folded.facts.values()] };
  else if (name === "lex_overview") answer = mapOverview(folded, items);
  else if (name === "lex_findings") answer = { findings: mapFindings(folded) };
  else {
    const explained = explainItem(folded, items, String(args.id ?? ""));
    if (!explained) return errorResult(`Узла ${String(args.id)} в LEX нет; найди его ID через lex_find.`);
    answer = explained;
  }
  const full = { ...answer, context };
  return textResult(json(full), full);
}

/** What one view of the map remembers: `"lex"` for the project's map, `"plan:" + planId` for one plan. */
export interface LexViewState {
  orientation?: "TB" | "LR";
  focusNodeId?: string;
}

export const lexViewKey = (planId?: string) => (planId ? "plan:" + planId : "lex");

/** A view's remembered state, read leniently: anything not of the expected shape is left out. */
export function lexViewOf(record: Pick<LexRecord, "views"> | null, key: string): LexViewState {
  const views = record?.views as Record<string, unknown> | undefined;
  const entry = views && typeof views === "object" ? (views[key] as Record<string, unknown> | undefined) : undefined;
  if (!entry || typeof entry !== "object" || Array.isArray(entry)) return {};
  const out: LexViewState = {};
  if (entry.orientation === "TB" || entry.orientation === "LR") out.orientation = entry.orientation;
  if (typeof entry.focusNodeId === "string" && entry.focusNodeId.length > 0 && entry.focusNodeId.length <= 400) out.focusNodeId = entry.focusNodeId;
  return out;
}

/**
 * Remembers a view's orientation or focus in the record's views. No event is added; the record is
 * written in the page's queue with the sequence it was read at, so no other writer's event is lost.
 */
export async function lexViewWrite(bridge: LexBridge, ctx: LexUserWrite, key: string, change: LexViewState): Promise<{ ok: true } | { ok: false; text: string }> {
  return ctx.queue.run(await recordId(ctx.folder), () => retrying(async () => {
    const record = await readLexRecord(bridge, ctx.account, ctx.folder);
    const problem = unwritable(record, foldJournal(record));
    if (problem) return { ok: false as const, text: problem };
    const views = record.views as Record<string, unknown>;
    const current = views[key] && typeof views[key] === "object" && !Array.isArray(views[key]) ? (views[key] as Record<string, unknown>) : {};
    const next = { ...current, ...change };
    if (JSON.stringify(lexViewOf({ views: { [key]: next } }, key)) === JSON.stringify(lexViewOf(record, key))) return { ok: true as const };
    await store(bridge, ctx.account, { ...record, views: { ...views, [key]: next } }, 0);
    return { ok: true as const };
  }));
}

async function proposeNode(bridge: LexBridge, ctx: LexContext, args: Args): Promise<McpToolResult> {
  const record = await readRecord(bridge, ctx);
  const folded = foldJournal(record);
  const problem = unwritable(record, folded);
  if (problem) return errorResult(problem);
  const known = new Set(mapItems(folded).map((i) => i.id));
  const relatesTo = (args.relatesTo as string[] | undefined) ?? [];
  const unknown = relatesTo.find((id) => !known.has(id));
  if (unknown) return errorResult(`Узла ${unknown} в LEX нет; ссылайся только на существующие ID. Ничего не записано.`);
  const type = args.type as NodeType;
  const nodeId = nextNodeId(folded, type);
  const chatText = (ctx.chatText?.() ?? "").slice(-CHAT_TEXT_LIMIT);
  const body = { nodeId, type, title: args.title, description: args.description ?? "", relatesTo, quote: args.quote ?? "", chatText };
  const newId = ctx.newId ?? (() => crypto.randomUUID());
  const now = (ctx.now ?? (() => new Date().toISOString()))();
  const next = appendEvent(record, "node.proposed", body, { key: "agent:" + newId(), kind: "agent", chatId: ctx.chatId }, now, newId());
  await store(bridge, ctx.account, next);
  const answer = { nodeId, status: "proposed", note: "Предложение ждёт подтверждения человеком в LEX; до этого это не факт.", context: { baseSequence: folded.sequence + 1, goalRevision: folded.goalRevision } };
  return textResult(json(answer), answer);
}

const MAP_READS = new Set(["lex_search", "lex_context", "lex_overview", "lex_find", "lex_explain", "lex_findings"]);

export async function lexTool(bridge: LexBridge, ctx: LexContext, name: string, args: Args): Promise<McpToolResult> {
  try {
    if (name === "lex_plan_read") return await planRead(bridge, ctx, args);
    if (name === "lex_plan_propose" || name === "lex_plan_patch") return await ctx.queue.run(await recordId(ctx.folder), () => retrying(() => planWrite(bridge, ctx, name, args)));
    if (name === "lex_open") return await openMap(bridge, ctx, args);
    if (MAP_READS.has(name)) return await mapRead(bridge, ctx, name, args);
    if (name === "lex_propose") return await ctx.queue.run(await recordId(ctx.folder), () => retrying(() => proposeNode(bridge, ctx, args)));
    return errorResult("not_built: " + name);
  } catch (error) {
    return errorResult(`LEX недоступен: ${messageOf(error)}`);
  }
}
