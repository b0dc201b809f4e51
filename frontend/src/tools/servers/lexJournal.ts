// The project map's journal (docs/lex-events.md): folding its events into plans, and appending a
// plan write only when it was prepared on the journal as it is now. Nothing here touches storage.
import { applyPatch, type Plan } from "../../agent/lexRun";

export { applyPatch, type Plan };

export interface LexEvent {
  id: string;
  type: string;
  sequence: number;
  eventTime: string;
  recordedTime: string;
  source: { key: string; kind: "agent" | "user" | "import"; chatId?: string };
  body: Record<string, unknown>;
}

export interface LexRecord {
  id: string;
  projectId: string | null;
  schema: number;
  views: unknown;
  updatedAt: string | null;
  events: LexEvent[];
}

export const LEX_SCHEMA = 1;


export interface PlanState {
  planId: string;
  chatId: string | null;
  revisions: Array<{ revisionId: string; plan: Plan; sequence: number }>;
}

export type NodeType = "decision" | "task" | "requirement";

export interface MapNode {
  nodeId: string;
  type: NodeType;
  title: string;
  description: string;
  relatesTo: string[];
  quote: string;
  status: "proposed" | "confirmed" | "rejected";
  reason: string | null;
  chatId: string | null;
  sequence: number;
}

export interface MapLink {
  linkId: string;
  from: string;
  to: string;
  kind: string;
}

export interface Folded {
  sequence: number;
  goalRevision: string;
  intent: { text: string; criteria: unknown[] } | null;
  plans: Map<string, PlanState>;
  facts: Map<string, { factId: string; text: string; sourceIds: string[] }>;
  nodes: Map<string, MapNode>;
  links: Map<string, MapLink>;
  // the first problem that stopped the fold, when the journal breaks its own rules
  broken: string | null;
}

