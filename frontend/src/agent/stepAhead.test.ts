import { afterEach, describe, expect, it, vi } from "vitest";
import type { AgentModelPort, ModelStepRequest } from "./modelPort";
import type { RunSnapshot } from "./runProjection";
import { StepAhead } from "./stepAhead";
import { createStepAdapter } from "./stepAdapter";
import type { StepAdapterOptions } from "./stepTypes";

// A first step set up ahead, for the run it expects, against the same step set up once its run came.
const readTool = { id: "project_read_file", name: "project_read_file", description: "read", parameters: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } };
const listTool = { id: "project_list_files", name: "project_list_files", description: "list the folder", parameters: { type: "object", properties: {} } };
const tools = [readTool, listTool];

function options(ahead?: StepAhead<unknown>, settings: Record<string, unknown> = {}): StepAdapterOptions {
  return {
    format: "compatible", baseUrl: "http://127.0.0.1:1", modelId: "api:m1", tools,
    settings: { provider: "api", production: true, contextSize: 32768, supportsTools: true, ...settings },
    headers: {}, firstResponseTimeoutMs: 1000, timeoutMs: 1000, retryBaseMs: 1,
    onDelta: () => undefined, onToolPreparation: () => undefined, onUsage: () => undefined, onRetry: () => undefined, onDiagnostics: () => undefined,
    onAttemptStart: async () => ({ accepted: true }), onAttemptReport: async () => ({}),
    selectToolIds: () => tools.map((t) => t.id),
    ...(ahead ? { ahead } : {}),
  };
}

const request = { text: "прочитай a.txt", messages: [{ role: "system", content: "sys" }, { role: "user", content: "прочитай a.txt" }] };
const fresh = (extra: Partial<RunSnapshot> = {}): RunSnapshot =>
  ({ id: "run1", state: "running", request, config: { allowedTools: tools.map((t) => t.id) }, turns: [], evidence: [], requestHeld: true, ...extra }) as RunSnapshot;

// The model request the step sends for the run.
async function sent(run: RunSnapshot, ahead?: StepAhead<unknown>, settings?: Record<string, unknown>): Promise<ModelStepRequest> {
  const requests: ModelStepRequest[] = [];
  const port: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 8192, maxTokens: 0 }),
    async *streamStep(r) {
      requests.push(r);
      yield { type: "text", text: "Готово." };
      yield { type: "finish", reason: "stop" };
    },
  };
  for await (const _ of createStepAdapter(options(ahead, settings), port).generate({ run, signal: new AbortController().signal })) void _;
  return requests[0];
}

function preparedFor(expected: RunSnapshot, settings?: Record<string, unknown>): StepAhead<unknown> {
  const ahead = new StepAhead<unknown>();
  createStepAdapter(options(ahead, settings), {} as AgentModelPort).prepare!([expected]);
  return ahead;
}

afterEach(() => vi.restoreAllMocks());

describe("a first step set up ahead", () => {
  it("is used by a step whose run gives the same set-up, and sends what the step would have sent", async () => {
    const used = vi.spyOn(StepAhead.prototype, "take");
    // the run that comes is another object from the kernel, with another id and time
    const came = fresh({ id: "run2", updatedAt: "2026-12-20T05:00:00Z" } as Partial<RunSnapshot>);
    const ahead = await sent(came, preparedFor(fresh()));
    expect(used.mock.results[0].value).toBeDefined();
    expect(ahead).toEqual(await sent(came));
  });

  it.each([
    ["a run that has turns already", fresh({ turns: [{ index: 0, disposition: "continue", parts: [{ type: "text", text: "Сейчас посмотрю." }] }] } as Partial<RunSnapshot>)],
    ["a run that learned a lower output limit", fresh({ config: { allowedTools: tools.map((t) => t.id), modelAdjustments: { outputCap: 64 } } })],
    ["a run in its task's contract step", fresh({ task: { version: 2, status: "active", phase: "contract", contractRevision: 0 } } as Partial<RunSnapshot>)],
    ["another request", fresh({ request: { text: "покажи папку", messages: [{ role: "system", content: "sys" }, { role: "user", content: "покажи папку" }] } })],
  ])("is not used for %s: the step sends what it would have without it", async (_name, came) => {
    const expected = fresh();
    const used = vi.spyOn(StepAhead.prototype, "take");
    const ahead = await sent(came, preparedFor(expected));
    expect(used.mock.results[0].value).toBeUndefined();
    expect(ahead).toEqual(await sent(came));
    // the case matters: what was set up ahead would have sent something else
    expect(ahead).not.toEqual(await sent(expected));
  });

  it("is not used by a step with other settings", async () => {
    const ahead = await sent(fresh(), preparedFor(fresh(), { max_tokens: 4096 }), { max_tokens: 128 });
    expect(ahead).toEqual(await sent(fresh(), undefined, { max_tokens: 128 }));
    expect(ahead).not.toEqual(await sent(fresh(), undefined, { max_tokens: 4096 }));
  });

  it("keeps nothing when the set-up fails, and the step meets the failure itself", async () => {
    const tiny = { contextSize: 16 };
    const ahead = preparedFor(fresh(), tiny);
    const failure = (ahead_?: StepAhead<unknown>) => sent(fresh(), ahead_, tiny).then(() => null, (e) => (e as { code?: string }).code);
    expect(await failure(ahead)).toBe(await failure());
    expect(await failure()).toBeTruthy();
  });
});
