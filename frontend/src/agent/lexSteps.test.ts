// @vitest-environment node
// A run that plans in LEX: its saved brief is delivered, reviewed against the person's own
// statements, and repaired, with a local model steered one tool at a time.
import { describe, expect, it } from "vitest";
import type { StepAdapterOptions } from "./kernelRunClient";
import type { AgentModelPort, ModelStreamEvent } from "./modelPort";
import { quietStepCallbacks, scriptedPort } from "./scriptedPortForTests";
import type { RunSnapshot } from "./runTypes";
import { createStepAdapter } from "./stepAdapter";
import { phaseTools, workPhaseOf } from "./stepPhase";
import { savedBrief } from "./lexRun";
import { sourceStatements, briefReview } from "./lexReview";
import { controlData, controlSystemText, parseRunControlAnswer } from "./taskControl";
import { projectRun } from "./runProjection";
import { trimAnswerSchema } from "../model/stepSettings";
import { toolLine } from "./toolLine";
import { liveLabel, liveStage } from "../chat/messages/liveStatus";

const obj = (props: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties: props, required, additionalProperties: false });
const tool = (name: string, parameters: unknown = obj({})) => ({ id: "lex__" + name, name, description: name, parameters });
const OPEN_SCHEMA = obj({ planId: { type: "string" }, revisionId: { type: "string" }, orientation: { enum: ["TB", "LR"] } });
const PATCH_SCHEMA = obj({ requestId: { type: "string" }, planId: { type: "string" }, revisionId: { type: "string" }, baseSequence: { type: "integer" }, goalRevision: { type: "string" }, patch: { type: "object" } }, ["requestId", "planId", "revisionId", "baseSequence", "goalRevision", "patch"]);
const READ = tool("lex_plan_read");
const PROPOSE = tool("lex_plan_propose", obj({ plan: { type: "object" } }));
const PATCH = tool("lex_plan_patch", PATCH_SCHEMA);
const OPEN = tool("lex_open", OPEN_SCHEMA);
const FILE = { id: "project_read_file", name: "project_read_file", description: "read", parameters: obj({ path: { type: "string" } }) };
const TOOLS = [READ, PROPOSE, PATCH, OPEN, FILE];
const ROUTES = TOOLS.filter((t) => t !== FILE).map((t) => ({ id: t.id, serverId: "velquin-lex", name: t.name }));

const REQUEST = "Составь ТЗ на экспорт отчётов.\n- Формат CSV и XLSX.\n- Срок хранения 30 дней. Доступ только администраторам.";
const PLAN = { title: "Экспорт", steps: [{ id: "s1", title: "CSV и XLSX", verification: "открыть файл" }, { id: "s2", title: "Хранение 30 дней" }] };

type Step = { tool: (typeof TOOLS)[number]; args: Record<string, unknown>; answer: unknown; status?: string };
// A run whose turns each made one LEX call, with its receipt; `after` adds turns of other kinds.
function lexRun(steps: Step[], extra: Partial<RunSnapshot> = {}): RunSnapshot {
  return {
    id: "run1",
    state: "running",
    chatId: "chat-1",
    request: { text: REQUEST, toolRoutes: ROUTES, binding: { cwd: "/work/app" } },
    config: { allowedTools: TOOLS.map((t) => t.id) },
    turns: steps.map((s, k) => ({ index: k, disposition: "actions", parts: [{ type: "toolCall", call: { id: "c" + k, toolId: s.tool.id, arguments: s.args } }] })),
    evidence: steps.map((s, k) => ({ operationId: `run1:${k + 1}:0`, toolId: s.tool.id, receipt: { status: s.status ?? "succeeded", data: JSON.stringify(s.answer) } })),
    ...extra,
  } as RunSnapshot;
}

const saved = (revisionId = "rev1", sequence = 1) => ({ planId: "plan1", revisionId, context: { baseSequence: sequence, goalRevision: "none" } });
const proposed: Step = { tool: PROPOSE, args: { plan: PLAN }, answer: saved() };
const opened = (revisionId = "rev1", orientation?: string): Step => ({ tool: OPEN, args: { planId: "plan1", revisionId }, answer: { opened: "plan", projectPath: "/work/app", planId: "plan1", revisionId, ...(orientation ? { orientation } : {}) } });
const patched: Step = { tool: PATCH, args: { planId: "plan1", revisionId: "rev1", patch: { stepEdits: [{ id: "s2", title: "Хранение 30 дней, доступ администраторам" }] } }, answer: saved("rev2", 3) };
// the review, at the turn after `turns`, sent the saved version back
const sentBack = (turns: number, sourceChecks: unknown[] = []) => ({
  task: { status: "active", phase: "work", mode: "plan", lastReview: { decision: "continue", nextAction: "Добавь доступ", turnIndex: turns, sourceChecks } },
});

