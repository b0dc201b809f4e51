// The step adapter's repair and plan steps, the state the model is shown, working memory, the
// journal window, the relay's run headers and the step's diagnostics.
import { describe, expect, it } from "vitest";
import type { StepAdapterOptions } from "./kernelRunClient";
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent } from "./modelPort";
import type { RunSnapshot } from "./runProjection";
import { stateBlock } from "./stateBlock";
import { createStepAdapter, relayHeaders, windowSearch } from "./stepAdapter";
import { MEMORY_PREFIX, stepMessages } from "./stepMessages";
import { phaseTools, workPhaseOf } from "./stepPhase";

const schema = (props: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties: props, required, additionalProperties: false });
const read = { id: "project_read_file", name: "project_read_file", description: "read", parameters: schema({ path: { type: "string" } }, ["path"]) };
const list = { id: "project_list_files", name: "project_list_files", description: "list", parameters: schema({}) };
const plan = { id: "velquin_update_plan", name: "velquin_update_plan", description: "plan", parameters: schema({ steps: { type: "array" } }, ["steps"]) };
const TOOLS = [read, list, plan];

function run(extra: Partial<RunSnapshot> = {}): RunSnapshot {
  return {
    id: "run1",
    state: "running",
    request: { text: "прочитай a.txt", messages: [{ role: "user", content: "прочитай a.txt" }] },
    config: { allowedTools: TOOLS.map((t) => t.id) },
    turns: [],
    evidence: [],
    ...extra,
  } as RunSnapshot;
}

const readCall = (index: number, path = "a.txt") => ({ index, disposition: "actions", parts: [{ type: "toolCall", call: { id: "c" + index, toolId: "project_read_file", arguments: { path } } }] });
const receipt = (turn: number, status: string, data = "ok") => ({ operationId: `run1:${turn + 1}:0`, toolId: "project_read_file", receipt: { status, data, ...(status === "failed" ? { error: { code: "x", message: data } } : {}) } });
const repairTurn = (index: number) => ({
  index,
  disposition: "continue",
  reason: "tool_arguments_invalid",
  continuation: "retry_arguments",
  argumentRepair: { toolId: "project_read_file", pointer: "/path", keyword: "type", detail: "must be string" },
  parts: [],
});
// a plan run whose question (asked in turn 0) the user has just answered
const answered = (extra: Partial<RunSnapshot> = {}) =>
  run({
    task: { status: "active", phase: "work", plan: [{ id: "p1", title: "Прочитать", status: "in_progress" }] },
    turns: [readCall(0) as never],
    evidence: [receipt(0, "succeeded") as never],
    questions: [{ questionId: "q1", status: "answered", turnIndex: 0, answer: "да", arguments: { kind: "confirmation", question: "Продолжать?" } }],
    ...extra,
  });

type Script = Array<ModelStreamEvent | Error>;

function port(attempts: Script[]) {
  const requests: ModelStepRequest[] = [];
  const p: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 8192, maxTokens: 0 }),
    async *streamStep(request) {
      requests.push(request);
      for (const item of attempts[requests.length - 1] ?? []) {
        if (item instanceof Error) throw item;
        yield item;
      }
    },
  };
  return { port: p, requests };
}

function options(extra: Partial<StepAdapterOptions> = {}) {
  const log: unknown[] = [];
  const o: StepAdapterOptions = {
    format: "compatible",
    baseUrl: "http://127.0.0.1:1",
    modelId: "api:m1",
    tools: TOOLS,
    settings: { provider: "api", production: true, contextSize: 32768, supportsTools: true },
    headers: {},
    firstResponseTimeoutMs: 1000,
    timeoutMs: 1000,
    retryBaseMs: 1,
    onDelta: (d) => log.push(["delta", d.kind, d.text]),
    onToolPreparation: () => undefined,
    onUsage: () => undefined,
    onAttemptStart: async () => ({ accepted: true }),
    onAttemptReport: async () => ({}),
    onRetry: () => undefined,
    onDiagnostics: (r) => {
      const d = r as { status: string; attemptId?: string };
      log.push(["diag", (d.attemptId ? "attempt " : "step ") + d.status]);
    },
    onModelProgress: (r) => log.push(["progress", r.event]),
    onContextBudget: (r) => log.push(["budget", r]),
    selectToolIds: () => ["project_read_file", "project_list_files"],
    ...extra,
  };
  return { o, log };
}

