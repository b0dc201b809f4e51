// @vitest-environment node
// A control step through the model client: the request is held to the phase's schema where the
// server can hold it, and a server that refuses the schema is asked again without it, once.
import { beforeEach, expect, it } from "vitest";
import { ModelClient } from "../model/modelClient";
import { modelClientPort } from "./modelClientPort";
import type { RunSnapshot } from "./runProjection";
import { stepAdapterFactory } from "./stepAdapter";
import { controlSchema } from "./taskControl";
import { trimAnswerSchema } from "../model/stepSettings";

const contract = { kind: "task_contract", mode: "respond", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] };
let bodies: Array<Record<string, unknown>> = [];
beforeEach(() => {
  bodies = [];
});

const ndjson = () => {
  const lines = [
    { model: "m", message: { role: "assistant", content: JSON.stringify(contract) }, done: false },
    { model: "m", message: { role: "assistant", content: "" }, done: true, done_reason: "stop", prompt_eval_count: 5, eval_count: 5 },
  ];
  return new Response(lines.map((l) => JSON.stringify(l) + "\n").join(""), { status: 200, headers: { "content-type": "application/x-ndjson" } });
};
const sse = () => {
  const events = [{ choices: [{ index: 0, delta: { content: JSON.stringify(contract) } }] }, { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] }];
  return new Response(events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("") + "data: [DONE]\n\n", { status: 200, headers: { "content-type": "text/event-stream" } });
};

// The server's side of one chat request: the body is kept; `refuse` answers a request carrying an answer format with 400.
const server = (refuse = false) => async (url: unknown, init?: { body?: unknown }) => {
  const body = JSON.parse(String(init?.body));
  bodies.push(body);
  if (refuse && body.response_format) return new Response(JSON.stringify({ error: { message: "Unrecognized request argument supplied: response_format" } }), { status: 400 });
  return String(url).endsWith("/api/chat") ? ndjson() : sse();
};

const run: RunSnapshot = { id: "run-1", state: "running", request: { text: "Привет" }, turns: [], evidence: [], task: { status: "active", phase: "contract", version: 2 } };

async function controlStep(client: ModelClient, format: "ollama" | "compatible", provider: string) {
  const adapter = stepAdapterFactory(modelClientPort(client))({
    format,
    baseUrl: "http://127.0.0.1:11434",
    modelId: `${provider}:m`,
    tools: [{ id: "project_read_file", name: "project_read_file", description: "", parameters: { type: "object" } }],
    settings: { provider, contextSize: 8192 },
    headers: {},
    timeoutMs: 5000,
    firstResponseTimeoutMs: 5000,
    onDelta: () => undefined,
    onToolPreparation: () => undefined,
    onUsage: () => undefined,
    selectToolIds: () => ["project_read_file"],
    onAttemptStart: async () => ({ accepted: true }),
    onAttemptReport: async () => undefined,
    onRetry: () => undefined,
  } as never);
  const out: unknown[] = [];
  for await (const e of adapter.generate({ run, signal: new AbortController().signal })) out.push(e);
  return out;
}

it("sends Ollama the contract schema as the answer's format and no tools", async () => {
  const out = await controlStep(new ModelClient("http://127.0.0.1:11434", server() as never), "ollama", "ollama");
  expect(out).toEqual([{ type: "outcome", outcome: contract }]);
  expect(bodies).toHaveLength(1);
  expect(bodies[0].format).toEqual(trimAnswerSchema(controlSchema("contract", 2)));
  // a control answer is not sampled
  expect((bodies[0].options as { temperature?: number }).temperature).toBe(0);
  expect(bodies[0].tools).toBeUndefined();
});

it("sends LM Studio the schema as a response format it holds the answer to", async () => {
  const out = await controlStep(new ModelClient("http://127.0.0.1:1", server() as never), "compatible", "lmstudio");
  expect(out).toEqual([{ type: "outcome", outcome: contract }]);
  expect(bodies[0].response_format).toEqual({ type: "json_schema", json_schema: { name: "task_contract", schema: trimAnswerSchema(controlSchema("contract", 2)), strict: false } });
  expect(bodies[0].max_tokens).toBe(4096);
});

it("asks a server that refuses the response format again without it, and not with it again", async () => {
  const client = new ModelClient("http://127.0.0.1:1", server(true) as never);
  expect(await controlStep(client, "compatible", "api")).toEqual([{ type: "outcome", outcome: contract }]);
  expect(bodies.map((b) => "response_format" in b)).toEqual([true, false]);
  expect(bodies[0].response_format).toMatchObject({ json_schema: { schema: controlSchema("contract", 2) } });
  await controlStep(client, "compatible", "api");
  expect(bodies.map((b) => "response_format" in b)).toEqual([true, false, false]);
});
