import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error the end-to-end harness is plain JavaScript
import { invoke, startCore } from "../../../../e2e/tests/harness.mjs";
import { admitSchema, firstArgumentProblem } from "../../agent/toolSchemas";
import { createBridge } from "../../bridge/bridge";
import { CHAT_TEXT_LIMIT, LEX_MAP_TOOLS, LEX_PLAN_TOOLS, lexPlanSummary, lexTool, type LexBridge, type LexContext } from "./lexServer";
import { appendEvent } from "./lexJournal";
import type { LexRecord } from "./lexJournal";
import { WriteQueue } from "./toolState";

// The tools run against the core's own record store, reached as a page reaches it: the bridge's
// members over the browser host, so what a conflict is and what a record keeps is the core's say.
interface Core { stop(): Promise<void> }
let core: Core;
beforeAll(async () => {
  core = await startCore();
});
afterAll(async () => {
  await core?.stop();
});

function coreBridge(): LexBridge {
  const members = createBridge({
    invoke: async (cmd, args) => {
      const reply = (await invoke(core, cmd, args)) as { ok: boolean; value?: unknown; error?: unknown };
      if (reply.ok) return reply.value ?? null;
      throw reply.error;
    },
    listen: async () => async () => undefined,
  });
  return { lexStoreRead: members.lexStoreRead, lexStoreWrite: members.lexStoreWrite };
}

// Each store is an account of its own in the one core; `put` leaves a record as another program would.
let accounts = 0;
function store() {
  const account = "acc-" + ++accounts;
  const core = coreBridge();
  let writes = 0;
  let id = "";
  const bridge: LexBridge = {
    lexStoreRead: core.lexStoreRead,
    lexStoreWrite: async (a, record, expected) => {
      const answer = await core.lexStoreWrite!(a, record, expected);
      writes += 1;
      id = (record as LexRecord).id;
      return answer;
    },
  };
  return {
    account,
    bridge,
    writes: () => writes,
    only: async () => (await core.lexStoreRead!(account, id)) as LexRecord,
    put: (record: LexRecord) => core.lexStoreWrite!(account, record),
    ctx: (chatId = "chat-1", queue = new WriteQueue()): LexContext => ({ account, folder: "/work/p", chatId, queue, now: () => "2026-12-17T20:00:00.000Z", newId: () => "id-" + ++ids }),
  };
}

let ids = 0;
const PLAN = { title: "Отчёт", steps: [{ id: "s1", title: "Собрать данные" }, { id: "s2", title: "Посчитать", dependsOn: ["s1"], verification: "сверить итоги" }] };
const answer = (r: { structuredContent?: unknown }) => r.structuredContent as Record<string, any>;

async function read(bridge: LexBridge, c: LexContext, args = {}) {
  return answer(await lexTool(bridge, c, "lex_plan_read", args));
}

