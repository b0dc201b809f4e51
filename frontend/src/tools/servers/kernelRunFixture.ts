// Test support: a kernel turn of the chat's in-app tools against the real kernel service, with a
// scripted model that calls the given tools one per step and keeps what each call answered.
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../../agent-kernel/test/support/kernel.mjs";
import { KernelRunClient, type KernelBridge } from "../../agent/kernelRunClient";
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent } from "../../agent/modelPort";
import { stepAdapterFactory } from "../../agent/stepAdapter";
import { ToolRegistry } from "../../agent/toolRegistry";
import type { InAppServer } from "./inAppServers";

export type NativeFrame = { method: string; payload: any };

interface Kernel {
  send(payload: unknown): Promise<{ ok: boolean; result?: unknown; error?: { code: string } }>;
  shutdown(): Promise<unknown>;
  nativeHandler: ((frame: NativeFrame) => unknown) | null;
}

export const SCOPE = { accountId: "acc-1", workspaceId: "desktop" };
export const newFolder = (): string => tempFolder();

const kernels: Kernel[] = [];
export async function stopKernels(): Promise<void> {
  while (kernels.length) await kernels.pop()?.shutdown();
}

export async function kernelClient(nativeHandler: (frame: NativeFrame) => unknown): Promise<KernelRunClient> {
  const kernel: Kernel = await startKernel(tempFolder());
  kernel.nativeHandler = nativeHandler;
  kernels.push(kernel);
  const bridge: KernelBridge = {
    agentKernelStatus: async () => ({ available: true, engine: "velquin-kernel-v1", background: false }),
    agentKernelRequest: async (payload) => {
      const reply = await kernel.send(payload);
      if (reply.ok) return reply.result;
      throw new Error("Kernel: " + reply.error?.code);
    },
  };
  return new KernelRunClient(bridge, { pollMs: 5 });
}

// A task run's contract and review steps come without tools and are told apart by words of their
// rules; they name one answer requirement and find it met.
function controlAnswer(request: ModelStepRequest): string | null {
  if (request.tools.length) return null;
  const system = String(request.messages.find((m) => m.role === "system")?.content ?? "");
  if (system.includes("mode=execute")) {
    return JSON.stringify({ kind: "task_contract", mode: "execute", requirements: [{ id: "result", description: "answer", verification: "answer" }] });
  }
  if (!system.includes("question_answered")) return null;
  const block = /```json\n([\s\S]*)\n```/.exec(String(request.messages.at(-1)?.content ?? ""));
  const data = JSON.parse(block?.[1] ?? "{}") as { task?: { requirements?: Array<{ id: string }> } };
  const assessments = (data.task?.requirements ?? []).map((r) => ({ id: r.id, status: "fulfilled", evidence: [], note: "" }));
  return JSON.stringify({ kind: "task_review", decision: "completed", assessments, nextAction: "" });
}

function scriptedModel(calls: Array<[string, Record<string, unknown>]>, answers: string[]): AgentModelPort {
  return {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 131072, maxTokens: 0 }),
    streamStep: async function* (request): AsyncIterable<ModelStreamEvent> {
      const control = controlAnswer(request);
      if (control !== null) {
        yield { type: "text", text: control };
        yield { type: "finish", reason: "stop" };
        return;
      }
      const tools = request.messages.filter((m) => m.role === "tool");
      if (tools.length) answers[tools.length - 1] = String(tools.at(-1)?.content);
      const next = calls[tools.length];
      if (!next) {
        yield { type: "text", text: "Готово." };
        yield { type: "finish", reason: "stop" };
        return;
      }
      yield { type: "toolCall", index: 0, id: "call_" + tools.length, name: next[0], arguments: JSON.stringify(next[1]) };
      yield { type: "finish", reason: "tool_calls" };
    },
  };
}

/**
 * Runs one kernel turn over the given servers' tools; every call the kernel hands back goes to
 * the server's own handler. Answers the tool results in order, the run id and what reached the handlers.
 */
export async function kernelTurn(client: KernelRunClient, servers: InAppServer[], cwd: string, text: string, calls: Array<[string, Record<string, unknown>]>) {
  const registry = new ToolRegistry();
  for (const s of servers) registry.register(s.serverId, s.tools);
  const answers: string[] = [];
  const handled: string[] = [];
  let runId = "";
  let error: unknown;
  try {
    for await (const _ of client.stream(
      {
        model: "api:m1", provider: "api", baseUrl: "https://models.example/v1/", contextSize: 131072, messages: [{ role: "user", content: text }],
        toolRegistry: registry, adapterFactory: stepAdapterFactory(scriptedModel(calls, answers)), cwd,
      },
      new AbortController().signal,
      {
        scope: { accountId: SCOPE.accountId }, chatId: "chat-1", assistantId: "a1", text,
        callTool: (serverId: string, name: string, args: Record<string, unknown>, context: Record<string, unknown>) => {
          handled.push(name);
          const server = servers.find((s) => s.serverId === serverId);
          if (!server) throw new Error("no server " + serverId);
          return server.handle(name, args, context);
        },
        onFinalProjection: (p) => (runId = String(p.agentRun.runId)),
      },
    ));
  } catch (e) {
    error = e;
  }
  return { answers, runId, handled, error };
}
