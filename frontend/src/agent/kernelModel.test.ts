// @vitest-environment node
// A kernel turn the whole way below the chat: the real kernel service, this engine as its executor,
// the step adapter over the real model client, and the local model stand-in over loopback.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../agent-kernel/test/support/kernel.mjs";
// @ts-expect-error plain script module
import { startLocalModels } from "../../scripts/standins.mjs";
import { ModelClient } from "../model/modelClient";
import { activityLines } from "../model/activityText";
import { KernelRunClient } from "./kernelRunClient";
import { modelClientPort } from "./modelClientPort";
import type { Projection } from "./runProjection";
import { stepAdapterFactory } from "./stepAdapter";
import { ToolRegistry } from "./toolRegistry";

let kernel: { send(p: unknown): Promise<{ ok: boolean; result?: unknown; error?: { code: string } }>; shutdown(): Promise<unknown> };
let models: { base: string; stop: () => void };

beforeAll(async () => {
  kernel = await startKernel(tempFolder());
  models = await startLocalModels();
});
afterAll(async () => {
  await kernel?.shutdown();
  models?.stop();
});

describe("kernel turn against the model stand-in", { timeout: 30_000 }, () => {
  it("the model's command runs once through the chat's tools and the answer carries its result", async () => {
    const client = new KernelRunClient(
      {
        agentKernelStatus: async () => ({ available: true }),
        agentKernelRequest: async (payload) => {
          const reply = await kernel.send(payload);
          if (reply.ok) return reply.result;
          throw new Error("Kernel: " + reply.error?.code);
        },
      },
      { pollMs: 5 },
    );
    const registry = new ToolRegistry();
    registry.register("velquin-project", [
      { name: "project_run_command", inputSchema: { type: "object", properties: { command: { type: "string" }, timeout_seconds: { type: "integer" } }, required: ["command"] } },
    ]);
    const ran: unknown[] = [];
    let final: Projection | undefined;
    let output = "";
    const port = modelClientPort(new ModelClient(models.base));
    for await (const chunk of client.stream(
      { model: "lmstudio:chat-local-7b", provider: "lmstudio", baseUrl: models.base, contextSize: 16384, messages: [{ role: "user", content: "run: echo hi" }], toolRegistry: registry, adapterFactory: stepAdapterFactory(port), cwd: "/p" },
      new AbortController().signal,
      {
        scope: { accountId: "acc-1" },
        chatId: "chat-1",
        assistantId: "a1",
        text: "run: echo hi",
        callTool: async (_server, name, args) => {
          ran.push([name, args]);
          return { content: [{ type: "text", text: "hi" }] };
        },
        onFinalProjection: (p) => (final = p),
      },
    )) {
      output += chunk;
    }
    expect(ran).toEqual([["project_run_command", { command: "echo hi", timeout_seconds: 30 }]]);
    expect(output).toContain("Результат команды: hi");
    expect(final?.agentRun.state).toBe("completed");
    expect(activityLines(final?.content ?? "").filter((l) => l.kind === "tool")).toMatchObject([{ status: "completed", command: "project_run_command" }]);
  });
});
