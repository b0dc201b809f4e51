import { describe, expect, it } from "vitest";
import { KernelRunClient } from "./kernelRunClient";
import { stepAdapterFactory } from "./stepAdapter";
import { modelClientPort } from "./modelClientPort";
import { ModelClient } from "../model/modelClient";
import { ToolRegistry } from "./toolRegistry";
import { whenQuiet } from "./idleSlices";

const TEXT = "Как это работает?";

// A page's bridge that notes every call: the steps run ahead must make none.
function notingBridge() {
  const calls: string[] = [];
  const bridge = new Proxy({}, { get: (_t, name) => (typeof name === "string" && name !== "then" ? async () => void calls.push(name) : undefined) });
  return { bridge, calls };
}

function turnRequest(provider: string, baseUrl: string) {
  const registry = new ToolRegistry();
  registry.register("velquin-project", [{ name: "project_read_file", description: "Читает файл проекта", inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } }]);
  // the model client has no server: any request of its own fails the step
  const port = modelClientPort(new ModelClient("http://127.0.0.1:9", async () => { throw new TypeError("no network here"); }));
  return { model: "plain-chat-7b", provider, baseUrl, contextSize: 32_768, messages: [{ role: "user", content: TEXT }], toolRegistry: registry, adapterFactory: stepAdapterFactory(port) };
}

const META = { scope: { accountId: "a", workspaceId: "w" }, chatId: "c", assistantId: "warm", text: TEXT };
const soon = (fn: () => void) => void setTimeout(fn, 0);

describe("a new run's first steps run ahead", () => {
  it.each([
    ["a server of the compatible kind", "lmstudio", "http://127.0.0.1:1234/v1"],
    ["Ollama", "ollama", "http://127.0.0.1:11434"],
  ])("%s: the contract's prose is cut and the answer read, and nothing leaves the page", async (_name, provider, baseUrl) => {
    const { bridge, calls } = notingBridge();
    const client = new KernelRunClient(bridge as never);
    const outcomes = await client.warm(() => turnRequest(provider, baseUrl) as never, META, soon);
    expect(outcomes).toEqual([
      expect.objectContaining({ kind: "task_control_invalid", noJson: true }),
      expect.objectContaining({ kind: "turn", disposition: "answer", parts: [{ type: "text", text: "Коротко: да, можно." }] }),
    ]);
    expect(calls).toEqual([]);
  });

  it("runs once for a page", async () => {
    const client = new KernelRunClient(notingBridge().bridge as never);
    expect(await client.warm(() => turnRequest("lmstudio", "http://127.0.0.1:1234/v1") as never, META, soon)).not.toBeNull();
    expect(await client.warm(() => turnRequest("lmstudio", "http://127.0.0.1:1234/v1") as never, META, soon)).toBeNull();
  });
});

describe("whenQuiet", () => {
  const withScheduler = async (scheduler: unknown, body: () => Promise<void>) => {
    const host = globalThis as { scheduler?: unknown };
    const before = host.scheduler;
    host.scheduler = scheduler;
    try {
      await body();
    } finally {
      host.scheduler = before;
    }
  };

  it("posts a background task where the browser has them, else waits for the page's idle moment", async () => {
    const posted: unknown[] = [];
    const scheduler = { postTask: (run: () => void, options: unknown) => (posted.push(options), Promise.resolve().then(run)) };
    const idled: string[] = [];
    await withScheduler(scheduler, async () => whenQuiet(() => idled.push("ran"), () => idled.push("idle")));
    await new Promise((r) => setTimeout(r, 0));
    expect(posted).toEqual([{ priority: "background" }]);
    expect(idled).toEqual(["ran"]);
    await withScheduler(undefined, async () => whenQuiet(() => idled.push("ran"), (run) => (idled.push("idle"), run())));
    expect(idled).toEqual(["ran", "idle", "ran"]);
  });

  // the test runner fails the run on an unhandled rejection
  it("leaves no unhandled failure when the work throws", async () => {
    const scheduler = { postTask: (run: () => void) => Promise.resolve().then(run) };
    await withScheduler(scheduler, async () => whenQuiet(() => { throw new Error("warm-up broke"); }, () => undefined));
    await new Promise((r) => setTimeout(r, 10));
  });
});
