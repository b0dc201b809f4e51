// Drives the real kernel service: the client is its executor, a scripted adapter plays the model.
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../agent-kernel/test/support/kernel.mjs";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { scriptedNative } from "../../../agent-kernel/test/support/inference.mjs";
import { activityLines } from "../model/activityText";
import { KernelRunClient, type AdapterFactory, type KernelBridge, type KernelTurnMeta } from "./kernelRunClient";
import { projectRun, type Projection, type RunSnapshot } from "./runProjection";
import { ToolRegistry } from "./toolRegistry";
import { stepMessages } from "./stepMessages";

interface Kernel {
  send(payload: unknown): Promise<{ ok: boolean; result?: unknown; error?: { code: string } }>;
  shutdown(): Promise<unknown>;
  nativeHandler: unknown;
}

const kernels: Kernel[] = [];
afterEach(async () => {
  while (kernels.length) await kernels.pop()?.shutdown();
});

async function bridgeOver(kernel?: Kernel, codes: string[] = []): Promise<KernelBridge> {
  if (!kernel) {
    kernel = (await startKernel(tempFolder())) as Kernel;
    kernels.push(kernel);
  }
  const k = kernel;
  return {
    agentKernelStatus: async () => ({ available: true, engine: "velquin-kernel-v1", background: false }),
    agentKernelRequest: async (payload) => {
      const reply = await k.send(payload);
      if (reply.ok) return reply.result;
      codes.push(String(reply.error?.code));
      throw new Error("Kernel: " + reply.error?.code);
    },
  };
}

type Step = (run: RunSnapshot) => unknown;

// Resolves once `check` holds; the case's own time limit ends a wait that never does.
async function until(check: () => boolean): Promise<void> {
  while (!check()) await new Promise((r) => setTimeout(r, 5));
}

// Task runs open with a contract and close with a review; the script plays both before and after
// the work steps it was given.
function control(run: RunSnapshot): unknown {
  const task = run.task as { phase?: string; status?: string; requirements?: Array<{ id: string }> } | undefined;
  if (task?.status !== "active") return null;
  if (task.phase === "contract") return { kind: "task_contract", mode: "execute", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] };
  if (task.phase === "review") {
    const assessments = (task.requirements ?? []).map((r) => ({ id: r.id, status: "fulfilled", evidence: [], note: "" }));
    return { kind: "task_review", decision: "completed", assessments, nextAction: "" };
  }
  return null;
}

const firstWorkStep = (run: RunSnapshot) => !run.turns.some((t) => (t as { kind?: string }).kind === "turn");

function scripted(step: Step): AdapterFactory {
  return (options) => ({
    async *generate({ run }) {
      await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
      const outcome = (control(run) ?? step(run)) as { parts?: Array<{ type: string; text?: string }> };
      for (const part of outcome.parts ?? []) if (part.type === "text") options.onDelta({ kind: "text", text: part.text });
      yield { type: "outcome", outcome };
    },
  });
}

// The same script, reporting as the real step adapter does: the step's opening progress report,
// the attempt, its "started" report when the answer's head arrives (`whenStarted` holds the answer
// there), its closing report and the step's closing progress report.
function reporting(step: Step, whenStarted: () => Promise<void> = async () => undefined): AdapterFactory {
  return (options) => ({
    async *generate({ run }) {
      const progress = (event: string) => options.onModelProgress?.({ event, phase: "work", promptTokens: 10, durationMs: 0 });
      progress("step_start");
      const attemptId = "attempt:" + crypto.randomUUID();
      const report = (status: string) =>
        options.onAttemptReport({ attemptId, report: { version: 2, status, durationMs: 1, errorClass: null, errorCode: null, providerRequestId: "req-" + attemptId, providerGenerationId: null, usage: null } });
      await options.onAttemptStart({ attemptId, estimatedInputTokens: 10, maxOutputTokens: 100 });
      await report("started");
      await whenStarted();
      const outcome = (control(run) ?? step(run)) as { parts?: Array<{ type: string; text?: string }> };
      await report("succeeded");
      progress("step_end");
      yield { type: "outcome", outcome };
    },
  });
}

const answer = (text: string) => ({ kind: "turn", disposition: "answer", parts: [{ type: "text", text }] });
const actions = (toolId: string, args: Record<string, unknown>) => ({
  kind: "turn",
  disposition: "actions",
  parts: [{ type: "toolCall", call: { id: "call_0", toolId, arguments: args } }],
});

function registry() {
  const r = new ToolRegistry();
  r.register("velquin-project", [
    { name: "project_read_file", inputSchema: { type: "object", properties: { path: { type: "string" } } } },
    { name: "project_explore", inputSchema: { type: "object", properties: { goal: { type: "string" } } } },
  ]);
  r.register("velquin-web", [{ name: "web_search" }]);
  return r;
}