describe("the LEX steps of a local model", () => {
  const cases: Array<[string, RunSnapshot, boolean, string, string[]]> = [
    ["a saved version not yet opened is delivered", lexRun([proposed]), true, "lex_delivery", ["lex__lex_open"]],
    ["the same on a cloud model is an ordinary step", lexRun([proposed]), false, "work", ["project_read_file"]],
    ["an opened version leaves the step to the work", lexRun([proposed, opened()]), true, "work", ["project_read_file"]],
    ["an opening of another version delivers nothing", lexRun([proposed, opened("rev0")]), true, "lex_delivery", ["lex__lex_open"]],
    ["a version the review sent back is repaired", lexRun([proposed, opened()], sentBack(2)), true, "lex_repair", ["lex__lex_plan_patch"]],
    ["once patched after the review, the new version is delivered", lexRun([proposed, opened(), patched], sentBack(1)), true, "lex_delivery", ["lex__lex_open"]],
    ["a failed save is no save", lexRun([{ ...proposed, status: "failed" }]), true, "work", ["project_read_file"]],
    ["a repair whose patch failed leaves the next step to the work", lexRun([proposed, opened(), { ...patched, status: "failed" }], sentBack(1)), true, "work", ["project_read_file"]],
    ["a delivery whose opening failed leaves the next step to the work", lexRun([proposed, { ...opened(), status: "failed" }]), true, "work", ["project_read_file"]],
    ["a review that accepted nothing about LEX leaves the work alone", lexRun([proposed, opened()], { task: { status: "active", phase: "work", lastReview: { decision: "needs_input", turnIndex: 2 } } }), true, "work", ["project_read_file"]],
  ];
  it.each(cases)("%s", (_, run, local, kind, tools) => {
    const phase = workPhaseOf(run, TOOLS, local);
    expect(phase.kind).toBe(kind);
    expect(phaseTools(phase, run, TOOLS, ["project_read_file"])).toEqual(tools);
  });

  it.each([
    ["repair", lexRun([proposed, opened()], { ...sentBack(2), config: { allowedTools: [OPEN.id, FILE.id] } }), "Схема исправления ТЗ не вошла в доступный набор инструментов. Сохранённая версия не изменена; повторная проверка без исправления не отправлялась."],
    ["delivery", lexRun([proposed], { config: { allowedTools: [PATCH.id] } }), "Схема открытия ТЗ не вошла в доступный набор инструментов. Сохранённая версия не изменена."],
  ])("a %s step whose tool the run does not allow fails with its own text", (_, run, message) => {
    const phase = workPhaseOf(run, TOOLS, true);
    expect(() => phaseTools(phase, run, TOOLS, [])).toThrow(message);
  });
});

const port = (answer: ModelStreamEvent[]) => scriptedPort(() => answer);

function options(extra: Record<string, unknown> = {}): StepAdapterOptions {
  return {
    format: "ollama",
    baseUrl: "http://127.0.0.1:11434",
    modelId: "ollama:m",
    tools: TOOLS,
    settings: { provider: "ollama", production: true, contextSize: 32768, supportsTools: true, ...extra },
    headers: {},
    firstResponseTimeoutMs: 1000,
    timeoutMs: 1000,
    retryBaseMs: 1,
    ...quietStepCallbacks(TOOLS.map((t) => t.id)),
  };
}

async function step(o: StepAdapterOptions, p: AgentModelPort, run: RunSnapshot): Promise<Record<string, unknown>> {
  let outcome: unknown;
  for await (const item of createStepAdapter(o, p).generate({ run, signal: new AbortController().signal })) outcome = item.outcome;
  return outcome as Record<string, unknown>;
}

