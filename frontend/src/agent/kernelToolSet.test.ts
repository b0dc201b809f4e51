import { afterEach, describe, expect, it, vi } from "vitest";
import { isServiceTool, kernelRunToolSet, serviceToolReceipt } from "./kernelToolSet";
import { ToolRegistry, TOOLS_LOAD } from "./toolRegistry";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../agent-kernel/test/support/kernel.mjs";
import { KernelRunClient, type AdapterFactory } from "./kernelRunClient";
import type { Projection, RunSnapshot } from "./runProjection";

function entries(extra: (r: ToolRegistry) => void = () => undefined) {
  const r = new ToolRegistry();
  r.register("velquin-project", [{ name: "project_read_file" }, { name: "project_write_file" }]);
  extra(r);
  return r.list();
}

describe("the tool set of a new kernel run", () => {
  it("adds the kernel's journal, loader, question, plan and wait tools, the journal, question and plan pinned", () => {
    const set = kernelRunToolSet(entries());
    expect(set.map((e) => [e.serverId, e.safeName, e.pinned])).toEqual([
      ["velquin-project", "project_read_file", false],
      ["velquin-project", "project_write_file", false],
      ["velquin-history", "velquin_read_result", true],
      ["velquin-history", "velquin_read_history", true],
      ["velquin-history", "velquin_search_history", true],
      ["velquin-clock", "velquin_wait", false],
      ["velquin-agent", "velquin_question", true],
      ["velquin-agent", "velquin_update_plan", true],
      ["velquin-plugins", TOOLS_LOAD, false],
    ]);
    const loader = set.at(-1)!;
    expect(loader.description.endsWith("Groups: velquin-project (2), velquin-history (3), velquin-clock (1), velquin-agent (2).")).toBe(true);
    expect(loader.inputSchema).toMatchObject({ additionalProperties: false, properties: { tools: { maxItems: 16 }, offset: { maximum: 512 } } });
  });

  it("names eight groups and points to paging for the rest", () => {
    const set = kernelRunToolSet(entries((r) => {
      for (let i = 0; i < 9; i += 1) r.register("plugin" + i, [{ name: "t" }], { external: true });
    }));
    expect(set.at(-1)!.description).toMatch(/Groups: velquin-project \(2\), plugin0 \(1\), .*plugin6 \(1\); more groups via paging\/query\.$/);
  });

  it.each([
    ["velquin_question", "Имя инструмента вопроса зарезервировано ядром."],
    ["velquin_update_plan", "Имя инструмента плана зарезервировано ядром."],
    ["velquin_wait", "Имя служебного инструмента зарезервировано ядром."],
    ["velquin_read_result", "Имя служебного инструмента зарезервировано ядром."],
    ["velquin_read_history", "Имя служебного инструмента зарезервировано ядром."],
    ["velquin_search_history", "Имя служебного инструмента зарезервировано ядром."],
  ])("a user tool named %s fails the run", (name, message) => {
    const withFrozen = entries((r) => r.registerFrozen([{ serverId: "mine", mcpName: name, sourceIdentity: '["mine"]', safeName: name, description: "", inputSchema: undefined, annotations: null, pinned: false }]));
    expect(() => kernelRunToolSet(withFrozen)).toThrow(expect.objectContaining({ code: "reserved_tool_name", message }));
  });
});

