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
