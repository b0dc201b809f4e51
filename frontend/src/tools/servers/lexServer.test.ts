import { describe, expect, it } from "vitest";
import { admitSchema, firstArgumentProblem } from "../../agent/toolSchemas";
import { LEX_PLAN_TOOLS, lexTool, type LexBridge, type LexContext } from "./lexServer";
import type { LexRecord } from "./lexJournal";
import { WriteQueue } from "./toolState";

// The store keeps the record's known members only and answers null for a record it does not hold.
function store() {
  const records = new Map<string, LexRecord>();
  let writes = 0;
  const bridge: LexBridge = {
    lexStoreRead: async (account, id) => structuredClone(records.get(account + "/" + id) ?? null),
    lexStoreWrite: async (account, record) => {
      writes += 1;
      const r = record as LexRecord;
      records.set(account + "/" + r.id, structuredClone({ id: r.id, projectId: r.projectId, schema: r.schema, views: r.views, updatedAt: r.updatedAt, events: r.events }));
      return null;
    },
  };
  return { bridge, records, writes: () => writes, only: () => [...records.values()][0] };
}

let ids = 0;
const ctx = (chatId = "chat-1", queue = new WriteQueue()): LexContext => ({ account: "acc", folder: "/work/p", chatId, queue, now: () => "2026-12-17T20:00:00.000Z", newId: () => "id-" + ++ids });
const PLAN = { title: "Отчёт", steps: [{ id: "s1", title: "Собрать данные" }, { id: "s2", title: "Посчитать", dependsOn: ["s1"], verification: "сверить итоги" }] };
const answer = (r: { structuredContent?: unknown }) => r.structuredContent as Record<string, any>;

async function read(bridge: LexBridge, c = ctx(), args = {}) {
  return answer(await lexTool(bridge, c, "lex_plan_read", args));
}

