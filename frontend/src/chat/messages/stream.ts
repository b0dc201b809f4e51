// One answer's timeline as the entries of its work stream: prose between the steps, reasoning,
// phases and steps gathered into groups, progress notes, questions and steering inputs.
import { finalAnswerIndex, type TimelineItem } from "./segments";
import type { Execution } from "./workStream";
import { countGroup, groupSummary, stepFailed } from "./workStream";
import type { AgentQuestion } from "./questions";

export interface SteeringInput {
  id: string;
  text: string;
  applied: boolean;
}

export type GroupEntry =
  | { type: "step"; exec: Execution }
  | { type: "reasoning"; text: string; live: boolean }
  | { type: "phase"; exec: Execution; reasoning: string };

export type StreamEntry =
  | { type: "prose"; text: string }
  | { type: "progress"; lines: string[] }
  | { type: "group"; entries: GroupEntry[] }
  | { type: "question"; id: string; question: AgentQuestion | null }
  | { type: "steering"; id: string; input: SteeringInput | null; exec: Execution | null };

type Flat = GroupEntry | Exclude<StreamEntry, { type: "group" }>;

export interface StreamInput {
  timeline: TimelineItem[];
  execs: Execution[];
  streaming: boolean;
  questions?: AgentQuestion[];
  steering?: SteeringInput[];
}

const WORK = new Set(["step", "phase"]);
const GROUPED = new Set(["step", "reasoning", "phase"]);

function stepEntries(ids: string[], byId: Map<string, Execution>): Flat[] {
  const out: Flat[] = [];
  for (const id of ids) {
    const e = byId.get(id);
    if (!e) continue;
    if (e.kind === "progress") {
      const body = e.body ?? e.progress ?? "";
      if (body) out.push({ type: "progress", lines: [body] });
    } else if (e.kind === "phase") out.push({ type: "phase", exec: e, reasoning: "" });
    else if (e.kind === "question") out.push({ type: "question", id: e.questionId ?? e.id, question: null });
    else if (e.kind === "steering") out.push({ type: "steering", id: steeringInputId(e.id), input: null, exec: e });
    else out.push({ type: "step", exec: e });
  }
  return out;
}

// a run's steering line is named after its input: "steering:" + the input's id
const steeringInputId = (lineId: string) => (lineId.startsWith("steering:") ? lineId.slice("steering:".length) : lineId);

/** The last three distinct progress lines of the run's completed steps. */
function progressOf(ids: string[], byId: Map<string, Execution>): string[] {
  const lines: string[] = [];
  for (const id of ids) {
    const e = byId.get(id);
    if (!e || e.kind === "progress" || e.status !== "completed" || stepFailed(e) || !e.progress) continue;
    const at = lines.indexOf(e.progress);
    if (at >= 0) lines.splice(at, 1);
    lines.push(e.progress);
  }
  return lines.slice(-3);
}

function flatten({ timeline, execs, streaming }: StreamInput): Flat[] {
  const byId = new Map(execs.map((e) => [e.id, e]));
  const out: Flat[] = [];
  const final = finalAnswerIndex(timeline);
  timeline.forEach((item, i) => {
    if (item.type === "steps") {
      out.push(...stepEntries(item.ids, byId));
      const progress = progressOf(item.ids, byId);
      if (progress.length && timeline[i + 1]?.type !== "text") out.push({ type: "progress", lines: progress });
    } else if (item.type === "think") {
      const prev = out[out.length - 1];
      if (prev?.type === "phase" && !prev.reasoning) prev.reasoning = item.text;
      else out.push({ type: "reasoning", text: item.text, live: streaming && item.open });
    } else if (i !== final) out.push({ type: "prose", text: item.text });
  });
  if (!out.some((f) => WORK.has(f.type)) && execs.some((e) => e.kind === "tool" || e.kind === "command" || e.kind === "phase")) {
    const listed = stepEntries(execs.map((e) => e.id), byId).filter((f) => WORK.has(f.type));
    out.push(...listed);
  }
  return out;
}

/** Questions and steering inputs put where their lines stand; those no line names come last. */
function placeInteractions(flat: Flat[], questions: AgentQuestion[], steering: SteeringInput[]): Flat[] {
  const usedQ = new Set<string>();
  const usedS = new Set<string>();
  const placed = flat.map((f): Flat => {
    if (f.type === "question") {
      const q = questions.find((x) => x.id === f.id) ?? null;
      if (q) usedQ.add(q.id);
      return { ...f, question: q };
    }
    if (f.type === "steering") {
      const s = steering.find((x) => x.id === f.id) ?? null;
      if (s) usedS.add(s.id);
      return { ...f, input: s };
    }
    return f;
  });
  for (const q of questions) if (!usedQ.has(q.id)) placed.push({ type: "question", id: q.id, question: q });
  for (const s of steering) if (!usedS.has(s.id)) placed.push({ type: "steering", id: s.id, input: s, exec: null });
  return placed;
}

export function buildStream(input: StreamInput): StreamEntry[] {
  const flat = placeInteractions(flatten(input), input.questions ?? [], input.steering ?? []);
  const out: StreamEntry[] = [];
  for (const f of flat) {
    if (!GROUPED.has(f.type)) {
      out.push(f as StreamEntry);
      continue;
    }
    const prev = out[out.length - 1];
    const group = prev?.type === "group" ? prev : null;
    const entry = f as GroupEntry;
    if (!group) {
      out.push({ type: "group", entries: [entry] });
      continue;
    }
    const tail = group.entries[group.entries.length - 1];
    if (entry.type === "reasoning" && tail?.type === "reasoning")
      group.entries[group.entries.length - 1] = { type: "reasoning", text: `${tail.text}\n\n${entry.text}`, live: entry.live };
    else group.entries.push(entry);
  }
  return out;
}

/** Whether the stream shows any work at all. */
export function hasWork(entries: StreamEntry[]): boolean {
  return entries.some((e) => e.type !== "prose");
}

/** The one-line summary of a group. */
export function groupLine(entries: GroupEntry[], reasoningMs = 0, streaming = false): string {
  const execs: Execution[] = [];
  for (const g of entries) if (g.type !== "reasoning") execs.push(g.exec);
  return groupSummary(countGroup(execs, reasoningMs, streaming));
}

/** The steering inputs of a run summary, applied ones marked. */
export function steeringInputs(agentRun: unknown): SteeringInput[] {
  const s = (agentRun as { steering?: { items?: unknown; appliedRevision?: unknown } } | null | undefined)?.steering;
  if (!s || !Array.isArray(s.items)) return [];
  const applied = typeof s.appliedRevision === "number" ? s.appliedRevision : 0;
  const out: SteeringInput[] = [];
  s.items.forEach((raw, i) => {
    const item = raw as { id?: unknown; text?: unknown } | null;
    if (item && typeof item.id === "string" && typeof item.text === "string") out.push({ id: item.id, text: item.text, applied: i < applied });
  });
  return out;
}
