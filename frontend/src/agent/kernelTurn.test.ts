// A kernel turn with the real step adapter over a scripted model, against the real kernel service:
// the model's second step sees the first step's tool result from the journal, and a paused run
// continues through Resume in the same run.
import { afterEach, describe, expect, it, vi } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../agent-kernel/test/support/kernel.mjs";
import { KernelRunClient, type KernelBridge, type KernelTurnMeta } from "./kernelRunClient";
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent } from "./modelPort";
import { activityLines } from "../model/activityText";
import type { Projection } from "./runProjection";
import { createStepAdapter, stepAdapterFactory } from "./stepAdapter";
import type { KernelTurnRequest } from "./kernelRunClient";
import { ToolRegistry } from "./toolRegistry";

interface Kernel {
  send(payload: unknown): Promise<{ ok: boolean; result?: unknown; error?: { code: string } }>;
  shutdown(): Promise<unknown>;
}

const kernels: Kernel[] = [];
afterEach(async () => {
  while (kernels.length) await kernels.pop()?.shutdown();
});

async function bridgeOver(): Promise<KernelBridge> {
  const kernel: Kernel = await startKernel(tempFolder());
  kernels.push(kernel);
  return {
    agentKernelStatus: async () => ({ available: true, engine: "velquin-kernel-v1", background: false }),
    agentKernelRequest: async (payload) => {
      const answer = kernel.send(payload);
      // the answer is read after the tasks the client queued as the command left (a step it sets up
      // ahead), as a page's bridge answers no sooner than its next task, however fast the kernel is
      await Promise.resolve();
      await new Promise((resolve) => setTimeout(resolve, 0));
      const reply = await answer;
      if (reply.ok) return reply.result;
      throw new Error("Kernel: " + reply.error?.code);
    },
  };
}

// A task run's contract and review steps come without tools and with the run's data as one JSON
// block; the contract names one answer requirement and the review finds it fulfilled.
function controlAnswer(request: ModelStepRequest): string | null {
  if (request.tools.length) return null;
  const system = String(request.messages.find((m) => m.role === "system")?.content ?? "");
  if (system.startsWith("Выдели результаты исходной задачи")) {
    return JSON.stringify({ kind: "task_contract", mode: "execute", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] });
  }
  if (!system.startsWith("Проверь ИСХОДНУЮ задачу")) return null;
  const block = /```json\n([\s\S]*)\n```/.exec(String(request.messages.at(-1)?.content ?? ""));
  const data = JSON.parse(block?.[1] ?? "{}") as { task?: { requirements?: Array<{ id: string }> } };
  const assessments = (data.task?.requirements ?? []).map((r) => ({ id: r.id, status: "fulfilled", evidence: [], note: "" }));
  return JSON.stringify({ kind: "task_review", decision: "completed", assessments, nextAction: "" });
}

async function* controlled(request: ModelStepRequest, work: (request: ModelStepRequest) => AsyncIterable<ModelStreamEvent>): AsyncIterable<ModelStreamEvent> {
  const answer = controlAnswer(request);
  if (answer === null) return yield* work(request);
  yield { type: "text", text: answer };
  yield { type: "finish", reason: "stop" };
}

// Reads a.txt, then answers with what the last tool message said.
function readingModel() {
  const requests: ModelStepRequest[] = [];
  const port: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768, maxTokens: 0 }),
    streamStep: (request) => controlled(request, async function* (request): AsyncIterable<ModelStreamEvent> {
      requests.push(JSON.parse(JSON.stringify(request)));
      const last = request.messages.filter((m) => m.role !== "system").at(-1);
      if (last?.role === "tool") {
        yield { type: "text", text: "В файле: " + String(last.content) };
        yield { type: "finish", reason: "stop" };
        return;
      }
      yield { type: "toolCall", index: 0, id: "call_a", name: "project_read_file", arguments: '{"path":"a.txt"}' };
      yield { type: "finish", reason: "tool_calls" };
    }),
  };
  return { port, requests };
}

function registry() {
  const r = new ToolRegistry();
  r.register("velquin-project", [{ name: "project_read_file", inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } }]);
  return r;
}