describe("velquin-lex plan tools", () => {
  it("reads an empty project, proposes, patches only the named step fields and keeps every version", async () => {
    const s = store();
    const c = ctx();
    const first = await read(s.bridge, c);
    expect(first).toMatchObject({ context: { baseSequence: 0, goalRevision: "none" }, plan: null, versions: [] });
    const proposed = await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN });
    expect(proposed.isError).toBeUndefined();
    const { planId, revisionId } = answer(proposed);
    const afterPropose = await read(s.bridge, c);
    expect(afterPropose.context.baseSequence).toBe(1);
    const patched = await lexTool(s.bridge, c, "lex_plan_patch", { requestId: "r2", planId, revisionId, baseSequence: 1, goalRevision: "none", patch: { stepEdits: [{ id: "s2", title: "Посчитать итоги" }] } });
    expect(patched.isError).toBeUndefined();
    const now = await read(s.bridge, c);
    expect(now.plan.steps[1]).toEqual({ id: "s2", title: "Посчитать итоги", dependsOn: ["s1"], verification: "сверить итоги" });
    expect(now.versions).toHaveLength(2);
    const old = await read(s.bridge, c, { planId, revisionId });
    expect(old.plan).toMatchObject({ latest: false, steps: PLAN.steps });
    expect(s.only().events.map((e) => [e.sequence, e.type, e.source.key])).toEqual([[1, "plan.proposed", "request:r1"], [2, "plan.patched", "request:r2"]]);
  });

  it("answers a repeated request again without writing, and refuses its id with other arguments", async () => {
    const s = store();
    const c = ctx();
    const args = { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN };
    const once = await lexTool(s.bridge, c, "lex_plan_propose", args);
    const again = await lexTool(s.bridge, c, "lex_plan_propose", { plan: PLAN, goalRevision: "none", baseSequence: 0, requestId: "r1" });
    expect(answer(again)).toEqual(answer(once));
    expect(s.writes()).toBe(1);
    const other = await lexTool(s.bridge, c, "lex_plan_propose", { ...args, plan: { ...PLAN, title: "Другое" } });
    expect(other).toMatchObject({ isError: true });
    expect(other.content[0].text).toMatch(/requestId r1 уже использован/);
    expect(s.only().events).toHaveLength(1);
  });

  it("refuses stale, conflicting and hostile writes and loses nothing", async () => {
    const s = store();
    const c = ctx();
    const { planId, revisionId } = answer(await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN }));
    const before = structuredClone(s.only());
    const cases: Array<[string, string, Record<string, unknown>, RegExp]> = [
      ["stale sequence", "lex_plan_propose", { requestId: "r2", baseSequence: 0, goalRevision: "none", plan: PLAN }, /Конфликт: журнал изменился \(baseSequence 0, сейчас 1\)/],
      ["other goal", "lex_plan_propose", { requestId: "r3", baseSequence: 1, goalRevision: "g-7", plan: PLAN }, /цель проекта изменилась/],
      ["old revision", "lex_plan_patch", { requestId: "r4", planId, revisionId: "nope", baseSequence: 1, goalRevision: "none", patch: { title: "x" } }, /не последняя/],
      ["unknown step", "lex_plan_patch", { requestId: "r5", planId, revisionId, baseSequence: 1, goalRevision: "none", patch: { stepEdits: [{ id: "s9", title: "x" }] } }, /Шага s9 в ТЗ нет/],
      ["dangling dependency", "lex_plan_patch", { requestId: "r6", planId, revisionId, baseSequence: 1, goalRevision: "none", patch: { steps: [{ id: "a", title: "a", dependsOn: ["zz"] }] } }, /неизвестного шага zz/],
      ["duplicate step", "lex_plan_propose", { requestId: "r7", baseSequence: 1, goalRevision: "none", plan: { title: "t", steps: [{ id: "a", title: "a" }, { id: "a", title: "b" }] } }, /встречается дважды/],
    ];
    for (const [label, name, args, text] of cases) {
      const result = await lexTool(s.bridge, c, name, args);
      expect(result.isError, label).toBe(true);
      expect(result.content[0].text, label).toMatch(text);
    }
    const conflict = await lexTool(s.bridge, c, "lex_plan_propose", cases[0][2]);
    expect(answer(conflict)).toMatchObject({ conflict: true, context: { baseSequence: 1 }, since: [{ sequence: 1, type: "plan.proposed", planId, source: "agent" }] });
    expect(s.only()).toEqual(before);
  });

  it("orders two chats' writes on one journal: the second, prepared on the same read, conflicts", async () => {
    const s = store();
    const queue = new WriteQueue();
    const [a, b] = await Promise.all([
      lexTool(s.bridge, ctx("chat-a", queue), "lex_plan_propose", { requestId: "a", baseSequence: 0, goalRevision: "none", plan: PLAN }),
      lexTool(s.bridge, ctx("chat-b", queue), "lex_plan_propose", { requestId: "b", baseSequence: 0, goalRevision: "none", plan: PLAN }),
    ]);
    expect([a.isError, b.isError]).toEqual([undefined, true]);
    expect(s.only().events).toHaveLength(1);
  });

  it("leaves a record of a newer program and a broken journal as they are", async () => {
    const s = store();
    const c = ctx();
    await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN });
    const record = s.only();
    for (const [change, text] of [[{ schema: 2 }, /более новой версией/], [{ events: [{ ...record.events[0], sequence: 5 }] }, /повреждён/]] as const) {
      s.records.set("acc/" + record.id, { ...record, ...change } as LexRecord);
      const result = await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r2", baseSequence: 1, goalRevision: "none", plan: PLAN });
      expect(result.content[0].text).toMatch(text);
    }
    expect(s.writes()).toBe(1);
  });

  it("declares schemas the registry admits and that refuse what the tools do not take", () => {
    for (const tool of LEX_PLAN_TOOLS) expect(admitSchema(tool.inputSchema), tool.name).toEqual({ ok: true });
    const patch = LEX_PLAN_TOOLS.find((t) => t.name === "lex_plan_patch")!.inputSchema;
    const base = { requestId: "r", planId: "p", revisionId: "v", baseSequence: 0, goalRevision: "none" };
    expect(firstArgumentProblem(patch, { ...base, patch: { stepEdits: [{ id: "s1", title: "x" }] } })).toBeNull();
    expect(firstArgumentProblem(patch, { ...base, patch: { stepEdits: [{ id: "s1" }] } })).not.toBeNull();
    expect(firstArgumentProblem(patch, { ...base, patch: {} })).not.toBeNull();
    expect(firstArgumentProblem(patch, { ...base, patch: { title: "x", script: "rm -rf" } })).not.toBeNull();
    expect(firstArgumentProblem(patch, { ...base, baseSequence: -1, patch: { title: "x" } })).not.toBeNull();
  });
});