describe("a LEX step on Ollama", () => {
  const args = { planId: "plan1", revisionId: "rev1", orientation: "TB" };

  it("in production asks for the one call as JSON held to the tool's schema, unsampled, and makes it the call", async () => {
    const { port: p, requests } = port([{ type: "text", text: JSON.stringify(args) }, { type: "finish", reason: "stop" }]);
    const outcome = await step(options(), p, lexRun([proposed]));
    expect(requests[0].tools).toEqual([]);
    expect(requests[0].responseFormat).toEqual(trimAnswerSchema(OPEN_SCHEMA));
    expect((requests[0].settings as { temperature?: number }).temperature).toBe(0);
    expect(requests[0].toolChoice).toBeUndefined();
    const note = requests[0].messages.map((m) => String(m.content)).join("\n");
    expect(note).toContain('Открой эту версию через lex_open: planId «plan1», revisionId «rev1», orientation "TB".');
    expect(outcome).toEqual({ kind: "turn", disposition: "actions", parts: [{ type: "toolCall", call: { id: "call_lex_2", toolId: OPEN.id, arguments: args } }] });
  });

  it("outside production offers the tool itself and forces it", async () => {
    const { port: p, requests } = port([{ type: "toolCall", index: 0, id: "c0", name: OPEN.id, arguments: JSON.stringify(args) }, { type: "finish", reason: "tool_calls" }]);
    const outcome = await step(options({ production: false }), p, lexRun([proposed]));
    expect(requests[0].tools.map((t) => t.function.name)).toEqual([OPEN.id]);
    expect(requests[0].toolChoice).toBe(OPEN.id);
    expect(requests[0].responseFormat).toBeUndefined();
    expect(outcome).toMatchObject({ disposition: "actions", parts: [{ type: "toolCall", call: { toolId: OPEN.id, arguments: args } }] });
  });

  it("a repair step tells what the review found missing and what the patch must name", async () => {
    const run = lexRun([proposed, opened()], sentBack(2, [{ id: "r1", status: "covered", note: "" }, { id: "r4", status: "missing", note: "нет ролей" }]));
    const { port: p, requests } = port([{ type: "text", text: "{}" }, { type: "finish", reason: "stop" }]);
    await step(options(), p, run);
    expect(requests[0].responseFormat).toEqual(trimAnswerSchema(PATCH_SCHEMA));
    const note = requests[0].messages.map((m) => String(m.content)).join("\n");
    expect(note).toContain("Проверка вернула сохранённое ТЗ на исправление: Добавь доступ.");
    expect(note).toContain("r4 «Доступ только администраторам.» — нет ролей");
    expect(note).not.toContain("r1 ");
    expect(note).toContain("planId «plan1», revisionId «rev1», baseSequence 1, goalRevision «none»");
  });

  it("a step too large for the tool's schema fails with the LEX text and sends nothing", async () => {
    const { port: p, requests } = port([]);
    await expect(step(options({ contextSize: 64 }), p, lexRun([proposed]))).rejects.toMatchObject({ code: "context_budget_exceeded", message: "Схема открытия ТЗ не вошла в доступный набор инструментов. Сохранённая версия не изменена." });
    expect(requests).toEqual([]);
  });
});

describe("the brief a run saved", () => {
  const read: Step = { tool: READ, args: {}, answer: { context: { baseSequence: 4, goalRevision: "g" }, plan: { planId: "old", revisionId: "o1", latest: true, ...PLAN } } };
  it.each([
    ["a proposal carries it whole", [proposed], { planId: "plan1", revisionId: "rev1", plan: PLAN }],
    ["a patch changes the proposal's version", [proposed, patched], { revisionId: "rev2", plan: { steps: [PLAN.steps[0], { id: "s2", title: "Хранение 30 дней, доступ администраторам" }] } }],
    ["a patch of a version the run read", [read, { ...patched, args: { ...patched.args, planId: "old", revisionId: "o1" }, answer: { ...saved("o2"), planId: "old" } }], { planId: "old", revisionId: "o2" }],
    ["a patch of a version the run never saw", [{ ...patched, args: { ...patched.args, revisionId: "unseen" } }], null],
  ])("%s", (_, steps, expected) => {
    const spec = savedBrief(lexRun(steps as Step[]));
    if (expected === null) expect(spec).toBeNull();
    else expect(spec).toMatchObject(expected);
  });

  it("is shown in the run's summary with the layout it was opened in", () => {
    expect(projectRun(lexRun([proposed, opened("rev1", "LR")])).agentRun.lexPlan).toEqual({ projectId: "/work/app", scope: "project", planId: "plan1", revisionId: "rev1", orientation: "LR" });
    expect(projectRun(lexRun([proposed])).agentRun.lexPlan).toMatchObject({ orientation: "TB" });
    expect(projectRun(lexRun([{ ...proposed, status: "failed" }])).agentRun.lexPlan).toBeUndefined();
  });
});