async function outcomeOf(o: StepAdapterOptions, p: AgentModelPort, r: RunSnapshot): Promise<Record<string, unknown>> {
  let outcome: unknown;
  for await (const item of createStepAdapter(o, p).generate({ run: r, signal: new AbortController().signal })) outcome = item.outcome;
  return outcome as Record<string, unknown>;
}

const text = (t: string): ModelStreamEvent => ({ type: "text", text: t });
const finish = (reason = "stop"): ModelStreamEvent => ({ type: "finish", reason });
const toolCall = (name: string, args: string): ModelStreamEvent => ({ type: "toolCall", index: 0, id: "c0", name, arguments: args });

describe("step phases and their tools", () => {
  it.each([
    ["an ordinary step", run(), "work", ["project_read_file", "project_list_files"]],
    ["a step after arguments failed the schema", run({ turns: [readCall(0) as never, repairTurn(1) as never], evidence: [receipt(0, "succeeded") as never] }), "repair", ["project_read_file"]],
    ["the step after an answer in a run with a plan", answered(), "plan_sync", ["velquin_update_plan", "project_read_file"]],
    ["the step after an answer without a plan", answered({ task: { status: "active", phase: "work", plan: [] } }), "work", ["project_read_file", "project_list_files"]],
    ["a retry of a discarded plan step", run({ turns: [{ index: 0, disposition: "continue", reason: "plan_sync_tool_discarded", continuation: "retry_plan", parts: [] } as never] }), "plan_sync", ["velquin_update_plan"]],
    ["a plan step in a run that does not allow the plan tool", answered({ config: { allowedTools: ["project_read_file"] } }), "work", ["project_read_file"]],
  ])("%s", (_, r, kind, tools) => {
    const phase = workPhaseOf(r, TOOLS);
    expect(phase.kind).toBe(kind);
    expect(phaseTools(phase, r, TOOLS, ["project_read_file", "project_list_files"])).toEqual(tools);
  });

  const ask = { id: "velquin_question", name: "velquin_question", description: "ask", parameters: schema({ question: { type: "string" } }, ["question"]) };
  const WITH_QUESTION = [...TOOLS, ask];
  const contractTurn = { index: 0, kind: "task_contract", disposition: null, parts: [] };
  // a task whose contract says it cannot start before the user answers
  const gated = (extra: Partial<RunSnapshot> = {}) =>
    run({
      config: { allowedTools: WITH_QUESTION.map((t) => t.id) },
      task: { status: "active", phase: "work", prerequisite: { id: "p", question: "Какую ветку выпускать?" } },
      turns: [contractTurn as never],
      ...extra,
    });

  it.each([
    ["turn 0 of a task with a prerequisite", gated(), "question_gate", ["velquin_question"]],
    ["a run without any turn yet", gated({ turns: [] }), "question_gate", ["velquin_question"]],
    ["once the question was asked", gated({ questions: [{ questionId: "q1", status: "pending", turnIndex: 1 }] as never }), "work", ["project_read_file", "project_list_files"]],
    ["after a work step", gated({ turns: [contractTurn as never, readCall(1) as never] }), "work", ["project_read_file", "project_list_files"]],
    ["a run that does not allow the question tool", gated({ config: { allowedTools: TOOLS.map((t) => t.id) } }), "work", ["project_read_file", "project_list_files"]],
    ["a task without a prerequisite", gated({ task: { status: "active", phase: "work" } }), "work", ["project_read_file", "project_list_files"]],
    ["a finished task", gated({ task: { status: "completed", phase: "work", prerequisite: { id: "p", question: "?" } } }), "work", ["project_read_file", "project_list_files"]],
    // first match wins: plan synchronisation, question gate, argument repair
    ["a plan retry before a repair", run({ turns: [{ ...repairTurn(0), continuation: "retry_plan" } as never] }), "plan_sync", ["velquin_update_plan"]],
    ["a repair after the gate's question", gated({ turns: [contractTurn as never, readCall(1) as never, repairTurn(2) as never], questions: [{ questionId: "q1", status: "answered", turnIndex: 1 }] as never }), "repair", ["project_read_file"]],
  ])("the question gate: %s", (_, r, kind, tools) => {
    const phase = workPhaseOf(r, WITH_QUESTION);
    expect(phase.kind).toBe(kind);
    expect(phaseTools(phase, r, WITH_QUESTION, ["project_read_file", "project_list_files"])).toEqual(tools);
  });

  it("a gated step offers only the question tool, forces it and says which question to ask", async () => {
    const { port: p, requests } = port([[toolCall("velquin_question", '{"question":"Какую ветку выпускать?"}'), finish("tool_calls")]]);
    const outcome = await outcomeOf(options({ tools: WITH_QUESTION, settings: { provider: "api", production: true, contextSize: 32768, supportsTools: true } }).o, p, gated());
    expect(requests[0].tools.map((t) => t.function.name)).toEqual(["velquin_question"]);
    expect(requests[0].toolChoice).toBe("velquin_question");
    expect(String(requests[0].messages.at(-1)?.content)).toContain("Сначала задай через velquin_question этот вопрос: «Какую ветку выпускать?»");
    expect(outcome).toMatchObject({ disposition: "actions", parts: [{ type: "toolCall", call: { toolId: "velquin_question", arguments: { question: "Какую ветку выпускать?" } } }] });
  });

  it("an ordinary step offers its own selection of what the run allows and reports it with the budget", async () => {
    const load = { id: "tools_load", name: "tools_load", description: "load", parameters: schema({ query: { type: "string" } }) };
    const { port: p, requests } = port([[text("Готово"), finish()]]);
    const { o, log } = options({ tools: [...TOOLS, load], selectToolIds: () => ["project_read_file", "tools_load"] });
    await outcomeOf(o, p, run({ config: { allowedTools: [...TOOLS, load].map((t) => t.id) } }));
    expect(requests[0].tools.map((t) => t.function.name)).toEqual(["tools_load", "project_read_file"]);
    const budget = log.find((l) => (l as unknown[])[0] === "budget") as [string, { tools: { kept: string[]; deferred: string[] } }];
    expect(budget[1].tools).toMatchObject({ kept: ["tools_load", "project_read_file"], deferred: [] });
  });

  it("a repair of a tool the step cannot offer fails without a request", async () => {
    const r = run({ config: { allowedTools: ["project_list_files"] }, turns: [readCall(0) as never, repairTurn(1) as never], evidence: [receipt(0, "succeeded") as never] });
    const { port: p, requests } = port([[text("{}"), finish()]]);
    await expect(outcomeOf(options().o, p, r)).rejects.toMatchObject({ code: "tool_protocol_error", message: "Инструмент для исправления аргументов не объявлен в текущем шаге. Действия не выполнены." });
    expect(requests).toEqual([]);
  });
});