export const emptyRecord = (id: string, projectId: string): LexRecord => ({ id, projectId, schema: LEX_SCHEMA, views: {}, updatedAt: null, events: [] });

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function foldJournal(record: LexRecord): Folded {
  const out: Folded = { sequence: 0, goalRevision: "none", intent: null, plans: new Map(), facts: new Map(), nodes: new Map(), links: new Map(), broken: null };
  for (const event of record.events) {
    if (!isObject(event) || event.sequence !== out.sequence + 1) {
      out.broken = "The journal's events are out of order after sequence " + out.sequence + ".";
      break;
    }
    out.sequence = event.sequence;
    const body = isObject(event.body) ? event.body : {};
    if (event.type === "intent.set" && typeof body.revision === "string") {
      out.goalRevision = body.revision;
      out.intent = { text: String(body.text ?? ""), criteria: Array.isArray(body.criteria) ? body.criteria : [] };
    } else if (event.type === "plan.proposed" || event.type === "plan.patched") {
      const planId = String(body.planId ?? "");
      const plan = event.type === "plan.proposed" ? (body.plan as Plan) : patched(out.plans.get(planId), body);
      if (!plan || !isObject(plan)) continue;
      const state = out.plans.get(planId) ?? { planId, chatId: event.source?.chatId ?? null, revisions: [] };
      state.revisions.push({ revisionId: String(body.revisionId ?? ""), plan, sequence: event.sequence });
      out.plans.set(planId, state);
    } else foldMapEvent(out, event, body);
  }
  return out;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// Facts, proposals and links: what the context dialog, lex_propose and the LEX view add.
function foldMapEvent(out: Folded, event: LexEvent, body: Record<string, unknown>): void {
  const id = text(body.factId ?? body.nodeId ?? body.linkId);
  if (!id) return;
  if (event.type === "fact.added") out.facts.set(id, { factId: id, text: text(body.text), sourceIds: texts(body.sourceIds) });
  else if (event.type === "fact.removed") out.facts.delete(id);
  else if (event.type === "node.proposed") {
    const type = (["decision", "task", "requirement"] as const).find((t) => t === body.type) ?? "task";
    out.nodes.set(id, { nodeId: id, type, title: text(body.title), description: text(body.description), relatesTo: texts(body.relatesTo), quote: text(body.quote), status: "proposed", reason: null, chatId: event.source?.chatId ?? null, sequence: event.sequence });
  } else if (event.type === "node.confirmed" || event.type === "node.rejected") {
    const node = out.nodes.get(id);
    if (node) out.nodes.set(id, { ...node, status: event.type === "node.confirmed" ? "confirmed" : "rejected", reason: event.type === "node.rejected" ? text(body.reason) || null : null });
  } else if (event.type === "link.added") out.links.set(id, { linkId: id, from: text(body.from), to: text(body.to), kind: text(body.kind) || "relates" });
  else if (event.type === "link.removed") out.links.delete(id);
}

function patched(state: PlanState | undefined, body: Record<string, unknown>): Plan | null {
  const base = state?.revisions.find((r) => r.revisionId === body.baseRevisionId)?.plan;
  if (!base || !isObject(body.patch)) return null;
  return applyPatch(base, body.patch);
}

export const latest = (state: PlanState) => state.revisions[state.revisions.length - 1];

// Canonical JSON: the same arguments compare equal whatever their key order.
export function canonical(value: unknown): string {
  if (Array.isArray(value)) return "[" + value.map(canonical).join(",") + "]";
  if (isObject(value)) return "{" + Object.keys(value).sort().map((k) => JSON.stringify(k) + ":" + canonical(value[k])).join(",") + "}";
  return JSON.stringify(value) ?? "null";
}

export interface PlanWrite {
  requestId: string;
  baseSequence: number;
  goalRevision: string;
  arguments: unknown;
  chatId: string;
}

export type WriteCheck =
  | { kind: "ok" }
  | { kind: "repeat"; event: LexEvent }
  | { kind: "refused"; text: string }
  | { kind: "conflict"; text: string; since: Array<{ sequence: number; type: string; planId?: unknown; revisionId?: unknown; source: string }> };

// The checks every plan write passes, in order, before anything is appended.
export function checkPlanWrite(record: LexRecord, folded: Folded, write: PlanWrite): WriteCheck {
  if (record.schema > LEX_SCHEMA) return { kind: "refused", text: "Карта проекта записана более новой версией программы; изменять её здесь нельзя." };
  if (folded.broken) return { kind: "refused", text: `Журнал карты проекта повреждён: ${folded.broken}` };
  const key = "request:" + write.requestId;
  const earlier = record.events.find((e) => e.source?.key === key);
  if (earlier) {
    if ((earlier.body as { arguments?: string }).arguments === canonical(write.arguments)) return { kind: "repeat", event: earlier };
    return { kind: "refused", text: `requestId ${write.requestId} уже использован с другими аргументами; возьми новый.` };
  }
  if (write.baseSequence !== folded.sequence || write.goalRevision !== folded.goalRevision) {
    const since = record.events.slice(Math.max(0, Math.min(write.baseSequence, folded.sequence))).map((e) => ({
      sequence: e.sequence,
      type: e.type,
      planId: e.body?.planId,
      revisionId: e.body?.revisionId,
      source: e.source?.kind ?? "import",
    }));
    const text =
      write.baseSequence !== folded.sequence
        ? `Конфликт: журнал изменился (baseSequence ${write.baseSequence}, сейчас ${folded.sequence}). Ничего не записано; прочитай ТЗ заново через lex_plan_read и повтори изменение.`
        : `Конфликт: цель проекта изменилась (goalRevision сейчас ${folded.goalRevision}). Ничего не записано; прочитай ТЗ заново через lex_plan_read и повтори изменение.`;
    return { kind: "conflict", text, since };
  }
  return { kind: "ok" };
}

export function appendEvent(record: LexRecord, type: string, body: Record<string, unknown>, source: LexEvent["source"], now: string, id: string): LexRecord {
  const event: LexEvent = { id, type, sequence: record.events.length + 1, eventTime: now, recordedTime: now, source, body };
  return { ...record, updatedAt: now, events: [...record.events, event] };
}