describe("velquin-lex plan tools", () => {
  it("reads an empty project, proposes, patches only the named step fields and keeps every version", async () => {
    const s = store();
    const c = s.ctx();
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
    expect((await s.only()).events.map((e) => [e.sequence, e.type, e.source.key])).toEqual([[1, "plan.proposed", "request:r1"], [2, "plan.patched", "request:r2"]]);
  });

  it("answers a repeated request again without writing, and refuses its id with other arguments", async () => {
    const s = store();
    const c = s.ctx();
    const args = { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN };
    const once = await lexTool(s.bridge, c, "lex_plan_propose", args);
    const again = await lexTool(s.bridge, c, "lex_plan_propose", { plan: PLAN, goalRevision: "none", baseSequence: 0, requestId: "r1" });
    expect(answer(again)).toEqual(answer(once));
    expect(s.writes()).toBe(1);
    const other = await lexTool(s.bridge, c, "lex_plan_propose", { ...args, plan: { ...PLAN, title: "Другое" } });
    expect(other).toMatchObject({ isError: true });
    expect(other.content[0].text).toMatch(/requestId r1 уже использован/);
    expect((await s.only()).events).toHaveLength(1);
  });

  it("refuses stale, conflicting and hostile writes and loses nothing", async () => {
    const s = store();
    const c = s.ctx();
    const { planId, revisionId } = answer(await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN }));
    const before = await s.only();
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
    expect(await s.only()).toEqual(before);
  });

  it("orders two chats' writes on one journal: the second, prepared on the same read, conflicts", async () => {
    const s = store();
    const queue = new WriteQueue();
    const [a, b] = await Promise.all([
      lexTool(s.bridge, s.ctx("chat-a", queue), "lex_plan_propose", { requestId: "a", baseSequence: 0, goalRevision: "none", plan: PLAN }),
      lexTool(s.bridge, s.ctx("chat-b", queue), "lex_plan_propose", { requestId: "b", baseSequence: 0, goalRevision: "none", plan: PLAN }),
    ]);
    // whichever reached the journal first wins; the other conflicts
    expect([a.isError, b.isError].map(Boolean).sort()).toEqual([false, true]);
    expect((await s.only()).events).toHaveLength(1);
  });

  it("mirrors each saved revision into one note of the plan, and a new note when that one was purged", async () => {
    localStorage.clear();
    const s = store();
    const notes = new Map<string, Record<string, unknown>>();
    const bridge: LexBridge = { ...s.bridge, notesStoreRead: async (_a: unknown, id: unknown) => notes.get(String(id)) ?? null, notesStoreWrite: async (_a: unknown, note: unknown) => notes.set(String((note as { id: string }).id), note as Record<string, unknown>) };
    const c = s.ctx();
    const first = answer(await lexTool(bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN }));
    const note = notes.get(first.noteId)!;
    expect(note).toMatchObject({ title: "ТЗ: Отчёт", revision: 1 });
    expect(note.content).toContain("2. **Посчитать** (к выполнению)\n   Проверка: сверить итоги");
    const second = answer(await lexTool(bridge, c, "lex_plan_patch", { requestId: "r2", planId: first.planId, revisionId: first.revisionId, baseSequence: 1, goalRevision: "none", patch: { title: "Отчёт за год" } }));
    expect(second.noteId).toBe(first.noteId);
    expect(notes.get(first.noteId)).toMatchObject({ title: "ТЗ: Отчёт за год", revision: 2 });
    expect(JSON.parse(localStorage.getItem("velquin.lexPlanNotes.v1:" + s.account)!)).toEqual({ [first.planId]: first.noteId });
    notes.set(first.noteId, { ...notes.get(first.noteId)!, purge: true });
    const third = answer(await lexTool(bridge, c, "lex_plan_patch", { requestId: "r3", planId: first.planId, revisionId: second.revisionId, baseSequence: 2, goalRevision: "none", patch: { summary: "итог" } }));
    expect(third.noteId).not.toBe(first.noteId);
    expect(notes.size).toBe(2);
  });

  it("orders two pages' writes through the store: the later one is decided again and conflicts", async () => {
    const s = store();
    // both pages read before either writes: the first two reads answer once both were asked
    const read = s.bridge.lexStoreRead!;
    const held: Array<() => void> = [];
    let gated = 2;
    const both: LexBridge = {
      ...s.bridge,
      lexStoreRead: async (account, id) => {
        const answer = await read(account, id);
        if (gated > 0) {
          gated -= 1;
          await new Promise<void>((go) => {
            held.push(go);
            if (held.length === 2) held.forEach((g) => g());
          });
        }
        return answer;
      },
    };
    // each page has its own queue, so only the store's expected sequence stands between them
    const [a, b] = await Promise.all([
      lexTool(both, s.ctx("chat-a", new WriteQueue()), "lex_plan_propose", { requestId: "a", baseSequence: 0, goalRevision: "none", plan: PLAN }),
      lexTool(both, s.ctx("chat-b", new WriteQueue()), "lex_plan_propose", { requestId: "b", baseSequence: 0, goalRevision: "none", plan: PLAN }),
    ]);
    expect([a.isError, b.isError].map(Boolean).sort()).toEqual([false, true]);
    expect(answer(a.isError ? a : b)).toMatchObject({ conflict: true, context: { baseSequence: 1 } });
    const [p, q] = await Promise.all([
      lexTool(s.bridge, s.ctx("chat-a", new WriteQueue()), "lex_propose", { type: "task", title: "первое" }),
      lexTool(s.bridge, s.ctx("chat-b", new WriteQueue()), "lex_propose", { type: "task", title: "второе" }),
    ]);
    expect([answer(p).nodeId, answer(q).nodeId].sort()).toEqual(["TASK-1", "TASK-2"]);
    expect((await s.only()).events.map((e) => e.sequence)).toEqual([1, 2, 3]);
  });

  it("leaves a record of a newer program and a broken journal as they are", async () => {
    const s = store();
    const c = s.ctx();
    await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan: PLAN });
    const record = await s.only();
    for (const [change, text] of [[{ schema: 2 }, /более новой версией/], [{ events: [{ ...record.events[0], sequence: 5 }] }, /повреждён/]] as const) {
      const left = { ...record, ...change } as LexRecord;
      await s.put(left);
      const result = await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r2", baseSequence: 1, goalRevision: "none", plan: PLAN });
      expect(result.content[0].text).toMatch(text);
      expect(await s.only()).toEqual(left);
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

describe("velquin-lex map tools", () => {
  // a map with a goal, a fact, a plan whose steps carry the faults findings name, and one proposal
  async function mapped() {
    const s = store();
    const c = { ...s.ctx("chat-m"), chatText: () => "x".repeat(CHAT_TEXT_LIMIT + 5) + "конец" };
    const plan = {
      title: "Миграция базы",
      steps: [
        { id: "s1", title: "Снять резервную копию", verification: "копия открывается", status: "done", evidence: [{ sourceId: "log-1", description: "пустой файл", outcome: "refutes" }] },
        { id: "s2", title: "Перенести схему", status: "cancelled", verification: "схема совпадает" },
        { id: "s3", title: "Перенести данные в PostgreSQL", dependsOn: ["s1", "s2"] },
      ],
      assumptions: [{ id: "a1", text: "Даунтайм допустим ночью", status: "refuted" }],
    };
    const { planId } = answer(await lexTool(s.bridge, c, "lex_plan_propose", { requestId: "r1", baseSequence: 0, goalRevision: "none", plan }));
    const record = await s.only();
    const withFacts = appendEvent(appendEvent(record, "intent.set", { revision: "g1", text: "Перевести сервис на PostgreSQL", criteria: [{ id: "C1", text: "нет потерь данных" }] }, { key: "user:1", kind: "user" }, "t", "e2"), "fact.added", { factId: "FACT-1", text: "Сейчас база — SQLite на 4 ГБ", sourceIds: [] }, { key: "user:2", kind: "user" }, "t", "e3");
    await s.put(withFacts);
    return { s, c, planId };
  }

  it("searches, finds, explains and reviews the folded map", async () => {
    const { s, c, planId } = await mapped();
    const search = answer(await lexTool(s.bridge, c, "lex_search", { query: "postgresql данные" }));
    expect(search.hits.map((h: { id: string }) => h.id).slice(0, 2)).toEqual([planId + "/s3", "GOAL"]);
    expect(search.context).toEqual({ baseSequence: 3, goalRevision: "g1" });
    const found = answer(await lexTool(s.bridge, c, "lex_find", { query: "s3" }));
    expect(found.hits).toEqual([{ id: planId + "/s3", kind: "step", title: "Перенести данные в PostgreSQL", status: "todo" }]);
    const explained = answer(await lexTool(s.bridge, c, "lex_explain", { id: "s1" }));
    expect(explained).toMatchObject({ id: planId + "/s1", status: "done", dependents: [{ id: planId + "/s3" }], findings: [{ kind: "refuting_evidence" }] });
    const missing = await lexTool(s.bridge, c, "lex_explain", { id: "TASK-99" });
    expect(missing).toMatchObject({ isError: true });
    const findings = answer(await lexTool(s.bridge, c, "lex_findings", {})).findings.map((f: { kind: string }) => f.kind);
    expect(findings).toEqual(["refuting_evidence", "refuted_assumption", "cancelled_dependency", "no_verification"]);
    const context = answer(await lexTool(s.bridge, c, "lex_context", {}));
    expect(context).toMatchObject({ intent: { text: "Перевести сервис на PostgreSQL" }, facts: [{ factId: "FACT-1" }] });
    const overview = answer(await lexTool(s.bridge, c, "lex_overview", {}));
    expect(overview).toMatchObject({ goal: "Перевести сервис на PostgreSQL", criteria: 1, facts: 1, plans: [{ planId, steps: 3, status: { done: 1, cancelled: 1, todo: 1 } }], findings: 4 });
    expect(s.writes()).toBe(1);
  });

  it("proposes numbered agreements that wait for a person, with the chat's text cut to its limit", async () => {
    const { s, c, planId } = await mapped();
    const first = answer(await lexTool(s.bridge, c, "lex_propose", { type: "requirement", title: "Миграция без простоя", relatesTo: ["GOAL", planId + "/s3"], quote: "без простоя" }));
    const second = answer(await lexTool(s.bridge, c, "lex_propose", { type: "requirement", title: "Копия каждую ночь" }));
    expect([first.nodeId, second.nodeId, first.status]).toEqual(["REQ-1", "REQ-2", "proposed"]);
    const event = (await s.only()).events.at(-2)!;
    expect(event).toMatchObject({ sequence: 4, type: "node.proposed", source: { kind: "agent", chatId: "chat-m" } });
    expect((event.body.chatText as string).length).toBe(CHAT_TEXT_LIMIT);
    expect((event.body.chatText as string).endsWith("конец")).toBe(true);
    const findings = answer(await lexTool(s.bridge, c, "lex_findings", {})).findings;
    expect(findings.filter((f: { kind: string }) => f.kind === "awaiting_confirmation").map((f: { id: string }) => f.id)).toEqual(["REQ-1", "REQ-2"]);
    const explained = answer(await lexTool(s.bridge, c, "lex_explain", { id: "REQ-1" }));
    expect(explained).toMatchObject({ type: "requirement", confirmed: false, dependsOn: [{ id: "GOAL" }, { id: planId + "/s3" }] });
    const before = s.writes();
    const dangling = await lexTool(s.bridge, c, "lex_propose", { type: "task", title: "x", relatesTo: ["TASK-404"] });
    expect(dangling.content[0].text).toMatch(/Узла TASK-404 в LEX нет/);
    expect(s.writes()).toBe(before);
  });

  it("opens the map or a saved plan beside the chat, and refuses ids it does not hold", async () => {
    const { s, c, planId } = await mapped();
    const opened: unknown[] = [];
    const o = { ...c, open: (kind: string, params: unknown) => opened.push([kind, params]) };
    const { revisionId } = answer(await lexTool(s.bridge, o, "lex_plan_read", {})).plan;
    expect(answer(await lexTool(s.bridge, o, "lex_open", { planId, focusNodeId: "s3", orientation: "LR" }))).toMatchObject({ opened: "plan", revisionId });
    await lexTool(s.bridge, o, "lex_open", {});
    for (const args of [{ planId: "nope" }, { planId, revisionId: "nope" }, { focusNodeId: "TASK-7" }]) expect((await lexTool(s.bridge, o, "lex_open", args)).isError, JSON.stringify(args)).toBe(true);
    await lexTool(s.bridge, o, "lex_plan_patch", { requestId: "r9", planId, revisionId, baseSequence: 3, goalRevision: "g1", patch: { title: "Миграция базы v2" } });
    expect(opened).toEqual([
      ["plan", { projectPath: "/work/p", planId, revisionId, focusNodeId: "s3", orientation: "LR" }],
      ["lex", { projectPath: "/work/p" }],
      ["plan", { projectPath: "/work/p", planId, revisionId: expect.any(String) }],
    ]);
    expect((opened[2] as [string, { revisionId: string }])[1].revisionId).not.toBe(revisionId);
  });

  it("sums up the newest saved plan for a new run's snapshot", async () => {
    const empty = store();
    expect(await lexPlanSummary(empty.bridge, empty.account, "/work/p")).toBeNull();
    const { s } = await mapped();
    await lexTool(s.bridge, s.ctx("chat-other"), "lex_plan_propose", { requestId: "o1", baseSequence: 3, goalRevision: "g1", plan: PLAN });
    expect(await lexPlanSummary(s.bridge, s.account, "/work/p")).toEqual({ title: "Отчёт", count: 2, steps: ["Собрать данные", "Посчитать"] });
  });

  it("declares schemas the registry admits", () => {
    for (const tool of LEX_MAP_TOOLS) expect(admitSchema(tool.inputSchema), tool.name).toEqual({ ok: true });
    const propose = LEX_MAP_TOOLS.find((t) => t.name === "lex_propose")!.inputSchema;
    expect(firstArgumentProblem(propose, { type: "wish", title: "x" })).not.toBeNull();
    expect(firstArgumentProblem(LEX_MAP_TOOLS.find((t) => t.name === "lex_search")!.inputSchema, { query: "" })).not.toBeNull();
  });
});
