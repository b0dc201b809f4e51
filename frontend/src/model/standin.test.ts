// @vitest-environment node
// The model client against the local model stand-in over real loopback sockets, in all three dialects.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { ModelClient, type TurnOptions } from "./modelClient";

let child: ChildProcess;
let base = "";

beforeAll(async () => {
  child = spawn(process.execPath, [join(__dirname, "../../../testing/fake-local-models/server.mjs")], { stdio: ["pipe", "pipe", "inherit"] });
  base = await new Promise<string>((resolve) => {
    let out = "";
    child.stdout!.on("data", (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
  });
});
afterAll(() => {
  child.stdin!.end();
});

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
  it("turns an HTTP 429 into a rate-limit error that names the wait", async () => {
    const failing = turn({ ...dialect, baseUrl: dialect.provider === "api" ? `${base}/v1` : base, messages: [{ role: "user", content: "error 429" }] });
    await expect(failing).rejects.toThrow(dialect.provider === "ollama" ? /Ollama: 429/ : /подождать 7 с/);
  });
});
