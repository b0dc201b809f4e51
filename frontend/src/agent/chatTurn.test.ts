// The chat's side of a background run: the watcher gets the chat's tools, and the chat's key only
// for a run started with the same provider, model and address.
import { describe, expect, it } from "vitest";
import { chatTurn } from "./chatTurn";
import type { BackgroundHandlers, KernelRunClient } from "./kernelRunClient";

function watched(settings: Record<string, unknown>) {
  let handlers: BackgroundHandlers | null = null;
  const kernel = {
    observeBackground: (_scope: unknown, _chatId: string, h: BackgroundHandlers) => {
      handlers = h;
      return () => undefined;
    },
  } as unknown as KernelRunClient;
  const turn = chatTurn(
    {
      bridge: {},
      client: { prepareModelTurn: async () => ({ baseUrl: "" }), round: async function* () { return { finishReason: "stop", toolCalls: [] }; } },
      accountId: "acc-1",
      chatId: "chat-1",
      storageKey: "store",
      settings: { model: "api:gpt-x", provider: "api", baseUrl: "https://api.example.test/v1/", apiKey: "sk-chat-key-1234", ...settings },
      cwd: "/p",
      accessMode: "manual",
      tools: [],
      execute: async () => ({}),
    },
    () => kernel,
  );
  turn.observeBackground?.({ onProjection: () => undefined, onError: () => undefined });
  return handlers as unknown as BackgroundHandlers;
}

describe("a watched background run", () => {
  const binding = { model: "api:gpt-x", provider: "api", baseUrl: "https://api.example.test/v1" };
  it.each([
    ["the chat's own model", binding, "sk-chat-key-1234"],
    ["another model", { ...binding, model: "api:gpt-y" }, null],
    ["another provider", { ...binding, provider: "timeweb" }, null],
    ["another address", { ...binding, baseUrl: "https://elsewhere.example.test/v1" }, null],
  ])("started with %s gets the key: %s", (_, b, expected) => {
    expect(watched({}).apiKeyFor?.(b)).toBe(expected);
  });

  it("a chat without a key gives none", () => {
    expect(watched({ apiKey: null }).apiKeyFor?.(binding)).toBeNull();
  });
});

describe("plugin tools of a turn", () => {
  const groups = [
    { serverId: "velquin-plugins", tools: [{ name: "plugins_list" }] },
    { serverId: "github", tools: [{ name: "create_issue", connectionBinding: { generation: 1, configDigest: "d" } }] },
  ];

  async function offered(accountId: string | null) {
    const sent: string[][] = [];
    let kernelTools: string[] | null = null;
    const kernel = {
      stream: async function* (request: { toolRegistry: { list(): Array<{ mcpName: string }> } }) {
        kernelTools = request.toolRegistry.list().map((e) => e.mcpName);
        yield "";
      },
      status: async () => ({ engine: "velquin-kernel-v1", available: true }),
    } as unknown as KernelRunClient;
    const turn = chatTurn(
      {
        bridge: {},
        client: {
          prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 32768 }),
          round: async function* (_o, _m, tools) {
            sent.push((tools ?? []).map((t) => t.name));
            yield { type: "text", text: "ok" };
            return { finishReason: "stop", toolCalls: [], text: "ok" };
          },
        },
        accountId,
        chatId: "chat-1",
        storageKey: accountId ? "store" : null,
        settings: { model: "api:gpt-x", provider: "api" },
        cwd: null,
        accessMode: "manual",
        tools: groups,
        execute: async () => ({}),
      },
      () => kernel,
    );
    for await (const _ of turn.stream([{ role: "user", content: "hi" }], new AbortController().signal, { assistantId: "a", text: "hi" })) void _;
    return { sent, kernelTools };
  }

  it("the own loop offers the plugins loader instead of the plugin's schemas", async () => {
    const { sent } = await offered(null);
    expect(sent[0]).toContain("tools_load");
    expect(sent[0].some((n) => n.includes("create_issue"))).toBe(false);
  });

  it("a kernel turn gets the chat's tools as they are", async () => {
    const { kernelTools } = await offered("acc-1");
    expect(kernelTools).toEqual(["plugins_list", "create_issue"]);
  });
});
