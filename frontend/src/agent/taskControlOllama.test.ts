// @vitest-environment node
// A control step to Ollama through the model client: the request is held to the phase's schema.
import { expect, it } from "vitest";
import { ModelClient } from "../model/modelClient";
import { modelClientPort } from "./modelClientPort";
import type { RunSnapshot } from "./runProjection";
import { stepAdapterFactory } from "./stepAdapter";
import { controlSchema } from "./taskControl";
import { trimAnswerSchema } from "../model/stepSettings";

const contract = { kind: "task_contract", mode: "respond", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] };
const bodies: Array<Record<string, unknown>> = [];
const base = "http://127.0.0.1:11434";

// The runtime's side of one chat request: the body is kept, the answer is NDJSON.
const runtime = async (_url: unknown, init?: { body?: unknown }) => {
  bodies.push(JSON.parse(String(init?.body)));
  const lines = [
    { model: "m", message: { role: "assistant", content: JSON.stringify(contract) }, done: false },
    { model: "m", message: { role: "assistant", content: "" }, done: true, done_reason: "stop", prompt_eval_count: 5, eval_count: 5 },
  ];
  return new Response(lines.map((l) => JSON.stringify(l) + "\n").join(""), { status: 200, headers: { "content-type": "application/x-ndjson" } });
};

it("sends the contract schema as the answer's format and no tools", async () => {
  const run: RunSnapshot = { id: "run-1", state: "running", request: { text: "Привет" }, turns: [], evidence: [], task: { status: "active", phase: "contract", version: 2 } };
  const adapter = stepAdapterFactory(modelClientPort(new ModelClient(base, runtime as never)))({
    format: "ollama",
    baseUrl: base,
    modelId: "ollama:m",
    tools: [{ id: "project_read_file", name: "project_read_file", description: "", parameters: { type: "object" } }],
    settings: { provider: "ollama", contextSize: 8192 },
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
  expect(out).toEqual([{ type: "outcome", outcome: contract }]);
  expect(bodies).toHaveLength(1);
  expect(bodies[0].format).toEqual(trimAnswerSchema(controlSchema("contract", 2)));
  // a control answer is not sampled
  expect((bodies[0].options as { temperature?: number }).temperature).toBe(0);
  expect(bodies[0].tools).toBeUndefined();
});
