// @vitest-environment node
// A control step to Ollama over loopback: the request is held to the phase's schema.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it } from "vitest";
import { ModelClient } from "../model/modelClient";
import { modelClientPort } from "./modelClientPort";
import type { RunSnapshot } from "./runProjection";
import { stepAdapterFactory } from "./stepAdapter";
import { controlSchema } from "./taskControl";

const contract = { kind: "task_contract", mode: "respond", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] };
const bodies: Array<Record<string, unknown>> = [];
let server: http.Server;
let base = "";

beforeAll(async () => {
  server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      bodies.push(JSON.parse(Buffer.concat(chunks).toString("utf8")));
      res.writeHead(200, { "content-type": "application/x-ndjson" });
      res.write(JSON.stringify({ model: "m", message: { role: "assistant", content: JSON.stringify(contract) }, done: false }) + "\n");
      res.end(JSON.stringify({ model: "m", message: { role: "assistant", content: "" }, done: true, done_reason: "stop", prompt_eval_count: 5, eval_count: 5 }) + "\n");
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = "http://127.0.0.1:" + (server.address() as AddressInfo).port;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

it("sends the contract schema as the answer's format and no tools", async () => {
  const run: RunSnapshot = { id: "run-1", state: "running", request: { text: "Привет" }, turns: [], evidence: [], task: { status: "active", phase: "contract", version: 2 } };
  const adapter = stepAdapterFactory(modelClientPort(new ModelClient(base)))({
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
  expect(bodies[0].format).toEqual(controlSchema("contract", 2));
  expect(bodies[0].tools).toBeUndefined();
});