describe("the review of a saved brief", () => {
  const reviewRun = () => lexRun([proposed, opened()], { task: { status: "active", phase: "review", mode: "plan", version: 2, requirements: [{ id: "spec", verification: "answer" }] } });
  const answer = (decision: string, checks: Array<[string, string]>, nextAction = "") =>
    JSON.stringify({ kind: "task_review", decision, nextAction, assessments: [{ id: "spec", status: decision === "completed" ? "fulfilled" : "pending", evidence: [], note: "н" }], sourceChecks: checks.map(([id, status]) => ({ id, status, note: "н" })) });
  const all = (status = "covered"): Array<[string, string]> => sourceStatements(reviewRun()).map((s) => [s.id, status]);

  it("gets the person's statements with r-IDs, the saved text and the app's own findings", () => {
    expect(sourceStatements(reviewRun()).map((s) => s.text)).toEqual(["Составь ТЗ на экспорт отчётов.", "Формат CSV и XLSX.", "Срок хранения 30 дней.", "Доступ только администраторам."]);
    const { data } = controlData(reviewRun(), "review");
    expect(data.sourceStatements).toEqual(sourceStatements(reviewRun()));
    expect(data.specification).toEqual({ planId: "plan1", revisionId: "rev1", plan: PLAN });
    expect(data.sourceQualityChecks).toEqual([{ id: "q1", check: "steps_without_verification", status: "found", stepIds: ["s2"] }]);
    const system = controlSystemText(reviewRun(), "review");
    expect(system).toContain("Source statement check (final batch).");
    expect(system).toContain('"required":["kind","decision","assessments","nextAction","sourceChecks"]');
  });

  it("joins neighbours rather than dropping statements past the batch's limit", () => {
    const long = lexRun([proposed], { request: { text: Array.from({ length: 100 }, (_, k) => `Пункт номер ${k}.`).join(" "), toolRoutes: ROUTES } });
    const statements = sourceStatements(long);
    expect(statements.length).toBeLessThanOrEqual(48);
    expect(statements.map((s) => s.text).join(" ")).toContain("Пункт номер 99.");
  });

  it.each([
    ["all covered and completed stands", answer("completed", all()), { kind: "task_review", decision: "completed" }],
    ["a completed review that leaves one out is sent back", answer("completed", [...all().slice(0, 3), ["r4", "missing"]]), { decision: "continue", nextAction: "Дополни ТЗ через lex_plan_patch: не покрыты исходные утверждения r4." }],
    ["its own next action is kept", answer("completed", [...all().slice(0, 3), ["r4", "partial"]], "Добавь роли"), { decision: "continue", nextAction: "Добавь роли" }],
    ["a statement without a check is a format fault", answer("completed", all().slice(1)), { kind: "task_control_invalid", issues: ["sourceChecks: missing r1"] }],
    ["an unknown r-ID is a format fault", answer("continue", [...all(), ["r9", "covered"]]), { kind: "task_control_invalid", issues: ["sourceChecks[4].id: one entry per supplied r-ID"] }],
    ["an answer without checks breaks the schema", JSON.stringify({ kind: "task_review", decision: "completed", nextAction: "", assessments: [] }), { kind: "task_control_invalid", issues: ["sourceChecks: required"] }],
  ])("%s", (_, text, expected) => {
    expect(parseRunControlAnswer(reviewRun(), "review", text, 2)).toMatchObject(expected);
  });

  it("is what the live status says the model reasons about", () => {
    const stage = (run: RunSnapshot) => liveStage(projectRun(run).agentRun, "reasoning", true);
    const live = stage(reviewRun());
    expect(live).toEqual({ stage: "model_reasoning", lexReview: true });
    expect(liveLabel({ stage: live.stage, lexReview: live.lexReview, elapsedMs: 0 })).toBe("Сверяет ТЗ с исходными требованиями");
    expect(stage(lexRun([], { task: { status: "active", phase: "review" } })).lexReview).toBe(false);
  });

  it("is not asked of a review without a saved brief", () => {
    const run = lexRun([], { task: { status: "active", phase: "review", mode: "plan" } });
    expect(briefReview(run)).toBeNull();
    expect(controlData(run, "review").data.sourceStatements).toBeUndefined();
    expect(parseRunControlAnswer(run, "review", JSON.stringify({ kind: "task_review", decision: "completed", nextAction: "", assessments: [] }))).toMatchObject({ decision: "completed" });
  });
});

describe("the work stream's line of a LEX call", () => {
  const line = (name: string, answer: unknown, status = "succeeded") =>
    toolLine("op", "lex__" + name, {}, status, { serverId: "velquin-lex", name }, { status, data: JSON.stringify(answer), ...(status === "failed" ? { error: { message: "нет" } } : {}) }).progress;
  it.each([
    ["an empty read", "lex_plan_read", { context: {}, plan: null }, "succeeded", "В этом проекте пока нет сохранённого ТЗ в LEX."],
    ["a read of a saved plan", "lex_plan_read", { context: {}, plan: { planId: "p" } }, "succeeded", undefined],
    ["a proposal", "lex_plan_propose", saved(), "succeeded", "ТЗ сохранено в LEX. Проверка содержания ещё не завершена."],
    ["a patch", "lex_plan_patch", saved("rev2"), "succeeded", "Исправления ТЗ сохранены в новой версии LEX. Проверка содержания ещё не завершена."],
    ["an opening", "lex_open", { opened: "plan" }, "succeeded", "Сохранённая версия ТЗ открыта рядом с чатом."],
    ["a failed proposal", "lex_plan_propose", "Конфликт", "failed", undefined],
  ])("%s", (_, name, answer, status, progress) => {
    expect(line(name, answer, status)).toBe(progress);
  });
});
