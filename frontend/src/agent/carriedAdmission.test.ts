// @vitest-environment node
// A carried model step's admission against the real kernel service and the local model stand-in:
// the step's request carries its BeginAttempt to the core, which asks the kernel first and the model
// only once the kernel admitted the attempt. The core's part is played here as the core plays it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../agent-kernel/test/support/kernel.mjs";
// @ts-expect-error plain script module
import { startLocalModels } from "../../scripts/standins.mjs";
import { ModelClient } from "../model/modelClient";
import { KernelRunClient } from "./kernelRunClient";
import { modelClientPort } from "./modelClientPort";
import type { Projection } from "./runProjection";
import { stepAdapterFactory } from "./stepAdapter";
import { ToolRegistry } from "./toolRegistry";

type Payload = Record<string, any>;
let kernel: { send(p: unknown): Promise<{ ok: boolean; result?: any; error?: { code: string } }>; shutdown(): Promise<unknown> };
let models: { base: string; stop: () => void };

beforeAll(async () => {
  // one attempt at a time: a second run's attempt waits in the kernel's queue
  kernel = await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_ATTEMPT_SLOTS: "1" } });
  models = await startLocalModels();
});
afterAll(async () => {
  await kernel?.shutdown();
  models?.stop();
});

async function toKernel(payload: unknown) {
  const reply = await kernel.send(payload);
  if (reply.ok) return reply.result;
  throw new Error("Kernel: " + reply.error?.code);
}

const admits = (reply: any) => reply?.queued !== true && reply?.accepted !== false;

interface CoreHooks {
  /** Before the model is asked for a step of this run. */
  beforeModel?: (runId: string) => Promise<void>;
  /** The kernel answered a carried BeginAttempt. */
  admission?: (runId: string, reply: any) => void;
  /** The open's answer, which the page may never get. */
  opened?: (answer: Payload) => Payload;
}

// The core: kernel commands, and model requests held by step so that the same step asked again with
// `attach` reads the answer it holds.
function core(hooks: CoreHooks = {}) {
  const sent: Array<{ command: string; via: "request" | "open"; payload: Payload }> = [];
  const held = new Map<string, { status: number; headers: Record<string, string>; data: string }>();
  const byStep = new Map<string, string>();
  const bridge = {
    agentKernelStatus: async () => ({ available: true, engine: "velquin-kernel-v1" }),
    agentKernelRequest: async (payload: unknown) => {
      sent.push({ command: (payload as Payload).command, via: "request", payload: payload as Payload });
      return toKernel(payload);
    },
    async modelStepOpen(step: Payload, url: string, headers: Array<[string, string]>, body: string, admit?: Payload) {
      let admission: unknown;
      if (admit !== undefined) {
        sent.push({ command: admit.command, via: "open", payload: admit });
        admission = await toKernel(admit);
        hooks.admission?.(step.runId, admission);
        if (!admits(admission)) return { admission };
      }
      const place = JSON.stringify([step.runId, step.step, url]);
      const carried = admit !== undefined ? { admission } : {};
      if (step.attach && byStep.has(place)) return { ...carried, streamId: byStep.get(place), attached: true };
      await hooks.beforeModel?.(step.runId);
      const res = await fetch(url, { method: "POST", headers, body });
      const text = await res.text();
      const streamId = "s" + (held.size + 1);
      held.set(streamId, { status: res.status, headers: { "content-type": res.headers.get("content-type") ?? "" }, data: btoa(String.fromCodePoint(...new TextEncoder().encode(text))) });
      byStep.set(place, streamId);
      const answer = { ...carried, streamId, attached: false };
      return hooks.opened ? hooks.opened(answer) : answer;
    },
    modelStepRead: async (streamId: string) => {
      const h = held.get(streamId)!;
      return { status: h.status, headers: h.headers, data: h.data, next: atob(h.data).length, done: true };
    },
    modelStepCancel: async () => ({}),
  };
  return { bridge, sent };
}

async function modelRequests(): Promise<number> {
  return ((await (await fetch(models.base + "/__control/requests")).json()) as unknown[]).length;
}

async function turn(client: KernelRunClient, chatId: string, text: string) {
  let final: Projection | undefined;
  let output = "";
  for await (const chunk of client.stream(
    { model: "lmstudio:chat-local-7b", provider: "lmstudio", baseUrl: models.base, contextSize: 16384, messages: [{ role: "user", content: text }], toolRegistry: new ToolRegistry(), adapterFactory: stepAdapterFactory(modelClientPort(new ModelClient(models.base))), cwd: "/p" },
    new AbortController().signal,
    { scope: { accountId: "acc-1" }, chatId, assistantId: "a-" + chatId, text, callTool: async () => ({ content: [] }), onFinalProjection: (p) => (final = p) },
  )) {
    output += chunk;
  }
  return { output, final };
}