describe("a repair step", () => {
  const r = run({ turns: [readCall(0) as never, repairTurn(1) as never], evidence: [receipt(0, "succeeded") as never] });

  it("takes the answer's JSON as the arguments of the repaired call, and shows none of it", async () => {
    const { port: p, requests } = port([[text('{"path":'), text('"b.txt"}'), finish()]]);
    const { o, log } = options();
    const outcome = await outcomeOf(o, p, r);
    expect(outcome).toEqual({ kind: "turn", disposition: "actions", parts: [{ type: "toolCall", call: { id: "call_repair_3", toolId: "project_read_file", arguments: { path: "b.txt" } } }] });
    expect(log.filter((l) => (l as string[])[0] === "delta")).toEqual([]);
    expect(requests[0].tools.map((t) => t.function.name)).toEqual(["project_read_file"]);
    expect(String(requests[0].messages.at(-1)?.content)).toContain("Исправление аргументов: предыдущий вызов «project_read_file» не прошёл проверку схемы (поле /path): must be string.");
  });

  it.each([
    ["a tool call", [toolCall("project_read_file", '{"path":"b"}'), finish("tool_calls")], { error: "tool_protocol_error" }],
    ["text that is no JSON", [text("path: b.txt"), finish()], { error: "tool_protocol_error" }],
    ["a JSON list", [text('["b.txt"]'), finish()], { error: "tool_protocol_error" }],
    ["arguments that still break the schema", [text('{"path":7}'), finish()], { reason: "tool_arguments_invalid", continuation: "retry_arguments" }],
    ["an answer cut at the output limit", [text('{"path":'), finish("length")], { reason: "output_limit", continuation: "restart_actions" }],
  ] as Array<[string, Script, Record<string, string>]>)("answered with %s", async (_, script, expected) => {
    const { port: p } = port([script]);
    const result = outcomeOf(options().o, p, r);
    if (expected.error) await expect(result).rejects.toMatchObject({ code: expected.error, message: expect.stringMatching(/^Режим исправления ожидает один JSON объект аргументов/) });
    else expect(await result).toMatchObject({ disposition: "continue", ...expected });
  });
});

