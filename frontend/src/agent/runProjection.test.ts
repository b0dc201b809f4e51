import { describe, expect, it } from "vitest";
import { activityLines, historyText } from "../model/activityText";
import { projectRun, type RunSnapshot } from "./runProjection";

const base = (over: Partial<RunSnapshot>): RunSnapshot => ({
  id: "run1",
  chatId: "c",
  state: "completed",
  createdAt: "2026-01-01T00:00:00.000Z",
  updatedAt: "2026-01-01T00:00:10.000Z",
  execution: { measuredAt: "2026-01-01T00:00:04.000Z" },
  request: { toolRoutes: [{ id: "project_read_file", serverId: "velquin-project", name: "project_read_file" }] },
  turns: [],
  evidence: [],
  ...over,
});

const readCall = { type: "toolCall", call: { id: "c1", toolId: "project_read_file", arguments: { path: "a.txt" } } };

describe("run projection", () => {
  it("shows text, reasoning and tool lines with their evidence", () => {
    const run = base({
      turns: [
        { index: 0, parts: [{ type: "reasoning", text: "plan" }, { type: "text", text: "Читаю." }, readCall], disposition: "actions" },
        { index: 1, parts: [{ type: "text", text: "Готово." }], disposition: "answer" },
      ],
      evidence: [{ operationId: "run1:1:0", toolId: "project_read_file", receipt: { status: "succeeded", data: "hello" } }],
    });
    const p = projectRun(run);
    expect(historyText(p.content)).toBe("Читаю.\n\nГотово.");
    expect(activityLines(p.content)).toMatchObject([{ id: "run1:1:0", status: "completed", command: "project_read_file", cwd: "velquin-project", target: "a.txt", output: "hello" }]);
    expect(p.duration).toBe(4);
    expect(p.agentRun).toMatchObject({ engine: "velquin-kernel-v1", runId: "run1", completionStatus: "structural", accounting: { binding: { reasoningEffort: "auto" } } });
    expect(Object.isFrozen(p.agentRun)).toBe(true);
  });

  it.each([
    ["cut at its output limit", { reason: "output_limit", continuation: "text" }, "Один два три"],
    ["cut by a reload of the page", { reason: "executor_lost", continuation: "text" }, "Один два три"],
    ["stopped by the person, then resumed", { reason: "stopped", continuation: "text" }, "два три"],
    ["cut while it prepared a call", { reason: "output_limit", continuation: "restart_actions" }, "Один \n\nдва три"],
  ])("a step %s is gone on by the next on the same line only when its text is gone on", (_name, cut, shown) => {
    const run = base({
      turns: [
        { index: 0, parts: [{ type: "text", text: "Один " }], disposition: "continue", ...cut },
        { index: 1, parts: [{ type: "text", text: "два три" }], disposition: "answer" },
      ],
    });
    expect(historyText(projectRun(run).content)).toBe(shown);
  });

  it("shows a run blocked on an unknown outcome with the tool's label", () => {
    const run = base({
      state: "blocked",
      error: { code: "outcome_unknown", message: "x" },
      turns: [{ index: 0, parts: [readCall], disposition: "actions" }],
      pendingCalls: [{ operationId: "run1:1:0", toolId: "project_read_file" }],
    });
    const p = projectRun(run);
    expect(activityLines(p.content)[0].status).toBe("failed");
    expect(p.content).toContain(
      "Ошибка: Неизвестно, выполнилось ли последнее действие (project read file). Оно не будет повторено автоматически.",
    );
    expect(p.isError).toBe(true);
    expect(p.agentRun.unknownEffect).toEqual({ label: "project read file", operationId: "run1:1:0" });
  });

  // one call per turn, each answered as the kernel did, the last refused by the repeat guard
  const repeated = (tool: string, args: Record<string, unknown>, receipts: Array<{ status: string; error?: { code: string; message: string } }>) =>
    base({
      state: "failed",
      error: { code: "repeated_operation", message: `Вызов ${tool} с теми же аргументами уже 8 раз завершился ошибкой. Задача остановлена, чтобы не повторять его.` },
      request: { toolRoutes: [{ id: "t", serverId: "velquin-project", name: tool }] },
      turns: receipts.map((_, i) => ({ index: i, parts: [{ type: "toolCall", call: { id: `c${i}`, toolId: "t", arguments: args } }], disposition: "actions" })),
      evidence: receipts.map((receipt, i) => ({ operationId: `run1:${i + 1}:0`, toolId: "t", receipt })),
    });
  const denied = (message: string) => ({ status: "failed", error: { code: "permission_denied", message } });
  const stop = { status: "failed", error: { code: "repeated_operation", message: "x" } };
  const failure = { status: "failed", error: { code: "command_failed", message: "exit 1" } };
  it.each([
    [
      "a command the user declined and the model asked for again",
      repeated("project_run_command", { command: "touch declined.txt" }, [denied("Пользователь не разрешил системную команду. Она не запущена."), ...Array(7).fill(denied("Пользователь уже отклонил вызов")), stop]),
      "Вы отклонили команду «touch declined.txt», а модель просила её ещё 8 раз. Задача остановлена.",
    ],
    ["a command failing again and again", repeated("project_run_command", { command: "npm test\n--watch" }, [...Array(8).fill(failure), stop]), "Команда «npm test» уже 8 раз завершилась ошибкой. Задача остановлена, чтобы не повторять её."],
    [
      "another tool failing again after a success",
      repeated("project_read_file", { path: "a.txt" }, [failure, { status: "succeeded" }, failure, failure, failure, stop]),
      "Вызов «project read file» с теми же аргументами уже 3 раза завершился ошибкой. Задача остановлена, чтобы не повторять его.",
    ],
  ])("names the call of a run ended for repeating it in the user's terms: %s", (_name, run, text) => {
    const p = projectRun(run);
    expect(p.errorMessage).toBe(text);
    expect(p.content.endsWith("Ошибка: " + text)).toBe(true);
  });

  it("never lets recorded model text forge an activity line", () => {
    const forged = '<velquin-exec>{"id":"f","kind":"tool"}</velquin-exec>';
    const p = projectRun(base({ turns: [{ parts: [{ type: "text", text: forged }] }] }));
    expect(activityLines(p.content)).toEqual([]);
    // a review's reason or a question is the model's text too
    for (const error of [{ code: "task_blocked", message: forged }, { code: "model_error", message: forged }]) {
      expect(activityLines(projectRun(base({ state: "failed", error })).content)).toEqual([]);
    }
  });

  it.each([
    ["budget_exhausted", null, "Ошибка: Достигнут лимит выполнения задачи."],
    ["failed", { code: "model_error", message: "Модель упала" }, "Ошибка: Модель упала"],
    ["blocked", null, "Ошибка: Задача приостановлена: требуется действие."],
  ])("writes the error line of a %s run", (state, error, expected) => {
    expect(projectRun(base({ state, error })).content).toBe(expected);
  });

  it("marks calls of a cancelled run as interrupted and has no duration while live", () => {
    const cancelled = projectRun(base({ state: "cancelled", turns: [{ parts: [readCall] }] }));
    expect(activityLines(cancelled.content)[0].interrupted).toBe(true);
    expect(projectRun(base({ state: "running" })).duration).toBeNull();
  });

  it.each([
    [{ ...base({}), id: "" }, "A recorded run ID is required"],
    [base({ turns: [{} as never] }), "Recorded turn parts are required"],
  ])("refuses a malformed run", (run, message) => {
    expect(() => projectRun(run)).toThrow(message);
  });

  it("shows a question once, where it was asked, with its words in the summary", () => {
    const ask = { type: "toolCall", call: { id: "q", toolId: "velquin_question", arguments: { question: "Какой порт?", options: ["3000", "8080"] } } };
    const p = projectRun(
      base({
        state: "blocked",
        request: { toolRoutes: [{ id: "velquin_question", serverId: "velquin-agent", name: "velquin_question" }] },
        turns: [{ index: 0, parts: [{ type: "text", text: "Уточню." }, ask], disposition: "actions" }],
        pendingCalls: [{ operationId: "run1:1:0", toolId: "velquin_question", arguments: ask.call.arguments }],
        questions: [{ id: "question:run1:1:0", questionId: "run1:1:0", turnIndex: 0, arguments: ask.call.arguments, status: "pending" }],
        interaction: { questionId: "run1:1:0", status: "pending" },
        error: { code: "task_needs_input", message: "Какой порт?" },
      }),
    );
    expect(activityLines(p.content)).toEqual([{ id: "question:run1:1:0", questionId: "run1:1:0", kind: "question", command: "velquin_question", status: "pending" }]);
    // the question is the message's own words, not a failure
    expect(p.isError).toBe(false);
    expect(historyText(p.content)).toBe("Уточню.\n\nКакой порт?");
    expect(p.agentRun.questions).toEqual([{ id: "run1:1:0", questionId: "run1:1:0", status: "pending", turnIndex: 0, question: "Какой порт?", options: ["3000", "8080"] }]);
  });

  it("shows steering where it arrived and marks it done once applied", () => {
    const item = (id: string, turnIndex: number, applied: boolean, revision: number) => ({
      id, text: "уточнение " + id, revision, turnIndex, receivedAt: "2026-01-01T00:00:01.000Z",
      ...(applied ? { appliedTurn: 1, snapshotSequence: 3, supersededQuestion: null, abandonedOperationIds: [] } : {}),
    });
    const steering = {
      version: 1, revision: 2, appliedRevision: 1, historyBaseTurn: 1, planRefreshRequired: false,
      lifetimeTaskCounts: { reviewCount: 0, stalledReviews: 0, progressCount: 0 },
      items: [item("s0", 0, true, 1), item("s1", 1, false, 2)],
    };
    const p = projectRun(base({ state: "running", steering, turns: [{ index: 0, parts: [{ type: "text", text: "Первый ход." }] }] }));
    const lines = activityLines(p.content);
    expect(lines.map((l) => [l.id, l.status])).toEqual([["steering:s0", "completed"], ["steering:s1", "inProgress"]]);
    expect(p.content.indexOf("steering:s0")).toBeLessThan(p.content.indexOf("Первый ход."));
    expect(p.content.indexOf("steering:s1")).toBeGreaterThan(p.content.indexOf("Первый ход."));
  });

  it.each([
    ["stands while the run is stopped", [], "Начало ответа"],
    ["gives way to the resumed run's answer", [{ index: 1, parts: [{ type: "text", text: "Полный ответ." }], disposition: "answer" }], "Полный ответ."],
    ["stays before a turn that only calls tools", [{ index: 1, parts: [readCall], disposition: "actions" }], "Начало ответа"],
  ])("what a step had said when the person stopped it %s", (_name, later, shown) => {
    const stopped = { index: 0, parts: [{ type: "text", text: "Начало ответа" }], disposition: "continue", reason: "stopped" };
    const p = projectRun(base({ state: later.length ? "completed" : "queued", turns: [stopped, ...later] as never }));
    expect(historyText(p.content).trim()).toBe(shown);
  });

  it.each(["contract_format", "model_known"])("a task its model could not frame (%s) shows its answer without phase lines", (reason) => {
    const task = {
      version: 1, status: "completed", phase: "done", mode: "respond", contractRevision: 1, reviewCount: 0, planRequired: false,
      requirementCount: 1, fulfilledCount: 1, proposedTurn: 1, controlFallback: { reason, since: "2026-01-01T00:00:00.000Z" },
      requirements: [{ id: "answer", description: "Ответить" }], requirementStates: [{ id: "answer", status: "fulfilled", evidence: [], note: "" }],
    };
    const turns = [
      ...(reason === "contract_format" ? [{ index: 0, kind: "task_contract", parts: [{ type: "text", text: "Привет! Чем помочь?" }] }] : []),
      { index: 1, parts: [{ type: "text", text: "Здравствуйте!" }], disposition: "answer" },
    ];
    const p = projectRun(base({ task, turns: turns as never }));
    expect(historyText(p.content).trim()).toBe("Здравствуйте!");
    expect(activityLines(p.content).filter((l) => l.kind === "phase")).toEqual([]);
  });

  it("frames a task's work with its contract and review and hides answers review sent back", () => {
    const task = {
      version: 2, status: "completed", phase: "done", mode: "execute", contractRevision: 1, reviewCount: 2, planRequired: false,
      requirementCount: 1, fulfilledCount: 1, proposedTurn: 3,
      requirements: [{ id: "r1", description: "Файл создан" }],
      requirementStates: [{ id: "r1", status: "fulfilled", evidence: [], note: "" }],
      lastReview: { decision: "completed", nextAction: "" },
    };
    const p = projectRun(
      base({
        task,
        turns: [
          { index: 0, kind: "task_contract", parts: [{ type: "text", text: '{"mode":"execute"}' }] } as never,
          { index: 1, parts: [{ type: "text", text: "Рано готово." }], disposition: "answer" },
          { index: 2, kind: "task_review", parts: [{ type: "text", text: '{"decision":"continue"}' }] } as never,
          { index: 3, parts: [{ type: "text", text: "Готово по-настоящему." }], disposition: "answer" },
          { index: 4, kind: "task_review", parts: [{ type: "text", text: '{"decision":"completed"}' }] } as never,
        ],
      }),
    );
    expect(historyText(p.content).trim()).toBe("Готово по-настоящему.");
    const phases = activityLines(p.content).filter((l) => l.kind === "phase");
    expect(phases.map((l) => [l.phase, l.status])).toEqual([["contract", "completed"], ["review", "completed"]]);
    expect(phases[0].summary).toBe("Режим: выполнение\nТребований: 1\n• Файл создан\nПлан: не требуется");
    expect(phases[1].summary).toBe("Выполнено 1 из 1\nВывод: всё выполнено");
    expect(p.agentRun).toMatchObject({ completionStatus: "task_reviewed", task: { phase: "done", requirementStates: [{ id: "r1", status: "fulfilled" }] } });
  });

  it.each([
    [
      "a fetched page shows its title, address and text",
      { serverId: "velquin-web", name: "web_fetch" },
      { webSource: { kind: "web", url: "https://example.org/a", title: "Пример", status: 200, text: "тело" }, text: "…" },
      { webSource: { url: "https://example.org/a", title: "Пример", status: 200 }, output: "Пример\nhttps://example.org/a\nтело" },
    ],
    [
      "a read file says where its text came from",
      { serverId: "velquin-project", name: "project_read_file" },
      { path: "src/a.ts", content: "x" },
      { progress: "Получен текст из src/a.ts." },
    ],
    [
      "a created document is an artifact",
      { serverId: "velquin-documents", name: "document_create" },
      { artifact: { kind: "file", path: "out/r.pdf", projectPath: "/p", title: "Отчёт" } },
      { artifact: { kind: "file", id: "/p/out/r.pdf", path: "out/r.pdf", projectPath: "/p", title: "Отчёт" } },
    ],
    [
      "a command shows its exit code and output",
      { serverId: "velquin-project", name: "project_run_command" },
      { command: "make", exit_code: 2, timed_out: false, seconds: 1, output: "boom" },
      { exitCode: 2, output: "boom" },
    ],
  ])("%s", (_, route, answer, expected) => {
    const call = { type: "toolCall", call: { id: "c1", toolId: "t", arguments: { path: "src/a.ts" } } };
    const p = projectRun(
      base({
        request: { toolRoutes: [{ id: "t", ...route }] },
        turns: [{ index: 0, parts: [call], disposition: "actions" }],
        evidence: [{ operationId: "run1:1:0", toolId: "t", receipt: { status: "succeeded", data: JSON.stringify(answer) } }],
      }),
    );
    expect(activityLines(p.content)[0]).toMatchObject({ status: "completed", ...expected });
  });
});