async function turn(
  client: KernelRunClient,
  text: string,
  step: Step,
  callTool: (...args: unknown[]) => Promise<unknown> = async () => ({ content: [{ type: "text", text: "file body" }] }),
  signal = new AbortController().signal,
  extra: Partial<KernelTurnMeta> = {},
  adapterFactory: AdapterFactory = scripted(step),
) {
  let final: Projection | undefined;
  let output = "";
  let error: unknown;
  try {
    for await (const chunk of client.stream(
      { model: "m1", provider: "api", messages: [{ role: "user", content: text }], toolRegistry: registry(), adapterFactory, cwd: "/p" },
      signal,
      { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a1", text, callTool, onFinalProjection: (p) => (final = p), ...extra },
    )) {
      output += chunk;
    }
  } catch (e) {
    error = e;
  }
  return { output, final, error };
}

const readTool = { id: "project_read_file", name: "project_read_file", description: "", parameters: { type: "object", properties: { path: { type: "string" } } } };

// A background run of chat-bg, started as another window would, every call asking first.
function startBackground(client: KernelRunClient, scope: { accountId: string; workspaceId: string }, tools: Array<[string, { id: string; name: string }]>) {
  return client.command({
    command: "Start",
    scope,
    commandId: crypto.randomUUID(),
    chatId: "chat-bg",
    request: {
      text: "Прочитай a.txt",
      messages: [{ role: "user", content: "Прочитай a.txt" }],
      tools: tools.map(([, t]) => t),
      binding: { model: "m1", provider: "api", baseUrl: "https://models.example/v1", cwd: "/p" },
      toolRoutes: tools.map(([serverId, t]) => ({ id: t.id, serverId, name: t.name, permission: "ask", pinned: false, annotations: {} })),
      assistantId: "a-bg",
      storageKey: null,
    },
    config: { modelId: "m1", profile: { id: "general" }, executor: "background-v1", allowedTools: tools.map(([, t]) => t.id), maxSteps: 8 },
  });
}

// each case starts its own service, which a loaded machine makes slow to come up
describe("kernel run client against the kernel service", { timeout: 30_000 }, () => {
  it("runs a turn that calls a project tool and answers", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const calls: unknown[] = [];
    const { output, final, error } = await turn(
      client,
      "Прочитай a.txt",
      (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("В файле: file body")),
      async (...args: unknown[]) => {
        calls.push(args.slice(0, 3));
        return { content: [{ type: "text", text: "file body" }] };
      },
    );
    expect(error).toBeUndefined();
    expect(calls).toEqual([["velquin-project", "project_read_file", { path: "a.txt" }]]);
    expect(output).toContain("В файле: file body");
    expect(final?.agentRun.state).toBe("completed");
    expect(activityLines(final?.content ?? "").filter((l) => l.kind === "tool")).toMatchObject([{ status: "completed", command: "project_read_file", output: "file body" }]);
    expect(client.activeChats()).toEqual([]);
  });

  it("a new run's first step goes out with the Start's answer: no Work, Snapshot or Claim before it, and the request is not sent back", async () => {
    const bridge = await bridgeOver();
    // in the order they were sent: a BeginAttempt's answer waits for the run to be on disk, and the
    // driver's next look at the run may be answered before it
    const sent: Array<{ command: string; reply?: string }> = [];
    const send = bridge.agentKernelRequest!;
    bridge.agentKernelRequest = async (payload) => {
      const entry: { command: string; reply?: string } = { command: (payload as { command: string }).command };
      sent.push(entry);
      const reply = await send(payload);
      entry.reply = JSON.stringify(reply);
      return reply;
    };
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const { output, final } = await turn(client, "Сделай", () => answer("готово"));
    expect([output.endsWith("готово"), final?.agentRun.state]).toEqual([true, "completed"]);
    const commands = sent.map((c) => c.command);
    expect(commands.slice(0, commands.indexOf("BeginAttempt") + 1)).toEqual(["Start", "BeginAttempt"]);
    expect(sent[0].reply).not.toContain(`"path":{"type":"string"}`);
  });

  it("tells the chat of a new run's Start as it goes, and of the run once the model request of its first step has left, before anything after it", async () => {
    const events: string[] = [];
    const kernel = await bridgeOver();
    const bridge = {
      ...kernel,
      agentKernelRequest: async (payload: unknown) => {
        const command = String((payload as { command?: unknown }).command);
        events.push(command);
        const reply = await kernel.agentKernelRequest!(payload);
        if (command === "Start") events.push("Start answered");
        return reply;
      },
      modelStepOpen: async () => (events.push("open"), { streamId: "s1" }),
      modelStepRead: async () => ({ status: 200, headers: {}, data: "", next: 0, done: true }),
      modelStepCancel: async () => ({}),
    };
    const client = new KernelRunClient(bridge);
    const adapter: AdapterFactory = (options) => ({
      async *generate({ run }) {
        const attemptId = "attempt:" + crypto.randomUUID();
        await options.onAttemptStart({ attemptId, estimatedInputTokens: 10, maxOutputTokens: 100 });
        await options.carrier!({ attemptId, attempt: 1 })!("http://127.0.0.1:1/v1/chat/completions", { method: "POST", body: "{}" });
        yield { type: "outcome", outcome: control(run) ?? answer("Готово") };
      },
    });
    const onRun = () => void events.push("onRun");
    const onStartSent = () => void events.push("Start sent");
    const { error, final } = await turn(client, "ответь", () => null, undefined, undefined, { onRun, onStartSent }, adapter);
    expect(error).toBeUndefined();
    expect(final?.agentRun.state).toBe("completed");
    const told = events.indexOf("onRun");
    expect(events.slice(0, told)).toEqual(["Start", "Start sent", "Start answered", "BeginAttempt", "open"]);
    // the run as Start answered it and as the step it handed over found it, both before that step completes
    expect(events.slice(told, events.indexOf("Complete"))).toEqual(["onRun", "onRun"]);
  });

  it("shows the run it performs as running while its step and its tool call go on, not as waiting for an executor", async () => {
    const client = new KernelRunClient(await bridgeOver());
    const shown: string[] = [];
    const during: string[] = [];
    const adapter: AdapterFactory = (options) => ({
      async *generate({ run }) {
        await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
        // the step's request goes now; a new run's chat has heard of the run by then
        during.push(shown.at(-1) ?? "none");
        yield { type: "outcome", outcome: control(run) ?? (run.turns.length > 1 ? answer("Готово") : actions("project_read_file", { path: "a.txt" })) };
      },
    });
    const callTool = async () => {
      during.push(shown.at(-1) ?? "none");
      return { content: [{ type: "text", text: "file body" }] };
    };
    const onRun = (agentRun: unknown) => void shown.push(String((agentRun as { activity?: { state?: string } }).activity?.state));
    const { error } = await turn(client, "прочитай a.txt", () => null, callTool, undefined, { onRun }, adapter);
    expect(error).toBeUndefined();
    // the contract, the call, its tool, the answer, the review
    expect(during).toEqual(["running", "running", "running", "running", "running"]);
  });

  it("answers the model's journal reads from the run: a large result past its preview, then a search", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    // beyond the 16384 characters of the receipt's preview
    const big = "a".repeat(20000) + "NEEDLE" + "b".repeat(600 * 1024);
    const seen: RunSnapshot[] = [];
    const calls: unknown[] = [];
    const { final, error } = await turn(
      client,
      "Прочитай big.txt",
      (run) => {
        seen.push(run);
        const first = run.evidence[0]?.operationId;
        if (run.evidence.length === 0) return actions("project_read_file", { path: "big.txt" });
        if (run.evidence.length === 1) return actions("velquin_read_result", { operationId: first, offset: 19998, length: 10 });
        if (run.evidence.length === 2) return actions("velquin_search_history", { query: "needle", kind: "evidence" });
        return answer("Нашёл");
      },
      async (...args: unknown[]) => {
        calls.push(args.slice(0, 2));
        return { content: [{ type: "text", text: big }] };
      },
    );
    expect(error).toBeUndefined();
    expect(final?.agentRun.state).toBe("completed");
    expect(calls).toEqual([["velquin-project", "project_read_file"]]);
    const evidence = seen.at(-1)!.evidence;
    expect(evidence[0].receipt?.data?.length).toBeLessThan(17000);
    const page = JSON.parse(evidence[1].receipt?.data ?? "null");
    expect(page).toMatchObject({ operationId: evidence[0].operationId, offset: 19998, totalCharacters: big.length, text: "aaNEEDLEbb", nextOffset: 20008, complete: false });
    const found = JSON.parse(evidence[2].receipt?.data ?? "null");
    // the full text is searched, not only its preview; the page read before holds the word too
    expect(found.matches).toMatchObject([
      { kind: "evidence", index: 0, offset: 20000, read: { tool: "velquin_read_result", arguments: { operationId: evidence[0].operationId, offset: 20000 } } },
      { kind: "evidence", index: 1, toolId: "velquin_read_result" },
    ]);
  });

  it("a client that never held a large result reads it past its preview from the kernel's store", async () => {
    const kernel = (await startKernel(tempFolder())) as Kernel;
    kernels.push(kernel);
    const scope = { accountId: "acc-1", workspaceId: "desktop" };
    const first = new KernelRunClient(await bridgeOver(kernel), { pollMs: 5 });
    const readResult = { id: "velquin_read_result", name: "velquin_read_result", description: "", parameters: { type: "object", properties: { operationId: { type: "string" } } } };
    const { id: runId } = (await startBackground(first, scope, [["velquin-project", readTool], ["velquin-history", readResult]])) as { id: string };
    const big = "a".repeat(20000) + "NEEDLE" + "b".repeat(600 * 1024);
    const callTool = async (_server: string, _name: string, _args: unknown, context: { approvalOnly?: boolean }) => (context.approvalOnly ? { approved: true } : { content: [{ type: "text", text: big }] });
    const adapterFactory = scripted((run) => {
      if (run.evidence.length === 0) return actions("project_read_file", { path: "big.txt" });
      if (run.evidence.length === 1) return actions("velquin_read_result", { operationId: run.evidence[0].operationId, offset: 19998, length: 10 });
      return answer("Нашёл");
    });
    // carries out the run's work with one client until the journal holds the given number of results
    const drive = async (client: KernelRunClient, results: number) => {
      for (let round = 0; round < 200; round += 1) {
        const run = (await client.command({ command: "Snapshot", scope, runId })) as RunSnapshot;
        if (run.evidence.length >= results) return run;
        const { work } = (await client.command({ command: "Work", scope, runId, executorId: client.executorId })) as { work: Array<Record<string, unknown>> };
        for (const item of work) await client.executeWork(item, { scope, callTool: callTool as never, adapterFactory });
      }
      throw new Error("the run did not get there");
    };
    await drive(first, 1);
    // a reloaded window, the same executor: its client holds no copy of the stored text
    const run = await drive(new KernelRunClient(await bridgeOver(kernel), { pollMs: 5, executorId: first.executorId }), 2);
    expect(run.evidence[0].receipt?.data?.length).toBeLessThan(17000);
    expect(JSON.parse(run.evidence[1].receipt?.data ?? "null")).toMatchObject({ offset: 19998, totalCharacters: big.length, text: "aaNEEDLEbb", nextOffset: 20008, complete: false });
  });

  it("fails a web tool without running it when the user forbade the internet", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const calls: unknown[] = [];
    // the tool set of such a run has no web tools at all, so the call is refused by the kernel
    const { final } = await turn(
      client,
      "Ответь без интернета",
      (run) => (firstWorkStep(run) ? actions("web_search", { query: "x" }) : answer("ok")),
      async (...args: unknown[]) => {
        calls.push(args);
        return {};
      },
    );
    expect(calls).toEqual([]);
    expect(final?.agentRun.state).toBe("completed");
  });

  it("ends a cancelled turn with an AbortError and a cancelled run", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const controller = new AbortController();
    const { error, final } = await turn(
      client,
      "Прочитай a.txt",
      (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("never")),
      async () => {
        controller.abort();
        return { content: [{ type: "text", text: "late" }] };
      },
      controller.signal,
    );
    expect((error as Error).name).toBe("AbortError");
    expect(final?.isCancelled).toBe(true);
  });

  it("refuses a second run in the same chat", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const first = turn(client, "a", (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a" }) : answer("done")), async () => {
      await held;
      return { content: [] };
    });
    // the first turn holds the chat once the client has its run
    await new Promise<void>((registered) => {
      const stop = client.onActivity(() => {
        if (!client.activeRun({ accountId: "acc-1" }, "chat-1")) return;
        stop();
        registered();
      });
    });
    const second = await turn(client, "b", () => answer("x"));
    expect((second.error as { code: string }).code).toBe("active_run_conflict");
    release();
    expect((await first).error).toBeUndefined();
  });

  it("waits out a long project helper: its call is never shown as failed", async () => {
    const kernel = (await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_HELPER_REPLY_MS: "30" } })) as Kernel;
    kernels.push(kernel);
    let release: () => void = () => undefined;
    const later = new Promise<void>((resolve) => (release = resolve));
    const finishing = { content: "", calls: [["explore_finish", { summary: "Вход — src/app.js." }]] };
    kernel.nativeHandler = scriptedNative({ model: () => later.then(() => finishing) }).handler;
    const codes: string[] = [];
    const client = new KernelRunClient(await bridgeOver(kernel, codes), { pollMs: 5 });
    const pending = turn(
      client,
      "Где точка входа?",
      (run) => (firstWorkStep(run) ? actions("project_explore", { goal: "Где точка входа?" }) : answer("Вход — src/app.js")),
      async (...args: unknown[]) => ((args[3] as { approvalOnly?: boolean }).approvalOnly ? { approved: true } : { content: [] }),
    );
    // the helper outlasts several commands before its model answers
    const asked = () => codes.filter((c) => c === "helper_running").length;
    await until(() => asked() >= 3);
    release();
    const { output, final, error } = await pending;
    expect(error).toBeUndefined();
    const live = activityLines(output).filter((l) => l.command === "project_explore");
    expect(live.map((l) => l.status)).not.toContain("failed");
    expect(live.at(-1)).toMatchObject({ status: "completed" });
    expect(final?.agentRun.state).toBe("completed");
    expect(activityLines(final?.content ?? "").filter((l) => l.kind === "tool")).toMatchObject([{ command: "project_explore", status: "completed" }]);
  });

  it("carries out a background run's work while its chat is open, then delivers the saved result", async () => {
    const kernel = (await startKernel(tempFolder())) as Kernel;
    kernels.push(kernel);
    const codes: string[] = [];
    const client = new KernelRunClient(await bridgeOver(kernel, codes), { pollMs: 5, observeMs: 5 });
    const scope = { accountId: "acc-1", workspaceId: "desktop" };
    const started = await startBackground(client, scope, [["velquin-project", readTool]]);
    const calls: Array<[string, unknown]> = [];
    const projections: Projection[] = [];
    const errors: unknown[] = [];
    const done = new Promise<void>((resolve) => {
      const stop = client.observeBackground(scope, "chat-bg", {
        callTool: async (_server, name, args, context) => {
          calls.push([context.approvalOnly ? "ask" : name, args]);
          return context.approvalOnly ? { approved: true } : { content: [{ type: "text", text: "file body" }] };
        },
        adapterFactory: scripted((run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("В файле: file body"))),
        onProjection: (p) => {
          projections.push(p);
          if (p.agentRun.state === "completed") {
            stop();
            resolve();
          }
        },
        onError: (e) => errors.push(e),
      });
    });
    await done;
    expect(errors).toEqual([]);
    expect(calls).toEqual([["ask", { path: "a.txt" }], ["project_read_file", { path: "a.txt" }]]);
    const last = projections.at(-1) as Projection & { assistantId: string };
    expect(last.assistantId).toBe("a-bg");
    expect(last.agentRun).toMatchObject({ runId: (started as { id: string }).id, executor: "background-v1", projectPath: "/p" });
    expect(last.content).toContain("В файле: file body");
    expect(activityLines(last.content)).toMatchObject([{ command: "project_read_file", status: "completed" }]);
  });

  it("answers a background run's journal read itself, without asking the chat", async () => {
    const kernel = (await startKernel(tempFolder())) as Kernel;
    kernels.push(kernel);
    const client = new KernelRunClient(await bridgeOver(kernel), { pollMs: 5, observeMs: 5 });
    const scope = { accountId: "acc-1", workspaceId: "desktop" };
    const readHistory = { id: "velquin_read_history", name: "velquin_read_history", description: "", parameters: { type: "object", properties: { kind: { type: "string" }, index: { type: "integer" } } } };
    await startBackground(client, scope, [["velquin-project", readTool], ["velquin-history", readHistory]]);
    const asked: string[] = [];
    let last: RunSnapshot | undefined;
    const errors: unknown[] = [];
    await new Promise<void>((resolve) => {
      const stop = client.observeBackground(scope, "chat-bg", {
        callTool: async (_server, name, _args, context) => {
          asked.push((context.approvalOnly ? "ask " : "") + name);
          return context.approvalOnly ? { approved: true } : { content: [{ type: "text", text: "file body" }] };
        },
        adapterFactory: scripted((run) => {
          last = run;
          if (run.evidence.length === 0) return actions("project_read_file", { path: "a.txt" });
          if (run.evidence.length === 1) return actions("velquin_read_history", { kind: "evidence", index: 0 });
          return answer("Готово");
        }),
        onProjection: (p) => {
          if (p.agentRun.state !== "completed") return;
          stop();
          resolve();
        },
        onError: (e) => errors.push(e),
      });
    });
    expect(errors).toEqual([]);
    expect(asked).toEqual(["ask project_read_file", "project_read_file"]);
    expect(JSON.parse(last?.evidence[1].receipt?.data ?? "null")).toMatchObject({ kind: "evidence", index: 0, text: "file body", complete: true });
  });

  it("drives a run past the snapshot's window: every step sees the whole journal, read once", async () => {
    const kernel = (await startKernel(tempFolder())) as Kernel;
    kernels.push(kernel);
    const bridge = await bridgeOver(kernel);
    const pages: string[] = [];
    const send = bridge.agentKernelRequest!;
    bridge.agentKernelRequest = (payload) => {
      const p = payload as { command: string; kind?: string; offset?: number };
      if (p.command === "History") pages.push(`${p.kind}@${p.offset}`);
      return send(payload);
    };
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const steps = 40;
    const seen: number[] = [];
    const { final, error } = await turn(
      client,
      "Прочитай файлы",
      (run) => {
        const done = run.turns.filter((t) => (t as { kind?: string }).kind === "turn").length;
        seen.push(done, run.evidence.length);
        return done < steps ? actions("project_read_file", { path: `f${done}.txt` }) : answer("Прочитано");
      },
      async (...args: unknown[]) => ({ content: [{ type: "text", text: "body of " + (args[2] as { path: string }).path }] }),
    );
    expect(error).toBeUndefined();
    expect(final?.agentRun.state).toBe("completed");
    // each step got every earlier turn and receipt, not only the newest ones
    expect(seen).toEqual(Array.from({ length: steps + 1 }, (_, i) => [i, i]).flat());
    const lines = activityLines(final?.content ?? "").filter((l) => l.kind === "tool");
    expect(lines.map((l) => l.output)).toEqual(Array.from({ length: steps }, (_, i) => `body of f${i}.txt`));
    expect(new Set(pages).size).toBe(pages.length);
  });

  describe("a tool step's kernel requests", () => {
    // The names of the kernel requests the client sends, a completion told apart by what it completes.
    async function watched() {
      const kernel = (await startKernel(tempFolder())) as Kernel;
      kernels.push(kernel);
      const bridge = await bridgeOver(kernel);
      const sent: string[] = [];
      const seen: Array<() => void> = [];
      const send = bridge.agentKernelRequest!;
      bridge.agentKernelRequest = (payload) => {
        const p = payload as { command: string; result?: { status?: string }; report?: { status?: string } };
        sent.push(p.command === "Complete" ? (p.result?.status ? "Complete tool" : "Complete model") : p.command === "ReportAttempt" ? "ReportAttempt " + p.report?.status : p.command);
        for (const wake of seen.splice(0)) wake();
        return send(payload);
      };
      // resolves once the client has sent `name`
      const sentOnce = (name: string) => new Promise<void>((resolve) => {
        const look = () => (sent.includes(name) ? resolve() : seen.push(look));
        look();
      });
      return { bridge, sent, sentOnce, kernel };
    }

    const steps = 3;
    const reads = (run: RunSnapshot) => (run.evidence.length < steps ? actions("project_read_file", { path: `f${run.evidence.length}.txt` }) : answer("Прочитано"));
    // what the client sends from each attempt of a tool step up to the next attempt (the task's
    // contract and review steps left out)
    const perStep = (sent: string[]) =>
      sent.reduce<string[][]>((out, c) => (c === "BeginAttempt" ? [...out, [c]] : out.length ? (out.at(-1)!.push(c), out) : out), []).filter((step) => step.includes("Complete tool"));

    it("is three: the attempt, the model's completion and the tool's, with the reports and the claims riding along", async () => {
      const { bridge, sent } = await watched();
      // no poll of its own during the turn: the loop looks only when a completion carried nothing on
      const client = new KernelRunClient(bridge, { pollMs: 60_000 });
      const { final, error } = await turn(client, "Прочитай файлы", reads, undefined, undefined, undefined, reporting(reads));
      expect(error).toBeUndefined();
      expect(final?.agentRun.state).toBe("completed");
      expect(perStep(sent)).toEqual(Array.from({ length: steps }, () => ["BeginAttempt", "Complete model", "Complete tool"]));
      // what rode along was kept: each attempt closed with its provider's id, the last step's report
      const runId = final?.agentRun.runId;
      const { items } = (await client.command({ command: "Attempts", scope: { accountId: "acc-1", workspaceId: "desktop" }, runId, offset: 0, limit: 128 })) as { items: Array<Record<string, unknown>> };
      const begun = sent.filter((c) => c === "BeginAttempt").length;
      expect(items.map((a) => [a.status, a.providerRequestId === "req-" + a.attemptId])).toEqual(Array.from({ length: begun }, () => ["succeeded", true]));
      const run = (await client.command({ command: "Snapshot", scope: { accountId: "acc-1", workspaceId: "desktop" }, runId })) as RunSnapshot;
      expect((run.execution as { lastReport?: { status?: string } }).lastReport?.status).toBe("completed");
    });

    it("sends an attempt's started report on its own only when the answer outlasts its wait", async () => {
      const { bridge, sent, sentOnce } = await watched();
      const client = new KernelRunClient(bridge, { pollMs: 60_000, attemptReportDelayMs: 0 });
      // each answer goes on only once the started report left
      const { final, error } = await turn(client, "Прочитай файлы", reads, undefined, undefined, undefined, reporting(reads, async () => {
        await sentOnce("ReportAttempt started");
        sent.splice(sent.indexOf("ReportAttempt started"), 1, "started");
      }));
      expect(error).toBeUndefined();
      expect(final?.agentRun.state).toBe("completed");
      expect(perStep(sent)).toEqual(Array.from({ length: steps }, () => ["BeginAttempt", "started", "Complete model", "Complete tool"]));
    });

    it("tells the chat's tool executor of each call while the model's completion is on its way, so a permit is asked for beside it", async () => {
      const { bridge } = await watched();
      const order: string[] = [];
      const send = bridge.agentKernelRequest!;
      bridge.agentKernelRequest = async (payload) => {
        const p = payload as { command: string; result?: { disposition?: string } };
        const calls = p.command === "Complete" && p.result?.disposition === "actions";
        if (calls) order.push("completion sent");
        const reply = await send(payload);
        if (calls) order.push("completion answered");
        return reply;
      };
      const client = new KernelRunClient(bridge, { pollMs: 5 });
      const ahead: unknown[] = [];
      const permitAhead = (...args: unknown[]) => {
        ahead.push(args);
        order.push("ahead");
      };
      const ran: unknown[] = [];
      const { final, error } = await turn(client, "Прочитай файлы", reads, async (...args: unknown[]) => (ran.push(args.slice(0, 3)), { content: [{ type: "text", text: "file body" }] }), undefined, { permitAhead });
      expect(error).toBeUndefined();
      expect(final?.agentRun.state).toBe("completed");
      expect(order).toEqual(Array.from({ length: steps }, () => ["completion sent", "ahead", "completion answered"]).flat());
      // told of exactly the calls that then ran, the journal's own tools left out
      expect(ahead).toEqual(ran);
    });

    it("does not look at the run while a completion is on its way: its reply says how the run stands", async () => {
      const { bridge } = await watched();
      const send = bridge.agentKernelRequest!;
      const whileHeld: string[] = [];
      let holding = false;
      bridge.agentKernelRequest = async (payload) => {
        const p = payload as { command: string; result?: { disposition?: string; status?: string } };
        if (holding) whileHeld.push(p.command);
        const reply = await send(payload);
        // each completion's answer is held for twenty of the loop's poll periods
        if (p.command === "Complete" && (p.result?.disposition === "actions" || p.result?.status)) {
          holding = true;
          await new Promise((r) => setTimeout(r, 100));
          holding = false;
        }
        return reply;
      };
      const client = new KernelRunClient(bridge, { pollMs: 5 });
      const { final, error } = await turn(client, "Прочитай файлы", reads);
      expect(error).toBeUndefined();
      expect(final?.agentRun.state).toBe("completed");
      expect(whileHeld.filter((c) => c === "Snapshot" || c === "Work")).toEqual([]);
    });

    it("reads the run from Work's answer while a model step goes on, without a Snapshot beside it", async () => {
      const { bridge, sent } = await watched();
      const client = new KernelRunClient(bridge, { pollMs: 5 });
      const works = () => sent.filter((c) => c === "Work").length;
      // each step answers once the loop has looked for work three times since it began
      const slow: AdapterFactory = (options) => ({
        async *generate({ run }) {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          const from = works();
          await until(() => works() >= from + 3);
          yield { type: "outcome", outcome: control(run) ?? reads(run) };
        },
      });
      const { final, error } = await turn(client, "Прочитай файлы", reads, undefined, undefined, undefined, slow);
      expect(error).toBeUndefined();
      expect(final?.agentRun.state).toBe("completed");
      const during = sent.reduce<string[][]>((out, c) => (c === "BeginAttempt" ? [...out, []] : out.length && !out.at(-1)!.includes("Complete model") ? (out.at(-1)!.push(c), out) : out), []);
      expect(during.length).toBeGreaterThan(steps);
      expect(during.flat()).not.toContain("Snapshot");
    });

    it("a call handed over claimed when the chat's stop comes with the model's completion is reported cancelled, never run", async () => {
      const { bridge } = await watched();
      const chat = new AbortController();
      const send = bridge.agentKernelRequest!;
      const receipts: string[] = [];
      bridge.agentKernelRequest = async (payload) => {
        const p = payload as { command: string; result?: { status?: string; disposition?: string } };
        const reply = await send(payload);
        if (p.command === "Complete" && p.result?.disposition === "actions") chat.abort();
        if (p.command === "Complete" && p.result?.status) receipts.push(p.result.status);
        return reply;
      };
      const client = new KernelRunClient(bridge, { pollMs: 5 });
      let ran = false;
      const { error, final } = await turn(
        client,
        "Прочитай a.txt",
        (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("never")),
        async () => {
          ran = true;
          return { content: [{ type: "text", text: "late" }] };
        },
        chat.signal,
      );
      expect((error as Error).name).toBe("AbortError");
      expect(ran).toBe(false);
      expect(receipts).toEqual(["cancelled"]);
      expect(final?.agentRun.state).toBe("cancelled");
    });
  });

  it("asks once per call when a poll that still shows the call unapproved ends after its approval", async () => {
    const bridge = await bridgeOver();
    const send = bridge.agentKernelRequest!;
    bridge.agentKernelStatus = async () => ({ available: true, engine: "velquin-kernel-v1", background: true });
    // large snapshots come back slowly over a busy bridge, so a poll outlasts an approval: what the
    // kernel answered while a question was open reaches the client only after the answer to it
    const latch = () => {
      let fire!: () => void;
      return { fired: new Promise<void>((r) => (fire = r)), fire: () => fire() };
    };
    let question: { polled: ReturnType<typeof latch>; answered: ReturnType<typeof latch> } | null = null;
    bridge.agentKernelRequest = async (payload) => {
      const command = (payload as { command: string }).command;
      const open = question;
      const poll = !!open && (command === "Snapshot" || command === "Work");
      if (poll) open!.polled.fire();
      const reply = await send(payload);
      if (command === "PermitWork") {
        open?.answered.fire();
        if (question === open) question = null;
      } else if (poll) await open!.answered.fired;
      return reply;
    };
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const asked: string[] = [];
    const { final, error } = await turn(
      client,
      "Прочитай три файла",
      (run) => {
        const done = run.turns.filter((t) => (t as { kind?: string }).kind === "turn").length;
        return done < 3 ? actions("project_read_file", { path: `f${done}.txt` }) : answer("Прочитано");
      },
      async (...args: unknown[]) => {
        const path = (args[2] as { path: string }).path;
        if ((args[3] as { approvalOnly?: boolean }).approvalOnly) {
          asked.push(path);
          // the person answers once the client has looked at the run again
          question = { polled: latch(), answered: latch() };
          await question.polled.fired;
          return { approved: true };
        }
        return { content: [{ type: "text", text: "body of " + path }] };
      },
    );
    expect(error).toBeUndefined();
    expect(final?.agentRun.state).toBe("completed");
    expect(asked).toEqual(["f0.txt", "f1.txt", "f2.txt"]);
  });

  it.each([
    ["allow", [], "completed", "body of a.txt"],
    ["ask", ["a.txt"], "completed", "body of a.txt"],
    ["deny", [], "completed", undefined],
  ] as Array<[string, string[], string, string | undefined]>)("a background run whose chat rules say %s for a tool asks the chat %j", async (decision, askedFor, state, output) => {
    const bridge = await bridgeOver();
    bridge.agentKernelStatus = async () => ({ available: true, engine: "velquin-kernel-v1", background: true });
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const asked: string[] = [];
    const { final, error } = await turn(
      client,
      "Прочитай a.txt",
      (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("Прочитано")),
      async (...args: unknown[]) => {
        const path = (args[2] as { path: string }).path;
        if ((args[3] as { approvalOnly?: boolean }).approvalOnly) {
          asked.push(path);
          return { approved: true };
        }
        return { content: [{ type: "text", text: "body of " + path }] };
      },
      undefined,
      { backgroundDecision: (entry) => (entry.mcpName === "project_read_file" ? (decision as "allow" | "ask" | "deny") : "ask") },
    );
    expect(error).toBeUndefined();
    expect(final?.agentRun.state).toBe(state);
    expect(asked).toEqual(askedFor);
    const line = activityLines(final?.content ?? "").find((l) => l.kind === "tool");
    if (output) expect(line?.output).toBe(output);
    else expect(line?.output).not.toBe("body of a.txt");
  });

  // the kernel settles a stopping run only once its claimed work reports, so work that never hears
  // of the stop keeps the run stopping
  describe("work in progress when the run stops", () => {
    const scope = { accountId: "acc-1" };
    type Stop = (the: { client: KernelRunClient; other: KernelRunClient; chat: AbortController }) => unknown;
    const stopButton: Stop = ({ chat }) => chat.abort();
    const cancelHere: Stop = ({ client }) => client.cancelChat(scope, "chat-1");
    const pauseHere: Stop = ({ client }) => client.pauseChat(scope, "chat-1");
    const cancelElsewhere: Stop = ({ other }) => other.cancelChat(scope, "chat-1");
    const abortError = () => Object.assign(new Error("Операция отменена"), { name: "AbortError" });
    // resolves when the signal aborts; work that is never told keeps its run stopping, and the case's time limit fails it
    const stopped = (signal: AbortSignal) =>
      new Promise<boolean>((resolve) => {
        if (signal.aborted) return resolve(true);
        signal.addEventListener("abort", () => resolve(true), { once: true });
      });

    async function setup(background = false) {
      const kernel = (await startKernel(tempFolder())) as Kernel;
      kernels.push(kernel);
      const bridge = await bridgeOver(kernel);
      // a background executor asks the chat before each call
      if (background) bridge.agentKernelStatus = async () => ({ available: true, engine: "velquin-kernel-v1", background: true });
      const reports: Array<Record<string, any>> = [];
      const send = bridge.agentKernelRequest!;
      bridge.agentKernelRequest = (payload) => {
        const p = payload as Record<string, any>;
        if (["Complete", "Fail", "PermitWork"].includes(p.command)) reports.push(p);
        return send(payload);
      };
      const client = new KernelRunClient(bridge, { pollMs: 5 });
      const other = new KernelRunClient(await bridgeOver(kernel), { pollMs: 5 });
      return { the: { client, other, chat: new AbortController() }, reports };
    }

    it.each([
      ["the chat's stop button", "cancelled", stopButton, { noEffect: true }, "cancelled"],
      ["the chat's cancel", "cancelled", cancelHere, { noEffect: true }, "cancelled"],
      ["a pause", "cancelled", pauseHere, { noEffect: true }, "blocked"],
      ["a cancel from another window", "cancelled", cancelElsewhere, { noEffect: true }, "cancelled"],
      ["a cancel from another window, the call's effect unknown", "outcome_unknown", cancelElsewhere, {}, "cancelled"],
    ] as Array<[string, string, Stop, Record<string, unknown>, string]>)("%s aborts the running tool call, which reports %s", async (_name, receipt, stop, marks, state) => {
      const { the, reports } = await setup();
      let aborted: boolean | undefined;
      const { final } = await turn(
        the.client,
        "Прочитай a.txt",
        (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("never")),
        async (...args: unknown[]) => {
          const signal = (args[3] as { signal: AbortSignal }).signal;
          void stop(the);
          aborted = await stopped(signal);
          if (aborted) throw Object.assign(marks.noEffect ? abortError() : new Error("прервано"), marks);
          return { content: [{ type: "text", text: "late" }] };
        },
        the.chat.signal,
      );
      expect(aborted).toBe(true);
      expect(reports.filter((r) => r.result?.status !== undefined).map((r) => r.result.status)).toEqual([receipt]);
      expect(final?.agentRun.state).toBe(state);
    });

    it.each([
      ["a pause", pauseHere, undefined, "blocked"],
      ["a cancel from another window", cancelElsewhere, "AbortError", "cancelled"],
    ] as Array<[string, Stop, string | undefined, string]>)("%s withdraws a pending approval: the question closes and the turn ends as the run does", async (_name, stop, failure, state) => {
      const { the, reports } = await setup(true);
      let aborted: boolean | undefined;
      const { error, final } = await turn(
        the.client,
        "Прочитай a.txt",
        (run) => (firstWorkStep(run) ? actions("project_read_file", { path: "a.txt" }) : answer("never")),
        async (...args: unknown[]) => {
          const context = args[3] as { signal: AbortSignal; approvalOnly?: boolean };
          if (!context.approvalOnly) throw new Error("ran without approval");
          void stop(the);
          aborted = await stopped(context.signal);
          // the chat's approval gate throws once its question was withdrawn
          throw abortError();
        },
        the.chat.signal,
      );
      expect(aborted).toBe(true);
      expect(reports.filter((r) => r.command === "PermitWork" || r.result?.status !== undefined)).toEqual([]);
      expect((error as Error | undefined)?.name).toBe(failure);
      expect(final?.agentRun.state).toBe(state);
    });

    it.each([
      ["the chat's stop button", stopButton],
      ["the chat's cancel", cancelHere],
      ["a pause", pauseHere],
      ["a cancel from another window", cancelElsewhere],
    ] as Array<[string, Stop]>)("%s aborts a model step, which then reports nothing", async (_name, stop) => {
      const { the, reports } = await setup();
      let aborted: boolean | undefined;
      let steps = 0;
      const factory: AdapterFactory = (options) => ({
        async *generate({ run, signal }) {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          const outcome = control(run);
          if (outcome) return void (yield { type: "outcome", outcome });
          steps += 1;
          void stop(the);
          aborted = await stopped(signal);
          // a model that answers regardless: a stopped step's answer goes nowhere
          yield { type: "outcome", outcome: answer("late") };
        },
      });
      let error: unknown;
      try {
        for await (const _ of the.client.stream(
          { model: "m1", provider: "api", messages: [{ role: "user", content: "Привет" }], toolRegistry: registry(), adapterFactory: factory, cwd: "/p" },
          the.chat.signal,
          { scope, chatId: "chat-1", assistantId: "a1", text: "Привет", callTool: async () => ({}) },
        )) void _;
      } catch (e) {
        error = e;
      }
      expect(steps).toBe(1);
      expect(aborted).toBe(true);
      expect(reports.filter((r) => r.result?.kind === "turn" || r.command === "Fail")).toEqual([]);
      if (error) expect((error as Error).name).toBe("AbortError");
    });

    // a greeting answered by the given model: what the chat was shown, the run as the turn ended, its error
    async function greeting(the: { client: KernelRunClient; chat: AbortController }, adapterFactory: AdapterFactory) {
      let output = "";
      let final: Projection | undefined;
      let error: unknown;
      try {
        for await (const chunk of the.client.stream(
          { model: "m1", provider: "api", messages: [{ role: "user", content: "Привет" }], toolRegistry: registry(), adapterFactory, cwd: "/p" },
          the.chat.signal,
          { scope, chatId: "chat-1", assistantId: "a1", text: "Привет", callTool: async () => ({}), onFinalProjection: (p) => (final = p) },
        ))
          output += chunk;
      } catch (e) {
        error = e;
      }
      return { output, final, error };
    }

    // what a reload shows: the answer as the kernel keeps its run
    const keptByKernel = async (the: { other: KernelRunClient }, final: Projection | undefined) =>
      projectRun((await the.other.command({ command: "Snapshot", scope: { ...scope, workspaceId: "desktop" }, runId: String(final?.agentRun.runId) })) as RunSnapshot).content;

    // The driver's look at the run and the stopped step's report of its words race. Here the kernel
    // reads the run for the driver after the stop but before it keeps the words, and that answer
    // reaches the driver only once the step has reported and ended.
    it.each([
      ["a pause", pauseHere, undefined, "blocked"],
      ["the chat's stop button", stopButton, "AbortError", "cancelled"],
    ] as Array<[string, Stop, string | undefined, string]>)("%s keeps what the step had said, though the driver saw the run stop before the words were kept", async (_name, stop, failure, state) => {
      const kernel = (await startKernel(tempFolder())) as Kernel;
      kernels.push(kernel);
      const bridge = await bridgeOver(kernel);
      const send = bridge.agentKernelRequest!;
      const latch = () => {
        let fire!: () => void;
        const fired = new Promise<void>((r) => (fire = r));
        return { fire, fired };
      };
      let stopDone = false;
      let snapshotAnswered: (() => void) | null = null;
      const lookAfterStop = latch();
      const wordsSent = latch();
      let kept: Promise<unknown> = Promise.resolve();
      let held = false;
      bridge.agentKernelRequest = async (payload) => {
        const p = payload as Record<string, any>;
        if (p.command === "Complete" && p.result?.reason === "stopped") {
          await lookAfterStop.fired;
          kept = send(payload);
          wordsSent.fire();
          return kept;
        }
        const reply = await send(payload);
        // the kernel answers in the order it carries commands out: a later answer was read after the stop
        if (p.command === "Pause" || p.command === "Cancel") stopDone = true;
        // while the step goes on the driver reads the run from Work's answer; once it stopped, on its own
        if (p.command !== "Snapshot" && p.command !== "Work") return reply;
        if (p.command === "Snapshot" && stopDone && !held) {
          held = true;
          lookAfterStop.fire();
          await wordsSent.fired;
          await kept.catch(() => undefined);
          // the step ends on the answer it had before the driver hears of the run
          await new Promise((r) => setTimeout(r, 0));
        }
        const answered = snapshotAnswered;
        snapshotAnswered = null;
        answered?.();
        return reply;
      };
      const the = { client: new KernelRunClient(bridge, { pollMs: 5 }), other: new KernelRunClient(await bridgeOver(kernel), { pollMs: 5 }), chat: new AbortController() };
      const factory: AdapterFactory = (options) => ({
        async *generate({ run, signal }) {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          const outcome = control(run);
          if (outcome) return void (yield { type: "outcome", outcome });
          for (const word of ["s0 ", "s1 ", "s2 "]) options.onDelta({ kind: "text", text: word });
          // stopped just as the driver has looked at the run, so its next look comes after the stop
          await new Promise<void>((r) => (snapshotAnswered = r));
          void stop(the);
          await stopped(signal);
          throw abortError();
        },
      });
      const { output, final, error } = await greeting(the, factory);
      expect((error as Error | undefined)?.name).toBe(failure);
      expect(output).toContain("s0 s1 s2");
      expect(final?.agentRun.state).toBe(state);
      expect(final?.content).toContain("s0 s1 s2");
      expect(await keptByKernel(the, final)).toContain("s0 s1 s2");
    });

    it.each([
      ["a pause", pauseHere, undefined, "blocked"],
      ["a cancel from another window", cancelElsewhere, "AbortError", "cancelled"],
    ] as Array<[string, Stop, string | undefined, string]>)("%s that reaches the kernel just before the step's whole answer keeps what the chat showed of it", async (_name, stop, failure, state) => {
      const { the } = await setup();
      const bridge = (the.client as unknown as { bridge: KernelBridge }).bridge;
      const send = bridge.agentKernelRequest!;
      const replies: unknown[] = [];
      let answered = false;
      bridge.agentKernelRequest = async (payload) => {
        const p = payload as Record<string, any>;
        // the step has said all it had to, the stop is quicker than its report
        if (p.command === "Complete" && answered && !p.result?.reason) await stop(the);
        const reply = await send(payload);
        if (p.command === "Complete") replies.push(reply);
        return reply;
      };
      // a model that writes no task contract: its answer shows as it comes
      const factory: AdapterFactory = (options) => ({
        async *generate({ run }) {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          const work = (run.task as { phase?: string } | undefined)?.phase === "work";
          const text = work ? "Весь ответ целиком" : "Без договора";
          options.onDelta({ kind: "text", text });
          answered = work;
          yield { type: "outcome", outcome: answer(text) };
        },
      });
      const { output, final, error } = await greeting(the, factory);
      expect((error as Error | undefined)?.name).toBe(failure);
      expect(output).toContain("Весь ответ целиком");
      expect(replies.slice(-2)).toEqual([{ withdrawn: true }, { withdrawn: true }]);
      expect(final?.agentRun.state).toBe(state);
      expect(final?.content).toContain("Весь ответ целиком");
      expect(await keptByKernel(the, final)).toContain("Весь ответ целиком");
    });
  });

  it("a work item that fails ends the turn, and the run is taken back and shown as it stands", async () => {
    const bridge = await bridgeOver();
    const sent: string[] = [];
    const send = bridge.agentKernelRequest!;
    bridge.agentKernelRequest = (payload) => {
      const command = (payload as { command: string }).command;
      sent.push(command);
      if (command === "Complete") return Promise.reject(new Error("Kernel: lease_conflict"));
      return send(payload);
    };
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const { final, error } = await turn(client, "Сделай", () => answer("нет"));
    expect(error).toMatchObject({ code: "lease_conflict" });
    expect(sent.indexOf("Recover")).toBeGreaterThan(sent.indexOf("Complete"));
    expect(["queued", "running"]).toContain(final?.agentRun.state);
    // the failed turn no longer holds the chat
    expect(client.activeRun({ accountId: "acc-1" }, "chat-1")).toBeNull();
  });

  // A reload cuts the page's requests off just after its pagehide: the step it had running fails in
  // its hands, and what it would report then is no failure of the run.
  const phaseOf = (run: RunSnapshot) => (run.task as { phase?: string } | undefined)?.phase;
  it.each([["the task-definition step", "contract"], ["the answer's step", "work"]])(
    "a page that goes away in %s leaves its run to the page opened next, which asks that step again",
    async (_step, phase) => {
      const bridge = await bridgeOver();
      let leaving = false;
      const afterLeaving: string[] = [];
      const send = bridge.agentKernelRequest!;
      // what was on its way when the page left is cut off with it
      const leavingBridge: KernelBridge = {
        ...bridge,
        agentKernelRequest: (payload) => {
          if (leaving) afterLeaving.push((payload as { command: string }).command);
          return send(payload).then((reply) => (leaving ? Promise.reject(new TypeError("Failed to fetch")) : reply));
        },
      };
      const asked: string[] = [];
      const steps = (cut: boolean): AdapterFactory => (options) => ({
        async *generate(args) {
          asked.push(String(phaseOf(args.run)));
          if (cut && phaseOf(args.run) === phase) {
            leaving = true;
            throw new TypeError("Failed to fetch");
          }
          yield* scripted(() => answer("готово"))(options).generate(args);
        },
      });
      const request = (cut: boolean) => ({ model: "m1", provider: "api", messages: [{ role: "user", content: "Сделай" }], toolRegistry: registry(), adapterFactory: steps(cut), cwd: "/p" });
      const meta = { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a1", text: "Сделай" };
      const gone = new KernelRunClient(leavingBridge, { pollMs: 5, leaving: () => leaving });
      // the chat hears that its page went away, not that the run failed
      await expect(async () => {
        for await (const _ of gone.stream(request(true), new AbortController().signal, meta));
      }).rejects.toMatchObject({ code: "page_leaving" });
      expect(afterLeaving).toEqual([]);

      const next = new KernelRunClient(bridge, { pollMs: 5 });
      const [saved] = await next.savedProjections({ accountId: "acc-1" }, "chat-1");
      expect(saved).toMatchObject({ assistantId: "a1", takenOver: true });
      let final: Projection | undefined;
      let output = "";
      const resume = { runId: String(saved.agentRun.runId) };
      for await (const chunk of next.stream(request(false), new AbortController().signal, { ...meta, resume, onFinalProjection: (p) => (final = p) })) output += chunk;
      expect(final?.agentRun.state).toBe("completed");
      expect(output).toContain("готово");
      // the cut step once in each page, and nothing asked twice besides
      expect(asked.filter((p) => p === phase)).toHaveLength(2);
      expect(asked.at(-1)).toBe("review");
    },
  );

  // A reload may commit the next page before this one hears its pagehide: the browser cuts the page's
  // requests off first. What still leaves it reaches the kernel; only the answers are lost. The page
  // asks the core once more, and that question's fate, not a pause, tells the two cases apart.
  it.each([
    ["cut off before it hears that it goes away, tells the kernel nothing and leaves the run to the next page", true],
    ["whose model server went away while it stays, fails the step as it did", false],
  ])("a page whose model request fails without an answer, %s", async (_name, leaves) => {
    const bridge = await bridgeOver();
    const send = bridge.agentKernelRequest!;
    let cut = false;
    const afterCut: string[] = [];
    const cutBridge: KernelBridge = {
      ...bridge,
      agentKernelRequest: (payload) => {
        if (!cut) return send(payload);
        afterCut.push((payload as { command: string }).command);
        return send(payload).then(() => Promise.reject(new TypeError("Failed to fetch")));
      },
    };
    const cutting: AdapterFactory = (options) => ({
      async *generate(args) {
        if (phaseOf(args.run) === "work") {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          cut = leaves;
          throw new TypeError("Failed to fetch");
        }
        yield* scripted(() => answer("готово"))(options).generate(args);
      },
    });
    const page = new KernelRunClient(cutBridge, { pollMs: 5, leaving: () => false });
    const request = { model: "m1", provider: "api", messages: [{ role: "user", content: "Сделай" }], toolRegistry: registry(), adapterFactory: cutting, cwd: "/p" };
    const meta = { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a1", text: "Сделай" };
    let error: unknown;
    try {
      for await (const _ of page.stream(request, new AbortController().signal, meta));
    } catch (e) {
      error = e;
    }
    const next = new KernelRunClient(bridge, { pollMs: 5 });
    const [saved] = await next.savedProjections(meta.scope, "chat-1");
    if (leaves) {
      expect(error).toMatchObject({ code: "core_unreachable" });
      expect(afterCut.filter((c) => ["Fail", "Recover", "Cancel"].includes(c))).toEqual([]);
      expect(saved).toMatchObject({ assistantId: "a1", takenOver: true });
    } else {
      expect(error).not.toMatchObject({ code: "page_leaving" });
      expect(saved.agentRun.state).toBe("failed");
      expect(saved.takenOver).toBeUndefined();
    }
  });

  // The tab keeps its executor across a reload (the page's handover); the core keeps what its cut step
  // had shown (here a map in its place, as the core's words store answers).
  describe("a page reloaded while the answer streams", () => {
    const meta = { scope: { accountId: "acc-1" }, chatId: "chat-1", assistantId: "a1", text: "расскажи" };
    const request = (adapterFactory: AdapterFactory) => ({ model: "m1", provider: "api", messages: [{ role: "user", content: "расскажи" }], toolRegistry: registry(), adapterFactory, cwd: "/p" });

    // a chat model that writes no task contract: its task becomes one answer, streamed as it comes
    const plain = (run: RunSnapshot) => ((run.task as { phase?: string } | undefined)?.phase === "contract" ? answer("Конечно, расскажу.") : null);

    function keptByCore(bridge: KernelBridge) {
      const words = new Map<string, { workId: string; parts: unknown[] }>();
      const withWords = {
        ...bridge,
        modelStepWordsKeep: async (account: string, runId: string, workId: string, parts: unknown[]) => {
          if (parts.length) words.set(account + "/" + runId, { workId, parts });
          else words.delete(account + "/" + runId);
          return { kept: true };
        },
        modelStepWordsRead: async (account: string, runIds: string[]) =>
          Object.fromEntries(runIds.filter((id) => words.has(account + "/" + id)).map((id) => [id, words.get(account + "/" + id)])),
      };
      return { bridge: withWords as KernelBridge, words };
    }

    // a model step that writes `words`, tells the test so, and then writes on until the page stops it
    function writesOn(words: string[]) {
      let shown!: () => void;
      const wordsShown = new Promise<void>((r) => (shown = r));
      const writing: AdapterFactory = (options) => ({
        async *generate({ run, signal }) {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          if (plain(run)) return void (yield { type: "outcome", outcome: plain(run) });
          for (const word of words) options.onDelta({ kind: "text", text: word });
          shown();
          await new Promise((r) => signal.addEventListener("abort", r, { once: true }));
        },
      });
      return { writing, wordsShown };
    }

    // the first page streams three words, then goes away while its model still writes
    async function reloadMidAnswer(kernel: Kernel) {
      const { bridge, words } = keptByCore(await bridgeOver(kernel));
      let leaving = false;
      const send = bridge.agentKernelRequest!;
      const gone = new KernelRunClient({ ...bridge, agentKernelRequest: (payload) => (leaving ? Promise.reject(new TypeError("Failed to fetch")) : send(payload)) }, { pollMs: 5, leaving: () => leaving });
      const { writing, wordsShown } = writesOn(["s0 ", "s1 ", "s2 "]);
      const turn = (async () => {
        for await (const _ of gone.stream(request(writing), new AbortController().signal, meta));
      })().catch(() => undefined);
      await wordsShown;
      await until(() => JSON.stringify([...words.values()]).includes("s0 s1 s2 "));
      const handover = { executorId: gone.executorId };
      leaving = true;
      return { bridge, handover, turn, words };
    }

    it("is taken back at once by the page opened next, with the words the core kept, and its step asked again makes one answer", async () => {
      // another executor would have to wait a whole minute of silence
      const kernel = (await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: "60000" } })) as Kernel;
      kernels.push(kernel);
      const { bridge, handover, words } = await reloadMidAnswer(kernel);
      const next = new KernelRunClient(bridge, { pollMs: 5, executorId: handover.executorId });
      const [saved] = await next.savedProjections(meta.scope, "chat-1");
      expect(saved).toMatchObject({ assistantId: "a1", takenOver: true, keptWords: "s0 s1 s2 " });
      expect(saved.content).not.toContain("s0");

      // a plain model asked again writes its answer from the start; until it has said as much, the
      // words the core keeps are the ones shown before
      let heldBack!: () => void;
      const goOn = new Promise<void>((r) => (heldBack = r));
      const asked: RunSnapshot[] = [];
      const again: AdapterFactory = (options) => ({
        async *generate({ run }) {
          asked.push(run);
          if (plain(run)) return void (yield { type: "outcome", outcome: plain(run) });
          options.onDelta({ kind: "text", text: "s0 " });
          await goOn;
          for (const word of ["s1 ", "s2 ", "s3 ", "s4"]) options.onDelta({ kind: "text", text: word });
          yield { type: "outcome", outcome: answer("s0 s1 s2 s3 s4") };
        },
      });
      let final: Projection | undefined;
      const turn = (async () => {
        for await (const _ of next.stream(request(again), new AbortController().signal, { ...meta, resume: { runId: String(saved.agentRun.runId) }, onFinalProjection: (p) => (final = p) }));
      })();
      const cut = [...words.values()][0].workId;
      await until(() => [...words.values()].some((w) => w.workId !== cut));
      expect([...words.values()]).toEqual([expect.objectContaining({ parts: [{ type: "text", text: "s0 s1 s2 " }] })]);
      heldBack();
      await turn;
      // the step was asked once more, with no words of the cut answer in its request
      const work = asked.filter((run) => !plain(run));
      expect(work).toHaveLength(1);
      const messages = stepMessages(work[0], { production: true, supportsVision: false });
      expect(JSON.stringify(messages)).not.toContain("s0 s1 s2");
      // the answer is one reply
      expect(final?.agentRun.state).toBe("completed");
      expect(final?.content.match(/s0/g)).toHaveLength(1);
      expect(final?.content).toContain("s0 s1 s2 s3 s4");
      // the run holds the words now: the core keeps none
      await until(() => words.size === 0);
    });

    it("refuses the page the reload replaced however late its requests come, and the run goes on from the next page", async () => {
      const kernel = (await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: "60000" } })) as Kernel;
      kernels.push(kernel);
      const bridge = await bridgeOver(kernel);
      let shown!: () => void;
      const wordsShown = new Promise<void>((r) => (shown = r));
      let answerLate!: () => void;
      const late = new Promise<void>((r) => (answerLate = r));
      // the page before still streams, and its model answers only once the next page has the run
      const slow: AdapterFactory = (options) => ({
        async *generate({ run }) {
          await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
          if (plain(run)) return void (yield { type: "outcome", outcome: plain(run) });
          options.onDelta({ kind: "text", text: "слова старой страницы " });
          shown();
          await late;
          yield { type: "outcome", outcome: answer("слова старой страницы") };
        },
      });
      const before = new KernelRunClient(bridge, { pollMs: 5 });
      const turnBefore = (async () => {
        for await (const _ of before.stream(request(slow), new AbortController().signal, meta));
      })().then(() => null, (e: unknown) => e);
      await wordsShown;
      const next = new KernelRunClient(bridge, { pollMs: 5, executorId: before.executorId });
      const [saved] = await next.savedProjections(meta.scope, "chat-1");
      expect(saved).toMatchObject({ assistantId: "a1", takenOver: true });
      expect(saved.agentRun).toMatchObject({ state: "running" });
      answerLate();
      // the same executor, an older epoch: the kernel has no more of it
      expect(await turnBefore).toMatchObject({ code: "stale_epoch" });
      let final: Projection | undefined;
      const resume = { ...meta, resume: { runId: String(saved.agentRun.runId) }, onFinalProjection: (p: Projection) => (final = p) };
      for await (const _ of next.stream(request(scripted((run) => plain(run) ?? answer("слова новой страницы"))), new AbortController().signal, resume));
      expect(final?.agentRun.state).toBe("completed");
      expect(final?.content).toContain("слова новой страницы");
      expect(final?.content).not.toContain("слова старой страницы");
    });

    it("is released as its page goes away: a page of another tab takes it at once, however long the kernel waits out a quiet holder", async () => {
      const kernel = (await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: "60000" } })) as Kernel;
      kernels.push(kernel);
      const bridge = await bridgeOver(kernel);
      const send = bridge.agentKernelRequest!;
      let gone = false;
      let released: Promise<unknown> | null = null;
      // after its pagehide the page's own requests are cut off; the one it sends to leave still goes
      const page = new KernelRunClient(
        {
          ...bridge,
          agentKernelRequest: (payload) => (gone ? Promise.reject(new TypeError("Failed to fetch")) : send(payload)),
          agentKernelRequestLeaving: (payload) => (released = send(payload)),
        },
        { pollMs: 5 },
      );
      const { writing, wordsShown } = writesOn(["s0 "]);
      void (async () => {
        for await (const _ of page.stream(request(writing), new AbortController().signal, meta));
      })().catch(() => undefined);
      await wordsShown;
      const other = new KernelRunClient(bridge, { pollMs: 5 });
      expect((await other.savedProjections(meta.scope, "chat-1"))[0].takenOver).toBeUndefined();
      gone = true;
      page.releaseRuns();
      await released;
      expect((await other.savedProjections(meta.scope, "chat-1"))[0]).toMatchObject({ assistantId: "a1", takenOver: true });
    });

    it("is left to its executor by a page of another tab, which neither takes it nor shows its words", async () => {
      const kernel = (await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: "60000" } })) as Kernel;
      kernels.push(kernel);
      const { bridge } = await reloadMidAnswer(kernel);
      const other = new KernelRunClient(bridge, { pollMs: 5 });
      const [saved] = await other.savedProjections(meta.scope, "chat-1");
      expect(saved.takenOver).toBeUndefined();
      expect(saved.keptWords).toBeUndefined();
    });
  });

  it("sends an attempt's admission again when the bridge lost the first one", async () => {
    const bridge = await bridgeOver();
    const send = bridge.agentKernelRequest!;
    let begins = 0;
    bridge.agentKernelRequest = async (payload) => {
      if ((payload as { command: string }).command === "BeginAttempt" && ++begins === 1) throw new Error("bridge dropped the frame");
      return send(payload);
    };
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const { error, output } = await turn(client, "Ответь", () => answer("Готово"));
    expect(error).toBeUndefined();
    expect(output).toContain("Готово");
    expect(begins).toBeGreaterThanOrEqual(2);
  });

  it("asks again after a no and keeps a yes", async () => {
    const answers = [{ available: false, reason: "Kernel stopped reading its input; it is being restarted" }, { available: true, background: true }];
    let asked = 0;
    const client = new KernelRunClient({ agentKernelStatus: async () => answers[Math.min(asked++, 1)], agentKernelRequest: async () => ({}) });
    expect(await client.status("api")).toMatchObject({ available: false, reason: answers[0].reason });
    expect(await client.status("api")).toMatchObject({ available: true, background: true });
    expect(await client.status("api")).toMatchObject({ available: true });
    expect(asked).toBe(2);
  });

  it("reports no kernel outside the desktop application", async () => {
    const client = new KernelRunClient({});
    expect(await client.status("api")).toEqual({ engine: "legacy", available: false, reason: "Ядро доступно в приложении Desktop" });
    expect(await client.status("codex")).toMatchObject({ reason: "Внешний агент Codex" });
  });
});