describe("a plan step", () => {
  it("must call the plan tool first, with a small output limit", async () => {
    const { port: p, requests } = port([[toolCall("velquin_update_plan", '{"steps":[]}'), finish("tool_calls")]]);
    const { o } = options({ settings: { provider: "api", production: true, contextSize: 32768, max_tokens: 20000, supportsTools: true } });
    expect(await outcomeOf(o, p, answered())).toMatchObject({ disposition: "actions" });
    expect(requests[0]).toMatchObject({ toolChoice: "velquin_update_plan", maxTokens: 8192 });
    expect(String(requests[0].messages.at(-1)?.content)).toContain("Сначала обнови план через velquin_update_plan");
  });

  it.each([
    ["a cloud provider", { provider: "api" }, {}, "velquin_update_plan"],
    ["the local runtime", { provider: "quorvanta" }, {}, undefined],
    ["a model that refused a forced choice before", { provider: "api" }, { omitToolChoice: true }, undefined],
  ])("forces the plan tool for %s", async (_, settings, modelAdjustments, expected) => {
    const { port: p, requests } = port([[toolCall("velquin_update_plan", '{"steps":[]}'), finish("tool_calls")]]);
    const { o } = options({ settings: { ...settings, production: true, contextSize: 32768, supportsTools: true } });
    await outcomeOf(o, p, answered({ config: { allowedTools: TOOLS.map((t) => t.id), modelAdjustments } }));
    expect(requests[0].toolChoice).toBe(expected);
  });

  it("discards any other call", async () => {
    const { port: p } = port([[toolCall("project_read_file", '{"path":"b"}'), finish("tool_calls")]]);
    expect(await outcomeOf(options().o, p, answered())).toMatchObject({ disposition: "continue", reason: "plan_sync_tool_discarded", continuation: "retry_plan" });
  });
});