describe("kernel tools answered by this client", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["velquin-agent", "velquin_update_plan", true],
    ["velquin-clock", "velquin_wait", true],
    ["velquin-history", "velquin_read_result", true],
    ["velquin-history", "velquin_read_history", true],
    ["velquin-history", "velquin_search_history", true],
    ["velquin-agent", "velquin_question", false],
    ["mine", "velquin_wait", false],
    ["mine", "velquin_read_result", false],
  ])("knows %s %s as its own: %s", (serverId, mcpName, own) => {
    expect(isServiceTool({ serverId, mcpName })).toBe(own);
  });

  it("the journal tools take closed arguments within their limits", () => {
    const schemas = Object.fromEntries(kernelRunToolSet([]).filter((e) => e.serverId === "velquin-history").map((e) => [e.safeName, e.inputSchema]));
    expect(schemas).toMatchObject({
      velquin_read_result: { additionalProperties: false, required: ["operationId"], properties: { operationId: { minLength: 1, maxLength: 256 }, offset: { minimum: 0 }, length: { minimum: 1, maximum: 16384 } } },
      velquin_read_history: { additionalProperties: false, required: ["kind", "index"], properties: { kind: { enum: ["turn", "evidence"] }, index: { minimum: 0 } } },
      velquin_search_history: { additionalProperties: false, required: ["query"], properties: { query: { maxLength: 256 }, kind: { enum: ["turn", "evidence", "all"] }, cursor: { maxLength: 1024 }, limit: { minimum: 1, maximum: 8 } } },
    });
    expect(kernelRunToolSet([]).filter((e) => e.serverId === "velquin-history").every((e) => e.annotations?.readOnlyHint === true)).toBe(true);
  });

  it("a plan update succeeds with the plan kept in the call", async () => {
    const receipt = await serviceToolReceipt({ serverId: "velquin-agent", mcpName: "velquin_update_plan" }, { steps: [{ id: "a", title: "A", status: "pending" }] }, new AbortController().signal);
    expect(receipt).toEqual({ status: "succeeded", data: '{"updated":true,"steps":1}' });
  });

  it("a wait answers after its seconds, and a stop ends it at once", async () => {
    vi.useFakeTimers();
    const waiting = serviceToolReceipt({ serverId: "velquin-clock", mcpName: "velquin_wait" }, { seconds: 5 }, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await waiting).toEqual({ status: "succeeded", data: '{"waited":5}' });
    const stop = new AbortController();
    const stopped = serviceToolReceipt({ serverId: "velquin-clock", mcpName: "velquin_wait" }, { seconds: 60 }, stop.signal);
    stop.abort();
    await expect(stopped).rejects.toMatchObject({ name: "AbortError" });
  });
});


// the kernel's own handling of its tools, against the real kernel service
describe("kernel tools in a run", { timeout: 30_000 }, () => {
  const started: Array<{ shutdown(): Promise<unknown> }> = [];
  afterEach(async () => {
    while (started.length) await started.pop()?.shutdown();
  });

  async function run(first: { toolId: string; arguments: Record<string, unknown> }) {
    const kernel = await startKernel(tempFolder());
    started.push(kernel);
    const client = new KernelRunClient(
      {
        agentKernelStatus: async () => ({ available: true, engine: "velquin-kernel-v1", background: false }),
        agentKernelRequest: async (payload: unknown) => {
          const reply = await kernel.send(payload);
          if (reply.ok) return reply.result;
          throw new Error("Kernel: " + reply.error?.code);
        },
      },
      { pollMs: 5 },
    );
    const seen: RunSnapshot[] = [];
    const factory: AdapterFactory = (options) => ({
      async *generate({ run: r }) {
        seen.push(r);
        await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
        const task = r.task as { phase?: string; status?: string; requirements?: Array<{ id: string }> } | undefined;
        const outcome =
          task?.status === "active" && task.phase === "contract"
            ? { kind: "task_contract", mode: "execute", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] }
            : task?.status === "active" && task.phase === "review"
              ? { kind: "task_review", decision: "completed", assessments: (task.requirements ?? []).map((q) => ({ id: q.id, status: "fulfilled", evidence: [], note: "" })), nextAction: "" }
              : r.turns.some((t) => (t as { kind?: string }).kind === "turn")
                ? { kind: "turn", disposition: "answer", parts: [{ type: "text", text: "Готово" }] }
                : { kind: "turn", disposition: "actions", parts: [{ type: "toolCall", call: { id: "call_0", ...first } }] };
        yield { type: "outcome", outcome };
      },
    });
    const registry = new ToolRegistry();
    registry.register("velquin-project", [{ name: "project_read_file" }]);
    let final: Projection | undefined;
    const calls: unknown[] = [];
    for await (const _ of client.stream(
      { model: "m1", provider: "api", messages: [{ role: "user", content: "сделай" }], toolRegistry: registry, adapterFactory: factory, cwd: "/p" },
      new AbortController().signal,
      { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a1", text: "сделай", callTool: async (...a) => calls.push(a), onFinalProjection: (p) => (final = p) },
    )) void _;
    return { final, calls, last: seen.at(-1) };
  }

  it("a question blocks the run until the person answers", async () => {
    const { final, calls } = await run({ toolId: "velquin_question", arguments: { question: "Какой порт?" } });
    expect(final?.agentRun.state).toBe("blocked");
    expect(calls).toEqual([]);
  });

  it("a plan update is answered here and the run goes on", async () => {
    const { final, calls, last } = await run({ toolId: "velquin_update_plan", arguments: { steps: [{ id: "s1", title: "Прочитать", status: "in_progress" }] } });
    expect(final?.agentRun.state).toBe("completed");
    expect(calls).toEqual([]);
    expect(last?.evidence.find((e) => e.toolId === "velquin_update_plan")?.receipt?.status).toBe("succeeded");
  });
});