async function run(client: KernelRunClient, port: AgentModelPort, callTool: KernelTurnMeta["callTool"], resume?: KernelTurnMeta["resume"], extra: Partial<KernelTurnRequest> = {}) {
  let final: Projection | undefined;
  let output = "";
  let error: unknown;
  try {
    for await (const chunk of client.stream(
      { model: "api:m1", provider: "api", contextSize: 131072, messages: [{ role: "user", content: "Прочитай a.txt" }], toolRegistry: registry(), adapterFactory: stepAdapterFactory(port), cwd: "/p", ...extra },
      new AbortController().signal,
      { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a1", text: "Прочитай a.txt", callTool, resume, onFinalProjection: (p) => (final = p) },
    )) {
      output += chunk;
    }
  } catch (e) {
    error = e;
  }
  return { output, final, error };
}

describe("kernel turn over the step adapter", { timeout: 30_000 }, () => {
  it("the second model step carries the first step's receipt, and the turn answers", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const { port, requests } = readingModel();
    const { output, final, error } = await run(client, port, async () => ({ content: [{ type: "text", text: "строка из файла" }] }));
    expect(error).toBeUndefined();
    expect(output).toContain("В файле: строка из файла");
    expect(final?.agentRun.state).toBe("completed");
    expect(requests).toHaveLength(2);
    expect(requests[1].messages.filter((m) => m.role !== "system").slice(-2)).toMatchObject([
      { role: "assistant", tool_calls: [{ id: "call_a", function: { name: "project_read_file", arguments: '{"path":"a.txt"}' } }] },
      { role: "tool", content: "строка из файла" },
    ]);
    expect(requests[1].settings).toMatchObject({ model: "m1" });
    // each step's end reaches the run's execution record
    const stored = await client.command({ command: "Snapshot", scope: { accountId: "acc-1", workspaceId: "desktop" }, runId: final?.agentRun.runId });
    expect(stored.execution.lastReport).toMatchObject({ version: 1, status: "completed", phase: expect.any(String) });
  });

  it("a journal longer than a snapshot's window is read back whole", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 2 });
    const requests: ModelStepRequest[] = [];
    const port: AgentModelPort = {
      prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 262144, maxTokens: 0 }),
      streamStep: (request) => controlled(request, async function* (request): AsyncIterable<ModelStreamEvent> {
        requests.push(request);
        const done = request.messages.filter((m) => m.role === "tool").length;
        if (done >= 40) {
          yield { type: "text", text: "прочитано " + done };
          yield { type: "finish", reason: "stop" };
          return;
        }
        yield { type: "toolCall", index: 0, id: "call_" + done, name: "project_read_file", arguments: JSON.stringify({ path: "f" + done }) };
        yield { type: "finish", reason: "tool_calls" };
      }),
    };
    const { final, error, output } = await run(client, port, async (_s, _n, args) => ({ content: [{ type: "text", text: "body of " + String(args.path) }] }));
    expect(error).toBeUndefined();
    expect(output).toContain("прочитано 40");
    expect(requests.at(-1)!.messages.filter((m) => m.role === "tool").map((m) => m.content)).toEqual(Array.from({ length: 40 }, (_, i) => "body of f" + i));
    expect(activityLines(final!.content).filter((l) => l.kind === "tool")).toHaveLength(40);
  });

  it("a paused run continues in the same run after Resume", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const { port } = readingModel();
    let paused = false;
    const first = await run(client, port, async () => {
      if (!paused) {
        paused = true;
        await client.pauseChat({ accountId: "acc-1" }, "chat-1");
      }
      return { content: [{ type: "text", text: "строка" }] };
    });
    expect(first.error).toBeUndefined();
    const interruption = first.final?.agentRun.interruption as { id: string; status: string };
    expect(interruption.status).toBe("paused");
    const runId = String(first.final?.agentRun.runId);

    const other = await run(client, port, async () => ({ content: [] }), { runId: "no-such-run", interruptionId: interruption.id });
    expect((other.error as { code?: string }).code).toBe("not_found");

    const resumed = await run(client, port, async () => ({ content: [{ type: "text", text: "строка" }] }), { runId, interruptionId: interruption.id });
    expect(resumed.error).toBeUndefined();
    expect(resumed.final?.agentRun).toMatchObject({ runId, state: "completed" });
    expect(resumed.output).toContain("В файле:");
  });

  it("tells the chat each request's budget and usage, a pause before a retry, and a refused reasoning level", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const budgets: Array<Record<string, unknown>> = [];
    const usages: Array<Record<string, unknown>> = [];
    const statuses: string[] = [];
    let refused = 0;
    let failedOnce = false;
    const port: AgentModelPort = {
      prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768, maxTokens: 0 }),
      streamStep: (request) => controlled(request, async function* (): AsyncIterable<ModelStreamEvent> {
        if (!failedOnce) {
          failedOnce = true;
          throw new TypeError("fetch failed");
        }
        yield { type: "text", text: "Готово." };
        yield { type: "usage", inputTokens: 900, outputTokens: 12 };
        yield { type: "finish", reason: "stop" };
      }),
    };
    const reports: Partial<KernelTurnRequest> = {
      // the retry's pause is the adapter's setting; here it takes no time
      adapterFactory: (options) => createStepAdapter({ ...options, retryBaseMs: 0 }, port),
      onContextBudget: (r) => budgets.push(r as Record<string, unknown>),
      onUsage: (u) => usages.push(u),
      onAgentStatus: (s) => statuses.push(s.stage),
      onEffortRefused: () => (refused += 1),
    };
    const { output, error } = await run(client, port, async () => ({ content: [] }), undefined, reports);
    expect(error).toBeUndefined();
    expect(output).toContain("Готово.");
    expect(statuses).toEqual(["retrying_model", "waiting_model"]);
    // every attempt reports the budget it is sent with; the usage names the attempt it measured
    expect(usages).toEqual([expect.objectContaining({ inputTokens: 900, outputTokens: 12, requestId: expect.stringMatching(/^attempt:/) })]);
    expect(budgets.filter((b) => b.attemptId === usages[0].requestId)).toEqual([expect.objectContaining({ contextSize: 131072, promptTokens: expect.any(Number) })]);
    expect(refused).toBe(0);

    const refusing: AgentModelPort = {
      ...port,
      streamStep: (request) => controlled(request, async function* (): AsyncIterable<ModelStreamEvent> {
        throw Object.assign(new Error("Unsupported parameter: reasoning_effort"), { code: "provider_parameter_rejected", status: 400, adjustment: { kind: "omit_reasoning" } });
      }),
    };
    const second = await run(new KernelRunClient(await bridgeOver(), { pollMs: 5 }), refusing, async () => ({ content: [] }), undefined, {
      ...reports,
      adapterFactory: stepAdapterFactory(refusing),
      reasoningEffort: "high",
    });
    expect(second.error).toBeDefined();
    expect(refused).toBe(1);
  });
});