describe("the state block", () => {
  const turns = (n: number, status: string, path = "a.txt") => ({
    turns: Array.from({ length: n }, (_, i) => readCall(i, path)),
    evidence: Array.from({ length: n }, (_, i) => receipt(i, status)),
  });
  it.each([
    ["a fresh run says nothing", run(), null],
    ["steps near their limit", run({ stepCount: 7, config: { maxSteps: 8 } }), "Шаг 7 из 8."],
    ["steps far from it", run({ stepCount: 2, config: { maxSteps: 8 } }), null],
    ["model requests and idle turns near theirs", run({ ...turns(3, "failed", "x"), execution: { modelRequests: 9, budget: { modelRequests: 10 } }, config: { recovery: { maxNoProgressTurns: 3 } } } as never), "Запросов к модели: 9 из 10. Ходов без нового результата: 3 из 3."],
    ["the same call three times", run(turns(3, "succeeded") as never), "Повторы: project_read_file {\"path\":\"a.txt\"} — 3-й раз."],
    ["a tool failing in a row", run(turns(2, "failed") as never), "Подряд неудачно: project_read_file — 2."],
    ["the current plan step", run({ task: { plan: [{ title: "Собрать", status: "done" }, { title: "Проверить сборку", status: "in_progress" }] } }), "Текущий шаг плана: «Проверить сборку»."],
  ])("%s", (_, r, line) => {
    const block = stateBlock(r);
    if (line === null) expect(block).toBeNull();
    else {
      expect(block).toMatch(/^<состояние>\n[\s\S]*\n<\/состояние>$/);
      expect(block).toContain(line);
    }
  });

  it("closes the prompt of a work step", () => {
    const messages = stepMessages(run({ stepCount: 8, config: { maxSteps: 8 } }), { production: false, supportsVision: false });
    expect(messages.at(-1)).toEqual({ role: "system", content: "<состояние>\nШаг 8 из 8.\n</состояние>" });
  });
});

describe("working memory", () => {
  const memory = { runId: "run1", generation: 2, lastTurn: 7, summary: { facts: ["a.txt прочитан"] } };
  it("comes after the initial messages as the assistant's own note", () => {
    const messages = stepMessages(run({ workingMemory: memory }), { production: true, supportsVision: false });
    expect(messages[1]).toEqual({ role: "assistant", content: MEMORY_PREFIX + '{"facts":["a.txt прочитан"]}' });
  });

  it.each([
    ["a summary of another run", run({ workingMemory: { ...memory, runId: "run2" } }), 0, "Рабочая сводка не соответствует исходной задаче. Журнал сохранён; повтор операций запрещён."],
    ["a window past the summary's last turn", run({ workingMemory: memory, config: { memory: { version: 1 } } }), 9, "Сокращённая история не покрыта проверенной рабочей сводкой. Журнал сохранён."],
    ["a shortened window without a summary", run({ config: { memory: { version: 1 } } }), 8, "Сокращённая история не покрыта проверенной рабочей сводкой. Журнал сохранён."],
  ])("refuses %s", (_, r, windowStart, message) => {
    expect(() => stepMessages(r, { production: true, supportsVision: false, windowStart })).toThrow(expect.objectContaining({ code: "memory_checkpoint_invalid", message }));
  });
});

