// The project map as the read-only tools and the LEX view see it: every goal, fact, plan, step and
// proposal of the folded journal as an item with an id, and what can be derived from them.
import { latest, type Folded, type NodeType } from "./lexJournal";

export type ItemKind = "goal" | "criterion" | "fact" | "plan" | "stage" | "step" | "assumption" | "node";

export interface MapItem {
  id: string;
  kind: ItemKind;
  title: string;
  text: string;
  status?: string;
  nodeType?: NodeType;
  planId?: string;
  // ids of the items this one stands on (a step's dependencies, a proposal's relatesTo, a step's stage)
  refs: string[];
}

export interface Finding {
  kind: "dangling_dependency" | "cancelled_dependency" | "refuted_assumption" | "refuting_evidence" | "no_verification" | "awaiting_confirmation";
  id: string;
  text: string;
}

export const SEARCH_HITS = 12;
export const FIND_HITS = 20;
export const FINDINGS_LIMIT = 40;

const str = (v: unknown) => (typeof v === "string" ? v : "");
const strs = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// A step's id is only unique in its plan; the map names it through the plan.
export const stepItemId = (planId: string, stepId: string) => planId + "/" + stepId;

function planItems(folded: Folded): MapItem[] {
  const out: MapItem[] = [];
  for (const state of folded.plans.values()) {
    const { plan, revisionId } = latest(state);
    const at = (id: string) => stepItemId(state.planId, id);
    out.push({ id: state.planId, kind: "plan", title: plan.title, text: str(plan.summary), status: "revision " + revisionId, planId: state.planId, refs: [] });
    for (const stage of (plan.stages as Array<Record<string, unknown>> | undefined) ?? [])
      out.push({ id: at(str(stage.id)), kind: "stage", title: str(stage.title), text: str(stage.description), planId: state.planId, refs: [state.planId] });
    for (const step of plan.steps) {
      const refs = strs(step.dependsOn).map(at);
      if (typeof step.stageId === "string") refs.push(at(step.stageId));
      const body = [step.description, step.purpose, step.verification, ...strs(step.inputs), ...strs(step.outputs)].map(str).filter(Boolean).join("\n");
      out.push({ id: at(step.id), kind: "step", title: str(step.title), text: body, status: str(step.status) || "todo", planId: state.planId, refs: refs.length ? refs : [state.planId] });
    }
    for (const a of (plan.assumptions as Array<Record<string, unknown>> | undefined) ?? [])
      out.push({ id: at(str(a.id)), kind: "assumption", title: str(a.text).slice(0, 120), text: str(a.text), status: str(a.status) || "unverified", planId: state.planId, refs: [state.planId] });
  }
  return out;
}

export function mapItems(folded: Folded): MapItem[] {
  const out: MapItem[] = [];
  if (folded.intent) {
    out.push({ id: "GOAL", kind: "goal", title: folded.intent.text.slice(0, 120) || "Цель", text: folded.intent.text, refs: [] });
    for (const c of folded.intent.criteria as Array<Record<string, unknown>>)
      if (c && typeof c.id === "string") out.push({ id: c.id, kind: "criterion", title: str(c.text).slice(0, 120), text: str(c.text), refs: ["GOAL"] });
  }
  for (const f of folded.facts.values()) out.push({ id: f.factId, kind: "fact", title: f.text.slice(0, 120), text: f.text, refs: [] });
  out.push(...planItems(folded));
  for (const n of folded.nodes.values())
    out.push({ id: n.nodeId, kind: "node", nodeType: n.type, title: n.title, text: [n.description, n.quote].filter(Boolean).join("\n"), status: n.status, refs: n.relatesTo });
  return out;
}

const words = (text: string) => text.toLocaleLowerCase("ru").split(/[^\p{L}\p{N}_-]+/u).filter((w) => w.length > 1);

function fragment(text: string, word: string): string {
  const at = Math.max(0, text.toLocaleLowerCase("ru").indexOf(word));
  const start = Math.max(0, at - 80);
  return (start > 0 ? "…" : "") + text.slice(start, start + 240) + (start + 240 < text.length ? "…" : "");
}

// Full text: items ranked by how many of the query's words they hold, the title counting twice.
export function searchItems(items: MapItem[], query: string, limit = SEARCH_HITS) {
  const wanted = [...new Set(words(query))];
  if (!wanted.length) return [];
  const scored = items.map((item) => {
    const title = item.title.toLocaleLowerCase("ru");
    const body = item.text.toLocaleLowerCase("ru");
    const idHit = item.id.toLocaleLowerCase("ru") === query.trim().toLocaleLowerCase("ru") ? 10 : 0;
    const score = idHit + wanted.reduce((sum, w) => sum + (title.includes(w) ? 2 : 0) + (body.includes(w) ? 1 : 0), 0);
    const hit = wanted.find((w) => body.includes(w));
    return { item, score, fragment: hit ? fragment(item.text, hit) : "" };
  });
  return scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score)
    .slice(0, limit)
    .map(({ item, fragment: f }) => ({ id: item.id, kind: item.kind, title: item.title, ...(item.status ? { status: item.status } : {}), ...(f ? { fragment: f } : {}) }));
}

// By name: an id or a title that holds the query, ids first.
export function findItems(items: MapItem[], query: string, limit = FIND_HITS) {
  const q = query.trim().toLocaleLowerCase("ru");
  if (!q) return [];
  const rank = (item: MapItem) => {
    const id = item.id.toLocaleLowerCase("ru");
    if (id === q) return 0;
    if (id.startsWith(q) || id.endsWith("/" + q)) return 1;
    return item.title.toLocaleLowerCase("ru").includes(q) ? 2 : -1;
  };
  return items
    .map((item) => ({ item, r: rank(item) }))
    .filter((x) => x.r >= 0)
    .sort((a, b) => a.r - b.r)
    .slice(0, limit)
    .map(({ item }) => ({ id: item.id, kind: item.kind, title: item.title, ...(item.status ? { status: item.status } : {}) }));
}

