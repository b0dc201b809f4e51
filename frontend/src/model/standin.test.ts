// @vitest-environment node
// The model client against the local model stand-in over real loopback sockets, in all three dialects.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ModelClient, type TurnOptions } from "./modelClient";
// @ts-expect-error plain script module
import { startLocalModels } from "../../scripts/standins.mjs";

let standin: { base: string; stop: () => void };
let base = "";

beforeAll(async () => {
  standin = await startLocalModels();
  base = standin.base;
});
afterAll(() => standin.stop());

async function turn(o: Partial<TurnOptions>): Promise<string> {
  const client = new ModelClient(base);
  let out = "";
  for await (const piece of client.chatStream({ model: "chat-local-7b", messages: [], ...o } as TurnOptions, new AbortController().signal)) out += piece;
  return out;
}

const runTool = {
  tools: [{ name: "project_run_command", description: "", parameters: { type: "object", properties: { command: { type: "string", minLength: 1 } } } }],
  executeTool: async (call: { arguments: string }) => `ran ${JSON.parse(call.arguments).command}`,
};

describe.each([
  ["LM Studio, compatible", { provider: "lmstudio", baseUrl: "" }],
  ["a cloud provider over Responses", { provider: "api", transport: "responses" as const }],
  ["Ollama, NDJSON", { provider: "ollama" }],
])("%s", (_, dialect) => {
  it("streams an answer and its usage", async () => {
    const out = await turn({ ...dialect, baseUrl: dialect.provider === "api" ? `${base}/v1` : base, messages: [{ role: "user", content: "hello" }] });
    expect(out.replace(/<velquin-usage>.*<\/velquin-usage>/, "")).toBe("Привет! Это ответ модели на: hello");
    expect(out).toMatch(/<velquin-usage>\{"inputTokens":20,/);
  });
  it("runs a tool round and answers with its result", async () => {
    const out = await turn({ ...dialect, ...runTool, baseUrl: dialect.provider === "api" ? `${base}/v1` : base, messages: [{ role: "user", content: "run: echo hi" }] });
    expect(out).toContain("Результат команды: ran echo hi");
  });
  it("one round answers events and the model's tool call, and runs nothing", async () => {
    const client = new ModelClient(base);
    const round = client.round(
      { model: "chat-local-7b", ...dialect, baseUrl: dialect.provider === "api" ? `${base}/v1` : base, messages: [] } as TurnOptions,
      [{ role: "user", content: "run: echo hi" }],
      runTool.tools,
      new AbortController().signal,
    );
    const types: string[] = [];
    let next = await round.next();
    while (!next.done) {
      types.push(next.value.type);
      next = await round.next();
    }
    expect(next.value.toolCalls.map((c) => [c.name, JSON.parse(c.arguments)])).toEqual([["project_run_command", { command: "echo hi", timeout_seconds: 30 }]]);
    expect(types.every((t) => ["text", "reasoning", "usage"].includes(t))).toBe(true);
  });
  it("turns an HTTP 429 into a rate-limit error that names the wait", async () => {
    const failing = turn({ ...dialect, baseUrl: dialect.provider === "api" ? `${base}/v1` : base, messages: [{ role: "user", content: "error 429" }] });
    await expect(failing).rejects.toThrow(dialect.provider === "ollama" ? /Ollama: 429/ : /Повторите через 7 с\./);
  });
});