describe("the journal window", () => {
  // forty turns whose results each fill a good part of the tool budget
  const long = run({
    turns: Array.from({ length: 40 }, (_, i) => readCall(i, "f" + i)) as never,
    evidence: Array.from({ length: 40 }, (_, i) => receipt(i, "succeeded", "данные ".repeat(1500))) as never,
  });

  it("a cloud step leaves early turns to the journal in steps of eight and says so", async () => {
    const { port: p, requests } = port([[text("ok"), finish()]]);
    const { o, log } = options({ settings: { provider: "api", production: true, contextSize: 200000, supportsTools: true } });
    await outcomeOf(o, p, long);
    const budget = log.find((l) => (l as string[])[0] === "budget") as [string, { historyStartTurn: number; promptTokens: number }];
    expect(budget[1].historyStartTurn % 8).toBe(0);
    expect(budget[1].historyStartTurn).toBeGreaterThan(0);
    expect(budget[1].promptTokens).toBeLessThanOrEqual(48000);
    const calls = requests[0].messages.filter((m) => m.role === "assistant" && (m as { tool_calls?: unknown[] }).tool_calls);
    expect(calls.length).toBe(40 - budget[1].historyStartTurn);
    expect(String(requests[0].messages.at(-1)?.content)).toContain(`в текущий контекст включены целые ходы ${budget[1].historyStartTurn + 1}–40.`);
  });

  it("past the last shift, the window starts after the working memory's last turn", async () => {
    const heavy = run({
      turns: Array.from({ length: 40 }, (_, i) => readCall(i, "f" + i)) as never,
      evidence: Array.from({ length: 40 }, (_, i) => receipt(i, "succeeded", "данные ".repeat(3000))) as never,
      workingMemory: { runId: "run1", generation: 1, lastTurn: 35, summary: { facts: [] } },
    });
    const { port: p, requests } = port([[text("ok"), finish()]]);
    const { o, log } = options({ settings: { provider: "api", production: true, contextSize: 200000, supportsTools: true } });
    await outcomeOf(o, p, heavy);
    const budget = (log.find((l) => (l as string[])[0] === "budget") as [string, Record<string, unknown>])[1];
    expect(budget).toMatchObject({ historyStartTurn: 36, memoryGeneration: 1 });
    expect(String(requests[0].messages[1].content).startsWith(MEMORY_PREFIX)).toBe(true);
  });

  it("under a memory policy the window stops at the summary, and the search shows older turns as previews", async () => {
    const kept = run({
      turns: Array.from({ length: 40 }, (_, i) => readCall(i, "f" + i)) as never,
      evidence: Array.from({ length: 40 }, (_, i) => receipt(i, "succeeded", "данные ".repeat(1500))) as never,
      workingMemory: { runId: "run1", generation: 1, lastTurn: 9, summary: { facts: [] } },
      config: { allowedTools: [...TOOLS.map((t) => t.id), "velquin_read_result", "velquin_search_history"], memory: { version: 1 } },
    });
    const { port: p, requests } = port([[text("ok"), finish()]]);
    const { o, log } = options({ settings: { provider: "api", production: true, contextSize: 200000, supportsTools: true } });
    await outcomeOf(o, p, kept);
    const budget = (log.find((l) => (l as string[])[0] === "budget") as [string, { historyStartTurn: number; promptTokens: number }])[1];
    expect(budget.historyStartTurn).toBe(10);
    expect(budget.promptTokens).toBeLessThanOrEqual(24000);
    const results = requests[0].messages.filter((m) => m.role === "tool").map((m) => String(m.content));
    expect(results.length).toBe(30);
    // the last four turns are whole; the rest show at most 160 characters of their results
    expect(results.slice(-4).every((r) => r.length > 10000)).toBe(true);
    expect(results.slice(0, -4).every((r) => r.length < 400)).toBe(true);
    const note = String(requests[0].messages.at(-1)?.content);
    expect(note).toContain("в текущий контекст включены целые ходы 37–40.");
    expect(note).toContain("velquin_search_history");
    expect(note).toContain("Инструменты журнала: velquin_read_result, velquin_search_history.");
  });

  it("without journal tools the note says they cannot be added", () => {
    const messages = stepMessages(run({ turns: [readCall(0), readCall(1)] as never, evidence: [receipt(0, "succeeded"), receipt(1, "succeeded")] as never }), {
      production: false,
      supportsVision: false,
      windowStart: 1,
    });
    const note = String(messages.at(-1)?.content);
    expect(note).toContain("целые ходы 2–2.");
    expect(note).toContain("Инструменты журнала не были разрешены в этой задаче, и добавить их нельзя.");
    expect(note).not.toContain("velquin_search_history");
  });

  it("a step that fits keeps the whole journal", async () => {
    const { port: p } = port([[text("ok"), finish()]]);
    const { o, log } = options({ settings: { provider: "api", production: true, contextSize: 200000, supportsTools: true } });
    await outcomeOf(o, p, run({ turns: [readCall(0) as never], evidence: [receipt(0, "succeeded") as never] }));
    expect((log.find((l) => (l as string[])[0] === "budget") as [string, { historyStartTurn: number }])[1].historyStartTurn).toBe(0);
  });

  it("a window too small for the journal drops turns and then shortens the results instead of failing", async () => {
    const { port: p, requests } = port([[text("ok"), finish()]]);
    const { o } = options({ settings: { provider: "api", production: true, contextSize: 16384, supportsTools: true } });
    await outcomeOf(o, p, long);
    expect(requests.length).toBe(1);
  });
});

