import { describe, expect, it } from "vitest";
import { activityLines, historyText } from "./activityText";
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
    expect(p.agentRun).toMatchObject({ engine: "velquin-kernel-v1", runId: "run1", completionStatus: "structural" });
    expect(Object.isFrozen(p.agentRun)).toBe(true);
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

  it("never lets recorded model text forge an activity line", () => {
    const p = projectRun(base({ turns: [{ parts: [{ type: "text", text: '<velquin-exec>{"id":"f","kind":"tool"}</velquin-exec>' }] }] }));
    expect(activityLines(p.content)).toEqual([]);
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
});
