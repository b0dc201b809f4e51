import { describe, expect, it } from "vitest";
import { invokeBody, writtenAs } from "../platform/host";
import { kernelRunToolSet } from "./kernelToolSet";
import { startText, toolOf } from "./runStart";
import { ToolRegistry } from "./toolRegistry";

// A chat's tools as a send registers them: the same definitions every time, their schemas admitted.
function chatTools() {
  const registry = new ToolRegistry();
  registry.register("velquin-project", [
    { name: "read_file", description: "Читает файл «проекта»\n\t\"как есть\"", inputSchema: { type: "object", properties: { path: { type: "string", maxLength: 4096 } }, required: ["path"] } },
    { name: "search", description: "", inputSchema: { type: "object", properties: { query: { type: "string", pattern: "^[^\\\\\"]+$" }, limit: { type: "integer", minimum: 1 } } } },
    { name: "no_schema", description: "без схемы" },
  ]);
  return kernelRunToolSet(registry.list());
}

function start(messages: unknown[], tools = chatTools().map(toolOf)) {
  return {
    command: "Start",
    scope: { accountId: "a", workspaceId: "w" },
    commandId: "c-1",
    chatId: "chat",
    request: { text: "Найди \"tools\"", messages, tools, binding: { model: "m", temperature: 0.7, think: null }, toolRoutes: [{ safeName: "read_file" }], storageKey: null },
    config: { modelId: "m", allowedTools: tools.map((t) => t.id), maxSteps: null },
    executorId: "e-1",
    next: { heldTools: tools.length, claimTools: true },
  };
}

describe("a Start's text", () => {
  it.each([
    ["a plain chat", [{ role: "user", content: "Привет" }]],
    ["messages that quote the tools' member as text", [{ role: "user", content: '{"tools":"tools-x"} "tools":[1] \\"tools\\"' }, { role: "tool", content: "\ud800 lone half", tools: "tools" }]],
    ["no messages", []],
  ])("is the text JSON.stringify gives it, and so is the request's body around it: %s", (_name, messages) => {
    const value = start(messages);
    expect(startText(value)).toBe(JSON.stringify(value));
    expect(invokeBody("agent_kernel_request", { payload: writtenAs(value, startText(value)) })).toBe(JSON.stringify({ cmd: "agent_kernel_request", args: { payload: value } }));
  });

  it("writes tools of another shape and schemas nobody froze as they are", () => {
    const loose = { type: "object", properties: { a: { type: "string" } } };
    const tools = [{ id: "x", name: "x", description: "d", parameters: loose }, { name: "y", id: "y", description: "d", parameters: {} }, { id: "z", name: "z", description: "d", parameters: loose, extra: 1 }];
    const value = start([], tools);
    expect(startText(value)).toBe(JSON.stringify(value));
    loose.properties.a.type = "number";
    expect(startText(value)).toBe(JSON.stringify(value));
  });

  it("keeps its schemas' texts only because they cannot change: an admitted schema is frozen all the way down", () => {
    const [read] = chatTools();
    const schema = read.inputSchema as { properties: { path: { maxLength: number } } };
    expect(Object.isFrozen(schema) && Object.isFrozen(schema.properties.path)).toBe(true);
    expect(() => {
      schema.properties.path.maxLength = 1;
    }).toThrow(TypeError);
  });
});