type Sent = ReturnType<typeof core>["sent"];
// Each step's BeginAttempts in turn, by the way they went.
function beginsByStep(sent: Sent): Payload[][] {
  const steps = new Map<string, Payload[]>();
  for (const s of sent.filter((x) => x.command === "BeginAttempt")) steps.set(s.payload.workId, [...(steps.get(s.payload.workId) ?? []), { via: s.via, ...s.payload }]);
  return [...steps.values()];
}

const attemptsOf = async (runId: string) => (await toKernel({ command: "Attempts", scope: { accountId: "acc-1", workspaceId: "desktop" }, runId, offset: 0, limit: 128 })).items as Payload[];

describe("a model step's admission carried with its request", { timeout: 30_000 }, () => {
  it("goes with the request, as the executor's BeginAttempt with the step's opening report; the model is asked once per admitted attempt", async () => {
    const { bridge, sent } = core();
    const before = await modelRequests();
    const { output, final } = await turn(new KernelRunClient(bridge, { pollMs: 5 }), "chat-plain", "привет");
    expect(output).toContain("Привет! Это ответ модели на: привет");
    expect(final?.agentRun.state).toBe("completed");
    const steps = beginsByStep(sent);
    expect(steps.map((begins) => begins.map((b) => b.via))).toEqual(steps.map(() => ["open"]));
    expect(steps.every(([b]) => b.report?.status === "started")).toBe(true);
    const executors = new Set(sent.filter((s) => s.payload.executorId !== undefined).map((s) => s.payload.executorId));
    expect(executors.size).toBe(1);
    const attempts = await attemptsOf(final!.agentRun.runId as string);
    expect(attempts.map((a) => a.status)).toEqual(steps.map(() => "succeeded"));
    expect(await modelRequests()).toBe(before + attempts.length);
  });

  it("waits in the kernel's queue with no model request, asking again, and asks the model once admitted", async () => {
    let letFirstGo!: () => void;
    const firstHeld = new Promise<void>((resolve) => (letFirstGo = resolve));
    let firstAsking!: () => void;
    const firstAsks = new Promise<void>((resolve) => (firstAsking = resolve));
    let queuedTwice!: () => void;
    const secondQueued = new Promise<void>((resolve) => (queuedTwice = resolve));
    let firstRun = "";
    const queued = new Map<string, number>();
    const { bridge, sent } = core({
      beforeModel: async (runId) => {
        if (firstRun && runId !== firstRun) return;
        firstRun = runId;
        firstAsking();
        await firstHeld;
      },
      admission: (runId, reply) => {
        if (reply?.queued !== true) return;
        queued.set(runId, (queued.get(runId) ?? 0) + 1);
        if (queued.get(runId) === 2) queuedTwice();
      },
    });
    const client = new KernelRunClient(bridge, { pollMs: 5 });
    const before = await modelRequests();
    const first = turn(client, "chat-first", "первый");
    await firstAsks;
    const second = turn(client, "chat-second", "второй");
    await secondQueued;
    // the first run's attempt holds the only slot: the second has asked twice and the model once
    expect(await modelRequests()).toBe(before);
    letFirstGo();
    const [a, b] = await Promise.all([first, second]);
    expect([a.final?.agentRun.state, b.final?.agentRun.state]).toEqual(["completed", "completed"]);
    expect(b.output).toContain("Это ответ модели на: второй");
    const attempts = [...(await attemptsOf(a.final!.agentRun.runId as string)), ...(await attemptsOf(b.final!.agentRun.runId as string))];
    expect(await modelRequests()).toBe(before + attempts.length);
    const firstOfSecond = beginsByStep(sent).find((begins) => begins.length > 1)!;
    expect(firstOfSecond.length).toBeGreaterThanOrEqual(3);
    expect(firstOfSecond.every((b) => b.via === "open")).toBe(true);
    // the opening report rides with the first ask only, and the attempt is the same one throughout
    expect(firstOfSecond.map((b) => b.report !== undefined)).toEqual(firstOfSecond.map((_, i) => i === 0));
    expect(new Set(firstOfSecond.map((b) => b.attemptId)).size).toBe(1);
  });

  it("an open whose answer was lost asks BeginAttempt once more the plain way and reads the request it had opened", async () => {
    let lost = false;
    const { bridge, sent } = core({
      opened: (answer) => {
        if (lost) return answer;
        lost = true;
        throw new TypeError("Failed to fetch");
      },
    });
    const before = await modelRequests();
    const { output, final } = await turn(new KernelRunClient(bridge, { pollMs: 5 }), "chat-lost", "снова");
    expect(output).toContain("Это ответ модели на: снова");
    expect(final?.agentRun.state).toBe("completed");
    const [first, ...later] = beginsByStep(sent);
    expect(first.map((b) => [b.via, b.attemptId])).toEqual([["open", first[0].attemptId], ["request", first[0].attemptId]]);
    expect(later.map((begins) => begins.map((b) => b.via))).toEqual(later.map(() => ["open"]));
    expect(await modelRequests()).toBe(before + (await attemptsOf(final!.agentRun.runId as string)).length);
  });
});
