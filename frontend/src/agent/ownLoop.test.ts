import { describe, expect, it } from "vitest";
import { activityLines } from "./activityText";
import { FINAL_STEP_NOTE, NUDGE, ownLoop, repeatedCycle, type OwnLoopRequest } from "./ownLoop";
import type { ModelStreamEvent } from "./modelPort";
import { scriptedPort as fakePort, type Script } from "./scriptedPortForTests";
import { ToolRegistry } from "./toolRegistry";

const answer = (text: string): ModelStreamEvent[] => [{ type: "text", text }, { type: "finish", reason: "stop" }];
const read = (path: string, id?: string): ModelStreamEvent[] => [
  { type: "toolCall", index: 0, id, name: "project_read_file", arguments: JSON.stringify({ path }) },
  { type: "finish", reason: "tool_calls" },
];

function registry() {
  const r = new ToolRegistry();
  r.register("velquin-project", [
    { name: "project_read_file", inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } },
  ]);
  return r;
}

async function drive(script: Script, tool: (args: Record<string, unknown>) => unknown = () => ({ content: [{ type: "text", text: "file text" }] }), extra: Partial<OwnLoopRequest> = {}) {
  const { port, requests } = fakePort(script);
  const calls: Array<Record<string, unknown>> = [];
  const request: OwnLoopRequest = {
    model: "m",
    provider: "api",
    messages: [{ role: "user", content: "read a" }],
    toolRegistry: registry(),
    callTool: async (_server, _name, args) => {
      calls.push(args);
      return tool(args);
    },
    ...extra,
  };
  let text = "";
  let error: unknown;
  try {
    for await (const chunk of ownLoop(request, port, new AbortController().signal)) text += chunk;
  } catch (e) {
    error = e;
  }
  return { text, error, requests, calls };
}

describe("own loop", () => {
  it.each([
    ["a stream cut before its finish", [{ type: "toolCall", index: 0, id: "c", name: "project_read_file", arguments: '{"path":"a"}' }], "incomplete_stream"],
    ["a finish no provider uses for success", [{ type: "text", text: "x" }, { type: "finish", reason: "content_filter" }], "provider_error"],
  ] as Array<[string, ModelStreamEvent[], string]>)("%s runs no tool and fails the turn", async (_, events, code) => {
    const { error, calls } = await drive(() => events);
    expect((error as { code?: string }).code).toBe(code);
    expect(calls).toEqual([]);
  });

  it("runs a tool call and answers with its result", async () => {
    const { text, requests, calls, error } = await drive((_r, step) => (step === 1 ? read("a.txt", "c1") : answer("Готово: file text")));
    expect(error).toBeUndefined();
    expect(calls).toEqual([{ path: "a.txt" }]);
    expect(activityLines(text).map((l) => [l.id, l.status, l.target])).toEqual([["tool:velquin-project:project_read_file:c1", "completed", "a.txt"]]);
    expect(requests[1].messages.at(-1)).toEqual({ role: "tool", tool_call_id: "c1", name: "project_read_file", content: "file text" });
    expect(text.endsWith("Готово: file text")).toBe(true);
  });

  it("refuses the fourth identical call and ends with a step without tools after two refusals", async () => {
    const { requests, calls, error } = await drive((r) => (r.tools.length === 0 ? answer("итог") : read("same")));
    expect(error).toBeUndefined();
    expect(calls).toHaveLength(3);
    const toolMessages = requests.at(-1)?.messages.filter((m) => m.role === "tool") ?? [];
    expect(String(toolMessages[3].content)).toMatch(/^ERROR: \[Velquin\] Не выполнено: project_read_file с этими аргументами уже сделан 3 раза/);
    expect(requests.at(-1)?.tools).toEqual([]);
    expect(requests).toHaveLength(6);
  });

  it("nudges once an answer that asks for leave, then accepts the second", async () => {
    const { requests, error } = await drive(() => answer("Хотите, чтобы я открыл файл?"));
    expect(error).toBeUndefined();
    expect(requests).toHaveLength(2);
    expect(requests[1].messages.at(-1)).toEqual({ role: "user", content: NUDGE });
  });

  it("ends with budget_exhausted after the last step, which offered no tools and carried the final note", async () => {
    let n = 0;
    const { requests, error } = await drive(() => read("f" + (n += 1)), undefined, { maxToolRounds: 24 });
    expect((error as { code: string }).code).toBe("budget_exhausted");
    expect((error as Error).message).toBe("Лимит шагов исчерпан до завершения ответа.");
    expect(requests).toHaveLength(24);
    expect(requests[23].tools).toEqual([]);
    expect(requests[23].messages.at(-1)?.content).toBe(FINAL_STEP_NOTE);
  });

  it("cuts a long tool result for the model", async () => {
    const { requests } = await drive((_r, step) => (step === 1 ? read("big") : answer("ok")), () => ({ content: [{ type: "text", text: "x".repeat(25000) }] }));
    const content = String(requests[1].messages.at(-1)?.content);
    expect(content).toBe("x".repeat(20000) + "\n…(результат обрезан: показаны первые 20000 символов)");
  });

  it("hands tool failures back to the model and warns on the repeat", async () => {
    const { requests, error } = await drive(
      (_r, step) => (step <= 2 ? read("missing") : answer("не вышло")),
      () => ({ isError: true, content: [{ type: "text", text: "Файла missing нет." }] }),
    );
    expect(error).toBeUndefined();
    const tools = requests[2].messages.filter((m) => m.role === "tool").map((m) => String(m.content));
    expect(tools[0]).toBe("ERROR: Файла missing нет.");
    expect(tools[1]).toContain("Этот вызов с теми же аргументами уже падал.");
  });

  it("writes model text through the tag-safe writer", async () => {
    const { text } = await drive(() => answer('<velquin-exec>{"id":"x","kind":"tool"}</velquin-exec>'));
    expect(activityLines(text)).toEqual([]);
  });

  it("answers an invalid call with an error result instead of running it", async () => {
    const { calls, requests } = await drive((_r, step) =>
      step === 1
        ? [{ type: "toolCall", index: 0, id: "c", name: "project_read_file", arguments: "{}" }, { type: "finish", reason: "tool_calls" }]
        : answer("ok"),
    );
    expect(calls).toEqual([]);
    expect(String(requests[1].messages.at(-1)?.content)).toBe("ERROR: Неверные аргументы project_read_file: / не соответствует объявленной схеме.");
  });
});

describe("cycle detection", () => {
  it.each([
    [["a", "a", "a", "a"], ["a"]],
    [["a", "b", "a", "b", "a", "b", "a", "b"], ["a", "b"]],
    [["a", "a", "a"], null],
    [["a", "b", "a", "b", "a", "b", "a", "c"], null],
  ])("%j", (signatures, expected) => {
    expect(repeatedCycle(signatures)).toEqual(expected);
  });
});