describe("relay headers", () => {
  it.each([
    ["the app's relay", "http://127.0.0.1:43117/0123456789abcdef/v1", "api", "run-1", { "X-Velquin-Run-Id": "run-1", "X-Velquin-Attempt-Id": "attempt:a" }],
    ["the relay for a budgeted provider", "http://127.0.0.1:43117/0123456789abcdef", "gigachat", "run-1", { "X-Velquin-Run-Id": "run-1", "X-Velquin-Attempt-Id": "attempt:a", "X-Velquin-Budgeted": "1" }],
    ["a run id the relay cannot take", "http://127.0.0.1:43117/0123456789abcdef", "api", "run 1/..", {}],
    ["a provider's own address", "https://api.example.test/v1", "api", "run-1", {}],
    ["the local runtime", "http://127.0.0.1:8100/v1", "quorvanta", "run-1", {}],
    ["another loopback name", "http://localhost:43117/0123456789abcdef", "api", "run-1", {}],
    ["a relay path on https", "https://127.0.0.1:43117/0123456789abcdef", "api", "run-1", {}],
    ["a relay path in upper case", "http://127.0.0.1:43117/0123456789ABCDEF", "api", "run-1", {}],
    ["the GigaChat proxy", "http://127.0.0.1:43117/GIGACHAT_API_PERS/v1", "gigachat", "run-1", { "X-Velquin-Run-Id": "run-1", "X-Velquin-Attempt-Id": "attempt:a", "X-Velquin-Budgeted": "1" }],
    ["a scope path for another provider", "http://127.0.0.1:43117/GIGACHAT_API_PERS/v1", "api", "run-1", {}],
  ])("%s", (_, url, provider, runId, expected) => {
    expect(relayHeaders(url, provider, runId, "attempt:a")).toEqual(expected);
  });

  it("travel beside the caller's own headers, which are checked when the adapter is made", async () => {
    const { port: p, requests } = port([[text("ok"), finish()]]);
    const headers = { Authorization: "Bearer sk-1", "X-Trace": "t", "x-velquin-run-id": "forged" };
    await outcomeOf(options({ baseUrl: "http://127.0.0.1:43117/0123456789abcdef", headers }).o, p, run());
    expect(requests[0].headers).toEqual({ "X-Trace": "t", "X-Velquin-Run-Id": "run1", "X-Velquin-Attempt-Id": expect.stringMatching(/^attempt:/) });
    expect(requests[0].settings.apiKey).toBe("sk-1");
    expect(() => createStepAdapter(options({ headers: { "X-A": "a\r\nB: c" } }).o, p)).toThrow(expect.objectContaining({ code: "invalid_input" }));
  });

  it("reach the model client with the step's request", async () => {
    const { port: p, requests } = port([[text("ok"), finish()]]);
    await outcomeOf(options({ baseUrl: "http://127.0.0.1:43117/0123456789abcdef" }).o, p, run());
    expect(requests[0].headers).toEqual({ "X-Velquin-Run-Id": "run1", "X-Velquin-Attempt-Id": expect.stringMatching(/^attempt:/) });
  });
});