// A model that only chats: its contract answer holds no JSON, so the task goes on as one answer and
// the kernel skips the contract for this model's later runs.
function chattingModel() {
  const requests: ModelStepRequest[] = [];
  const port: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768, maxTokens: 0 }),
    async *streamStep(request) {
      requests.push(JSON.parse(JSON.stringify(request)));
      yield { type: "text", text: "Привет! Сейчас расскажу." };
      yield { type: "finish", reason: "stop" };
    },
  };
  return { port, requests };
}

// A new account's questions in one chat, one run each, against the real kernel: the model's requests.
async function conversation() {
  const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
  const { port, requests } = chattingModel();
  const questions = ["Как приготовить кофе", "Сколько воды на чашку", "Чем заменить сахар"];
  for (const [i, text] of questions.entries()) {
    const messages = [{ role: "system", content: "Ты помощник." }, { role: "user", content: text }];
    for await (const _ of client.stream(
      { model: "api:m1", provider: "api", contextSize: 32768, messages, toolRegistry: registry(), adapterFactory: stepAdapterFactory(port), cwd: "/p" },
      new AbortController().signal,
      { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a" + i, text },
    )) void _;
  }
  return requests;
}

describe("a model that only chats", { timeout: 30_000 }, () => {
  it("is asked for a contract on a new account's first question only", async () => {
    const requests = await conversation();
    // the first question's contract step and its answer, then one step for each later question
    expect(requests.map((r) => controlAnswer(r) !== null)).toEqual([true, false, false, false]);
  });
});