function stepFindings(folded: Folded): Finding[] {
  const out: Finding[] = [];
  for (const state of folded.plans.values()) {
    const { plan } = latest(state);
    const steps = new Map(plan.steps.map((s) => [s.id, s]));
    const at = (id: string) => stepItemId(state.planId, id);
    for (const step of plan.steps) {
      for (const dep of strs(step.dependsOn)) {
        const target = steps.get(dep);
        if (!target) out.push({ kind: "dangling_dependency", id: at(step.id), text: `Шаг «${step.title}» зависит от неизвестного шага ${dep}.` });
        else if (target.status === "cancelled" && step.status !== "cancelled") out.push({ kind: "cancelled_dependency", id: at(step.id), text: `Шаг «${step.title}» зависит от отменённого шага «${target.title}».` });
      }
      const refuting = ((step.evidence as Array<Record<string, unknown>> | undefined) ?? []).filter((e) => e.outcome === "refutes");
      if (step.status === "done" && refuting.length) out.push({ kind: "refuting_evidence", id: at(step.id), text: `Шаг «${step.title}» отмечен выполненным, но свидетельство ${str(refuting[0].sourceId)} его опровергает.` });
      if (step.status !== "cancelled" && !str(step.verification).trim()) out.push({ kind: "no_verification", id: at(step.id), text: `У шага «${step.title}» нет проверки.` });
    }
    for (const a of (plan.assumptions as Array<Record<string, unknown>> | undefined) ?? [])
      if (a.status === "refuted") out.push({ kind: "refuted_assumption", id: at(str(a.id)), text: `Допущение опровергнуто, а план на нём стоит: ${str(a.text).slice(0, 200)}` });
  }
  return out;
}

// Derived, never stored: what a person should look at, the weightiest first.
export function mapFindings(folded: Folded, limit = FINDINGS_LIMIT): Finding[] {
  const order: Finding["kind"][] = ["refuting_evidence", "refuted_assumption", "dangling_dependency", "cancelled_dependency", "awaiting_confirmation", "no_verification"];
  const waiting: Finding[] = [...folded.nodes.values()]
    .filter((n) => n.status === "proposed")
    .map((n) => ({ kind: "awaiting_confirmation", id: n.nodeId, text: `Предложение «${n.title}» ждёт подтверждения человеком.` }));
  return [...stepFindings(folded), ...waiting].sort((a, b) => order.indexOf(a.kind) - order.indexOf(b.kind)).slice(0, limit);
}

// Everything the map says about one item: itself, what it stands on and what stands on it.
export function explainItem(folded: Folded, items: MapItem[], id: string) {
  const item = items.find((i) => i.id === id) ?? items.find((i) => i.kind === "step" && i.id.endsWith("/" + id));
  if (!item) return null;
  const brief = (i: MapItem) => ({ id: i.id, kind: i.kind, title: i.title, ...(i.status ? { status: i.status } : {}) });
  const byId = new Map(items.map((i) => [i.id, i]));
  const links = [...folded.links.values()].filter((l) => l.from === item.id || l.to === item.id);
  const node = item.kind === "node" ? folded.nodes.get(item.id) : undefined;
  return {
    ...brief(item),
    text: item.text,
    ...(item.nodeType ? { type: item.nodeType } : {}),
    ...(node ? { quote: node.quote, reason: node.reason, confirmed: node.status === "confirmed" } : {}),
    dependsOn: item.refs.map((r) => (byId.has(r) ? brief(byId.get(r)!) : { id: r, missing: true })),
    dependents: items.filter((i) => i.refs.includes(item.id)).map(brief),
    links: links.map((l) => ({ ...l, other: byId.has(l.from === item.id ? l.to : l.from) ? brief(byId.get(l.from === item.id ? l.to : l.from)!) : null })),
    findings: mapFindings(folded, Number.MAX_SAFE_INTEGER).filter((f) => f.id === item.id),
  };
}

export function mapOverview(folded: Folded, items: MapItem[]) {
  const count = (kind: ItemKind) => items.filter((i) => i.kind === kind).length;
  const plans = [...folded.plans.values()].map((state) => {
    const { plan, revisionId } = latest(state);
    const status: Record<string, number> = {};
    for (const s of plan.steps) status[str(s.status) || "todo"] = (status[str(s.status) || "todo"] ?? 0) + 1;
    return { planId: state.planId, revisionId, title: plan.title, versions: state.revisions.length, steps: plan.steps.length, status };
  });
  const nodes = [...folded.nodes.values()];
  const findings = mapFindings(folded, Number.MAX_SAFE_INTEGER);
  return {
    goal: folded.intent?.text ?? null,
    criteria: count("criterion"),
    facts: count("fact"),
    plans,
    proposals: { proposed: nodes.filter((n) => n.status === "proposed").length, confirmed: nodes.filter((n) => n.status === "confirmed").length, rejected: nodes.filter((n) => n.status === "rejected").length },
    links: folded.links.size,
    findings: findings.length,
  };
}

const PREFIX: Record<NodeType, string> = { decision: "DEC", task: "TASK", requirement: "REQ" };

// Proposals are numbered per type, as people cite them (TASK-12, REQ-3).
export function nextNodeId(folded: Folded, type: NodeType): string {
  let n = [...folded.nodes.values()].filter((x) => x.type === type).length + 1;
  while (folded.nodes.has(PREFIX[type] + "-" + n)) n += 1;
  return PREFIX[type] + "-" + n;
}