describe("step diagnostics", () => {
  it("a retried step reports its start, each attempt, and its end; progress sees only the step", async () => {
    const { port: p } = port([[new TypeError("fetch failed")], [text("ok"), finish()]]);
    const { o, log } = options();
    await outcomeOf(o, p, run());
    const events = log.filter((l) => ["diag", "progress"].includes((l as string[])[0]));
    expect(events).toEqual([
      ["diag", "step started"], ["progress", "step_start"],
      ["diag", "attempt started"], ["diag", "attempt failed"],
      ["diag", "attempt started"], ["diag", "attempt answer"],
      ["diag", "step answer"], ["progress", "step_end"],
    ]);
  });

  it("a failed step ends with its error code", async () => {
    const records: Array<Record<string, unknown>> = [];
    const { port: p } = port([[Object.assign(new Error("HTTP 401"), { code: "provider_error" })]]);
    const { o } = options({ onDiagnostics: (r) => records.push(r as Record<string, unknown>) });
    await expect(outcomeOf(o, p, run())).rejects.toMatchObject({ code: "provider_error" });
    expect(records.at(-1)).toEqual({
      version: 1, runId: "run1", turnIndex: 0, phase: "work", format: "compatible", modelId: "m1", promptTokens: expect.any(Number),
      advertisedTools: ["project_list_files", "project_read_file"], startedAt: expect.any(Number), durationMs: expect.any(Number),
      channels: { text: { packets: 0, characters: 0 }, reasoning: { packets: 0, characters: 0 }, tools: { packets: 0, characters: 0 } },
      finishReason: "none", status: "failed", errorCode: "provider_error",
    });
  });

  it("an answered step tells what came on each channel and how it finished", async () => {
    const records: Array<Record<string, unknown>> = [];
    const { port: p } = port([[text("ok"), finish()]]);
    await outcomeOf(options({ onDiagnostics: (r) => records.push(r as Record<string, unknown>) }).o, p, run());
    expect(records.at(-1)).toMatchObject({ status: "answer", finishReason: "stop", channels: { text: { packets: 1, characters: 2, firstMs: expect.any(Number) } } });
  });
});

describe("the journal window search", () => {
  // a prompt of 100 tokens per turn shown whole
  const cost = (last: number) => (b: number) => ({ report: { promptTokens: (last + 1 - b) * 100 } }) as never;
  it.each([
    ["the earliest chunk boundary that fits", 0, 99, 4000, 64],
    ["a looser target", 0, 99, 10000, 32],
    ["no boundary that fits: the most compact, four turns whole", 0, 99, 100, 96],
    ["boundaries counted from the window's start", 10, 99, 6000, 42],
    ["a window of four turns, which cannot be compacted", 0, 3, 10, 0],
  ])("%s", (_, start, last, target, expected) => {
    expect(windowSearch(start, last, target, cost(last))).toBe(expected);
  });

  it("a boundary whose prompt overflows the window counts as not fitting", () => {
    const overflowing = (b: number) => {
      if (b < 64) throw Object.assign(new Error("overflow"), { code: "context_budget_exceeded" });
      return { report: { promptTokens: 0 } } as never;
    };
    expect(windowSearch(0, 99, 1000, overflowing)).toBe(64);
  });
});

describe("run instructions", () => {
  const taskRun = (task: Record<string, unknown>) =>
    ({ id: "r1", state: "running", request: { text: "сделай" }, turns: [], evidence: [], task } as unknown as RunSnapshot);
  it.each([
    ["a task past its contract", { phase: "work", status: "active", contractRevision: 1, workScale: "simple", version: 2 }, true],
    ["a task still in its contract", { phase: "contract", status: "active", contractRevision: 0 }, false],
  ])("%s", (_, task, expected) => {
    const system = stepMessages(taskRun(task), { production: false, supportsVision: false }).filter((m) => m.role === "system").map((m) => String(m.content));
    expect(system.some((c) => c.startsWith("Задача Velquin: завершение текста не означает завершение задачи."))).toBe(expected);
    if (expected) expect(system.join("\n")).toContain("Контракт: задача простая.");
  });
});
