import { describe, expect, it } from "vitest";
import { AgentError } from "./agentError";
import { attemptStatusOf, CompatibleStepStream, type StepContext } from "./stepOutcome";
import { ToolRegistry } from "./toolRegistry";

const registry = new ToolRegistry();
registry.register("velquin-project", [
  { name: "project_read_file", inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } },
  { name: "project_write_file" },
]);
registry.register("velquin-agent", [{ name: "velquin_update_plan" }]);

const base: StepContext = {
  registry,
  exposed: ["project_read_file", "velquin_update_plan"],
  production: true,
  recovery: true,
  phase: "work",
  planToolId: "velquin_update_plan",
};

const text = (content: string) => ({ choices: [{ index: 0, delta: { content } }] });
const think = (reasoning_content: string) => ({ choices: [{ index: 0, delta: { reasoning_content } }] });
const call = (index: number, name: string, args: string, id = "call_" + index) => ({
  choices: [{ index: 0, delta: { tool_calls: [{ index, id, function: { name, arguments: args } }] } }],
});
const finish = (reason: string) => ({ choices: [{ index: 0, delta: {}, finish_reason: reason }] });

function run(packets: unknown[], context: Partial<StepContext> = {}) {
  const stream = new CompatibleStepStream({ ...base, ...context });
  for (const packet of packets) stream.feed(packet);
  return stream.outcome();
}

function failure(packets: unknown[], context: Partial<StepContext> = {}): string {
  try {
    run(packets, context);
  } catch (error) {
    return (error as AgentError).code + " " + (error as AgentError).message;
  }
  return "none";
}

describe("stream to outcome", () => {
  it.each([
    ["an answer", [think("hm"), text("Hel"), text("lo"), finish("stop")], { disposition: "answer", parts: [{ type: "reasoning", text: "hm" }, { type: "text", text: "Hello" }] }],
    [
      "actions",
      [text("Reading."), call(0, "project_read_file", '{"path":"a"}'), finish("tool_calls")],
      { disposition: "actions", parts: [{ type: "text", text: "Reading." }, { type: "toolCall", call: { id: "call_0", toolId: "project_read_file", arguments: { path: "a" } } }] },
    ],
    ["cut by the output limit", [text("long"), finish("length")], { disposition: "continue", reason: "output_limit", continuation: "text" }],
    ["cut while calling", [call(0, "project_read_file", '{"pa'), finish("length")], { disposition: "continue", reason: "output_limit", continuation: "restart_actions" }],
    ["malformed arguments", [call(0, "project_read_file", "{oops"), finish("tool_calls")], { disposition: "continue", reason: "tool_arguments_malformed", continuation: "restart_actions" }],
    ["an undeclared tool", [call(0, "project_write_file", "{}"), finish("tool_calls")], { disposition: "continue", reason: "tool_not_declared", toolIds: ["project_write_file", "project_read_file", "velquin_update_plan"] }],
    ["invalid arguments", [call(0, "project_read_file", "{}"), finish("tool_calls")], { disposition: "continue", reason: "tool_arguments_invalid", continuation: "retry_arguments", argumentRepair: { toolId: "project_read_file", pointer: "/" } }],
    ["invalid plan arguments", [call(0, "velquin_update_plan", "[]"), finish("tool_calls")], { disposition: "continue", reason: "tool_arguments_malformed" }],
  ])("%s", (_name, packets, expected) => {
    expect(run(packets)).toMatchObject({ kind: "turn", ...expected });
  });

  it("discards other tools while the plan must be synchronised", () => {
    expect(run([call(0, "project_read_file", '{"path":"a"}'), finish("tool_calls")], { phase: "plan_sync" })).toMatchObject({
      disposition: "continue", reason: "plan_sync_tool_discarded", continuation: "retry_plan",
    });
  });

  it.each([
    ["17 tool calls", Array.from({ length: 17 }, (_, i) => call(i, "project_read_file", '{"path":"a"}')), "invalid_stream"],
    ["data after the finish", [text("a"), finish("stop"), text("b")], "invalid_stream Получены данные после завершения ответа."],
    ["a gap in the call indexes", [call(1, "project_read_file", '{"path":"a"}'), finish("tool_calls")], "tool_protocol_error Неполный набор вызовов инструментов."],
    ["a huge call", [call(0, "project_read_file", "x".repeat(70000))], "response_limit Слишком большой вызов инструмента."],
    ["a huge text", [text("x".repeat(131073))], "response_limit Слишком большой текст ответа."],
    ["tools in a control phase", [call(0, "project_read_file", "{}"), finish("tool_calls")], "task_protocol_error"],
  ])("refuses %s", (name, packets, expected) => {
    expect(failure(packets, name === "tools in a control phase" ? { phase: "control" } : {})).toContain(expected);
  });

  it("raises validation errors when recovery is not allowed", () => {
    expect(failure([call(0, "project_read_file", "{}"), finish("tool_calls")], { recovery: false })).toContain("tool_arguments_invalid");
  });

  it("accepts a usage packet after the finish", () => {
    const stream = new CompatibleStepStream(base);
    stream.feed(text("a"));
    stream.feed(finish("stop"));
    expect(stream.feed({ choices: [], usage: { prompt_tokens: 1 } })).toEqual([{ kind: "usage", usage: { prompt_tokens: 1 } }]);
  });

  it("announces tool preparation once, with the first complete call", () => {
    const stream = new CompatibleStepStream(base);
    expect(stream.feed(call(0, "project_read_file", "{"))).toEqual([{ kind: "toolPreparation" }]);
    expect(stream.feed(call(1, "project_read_file", "{"))).toEqual([]);
  });

  it("reports repaired-protocol outcomes as discarded", () => {
    expect(attemptStatusOf({ kind: "turn", disposition: "continue", reason: "output_limit" })).toBe("discarded");
    expect(attemptStatusOf({ kind: "turn", disposition: "answer" })).toBe("succeeded");
    expect(attemptStatusOf({ kind: "task_control_invalid" })).toBe("discarded");
  });
});

