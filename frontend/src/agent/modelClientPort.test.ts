import { describe, expect, it } from "vitest";
import { modelClientPort, type RoundModelClient } from "./modelClientPort";

describe("model client port", () => {
  it("turns a round's events, headers and calls into the engine's events", async () => {
    const seen: unknown[] = [];
    const client: RoundModelClient = {
      prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:9", contextSize: 8192, max_tokens: 1000 }),
      async *round(options, _messages, tools, _signal, hooks) {
        seen.push([options.max_tokens, options.contextSize, tools?.map((t) => t.name)]);
        hooks?.onResponse?.(new Headers({ "x-request-id": "req-1" }));
        yield { type: "reasoning", text: "hmm" };
        yield { type: "text", text: "<think>is text</think>" };
        yield { type: "usage", usage: { inputTokens: 3, outputTokens: 2 } };
        return { finishReason: "tool_calls", toolCalls: [{ id: "c1", name: "t", arguments: "{}" }] };
      },
    };
    const port = modelClientPort(client);
    expect(await port.prepareModelTurn({ model: "m" })).toEqual({ baseUrl: "http://127.0.0.1:9", contextSize: 8192, maxTokens: 1000 });
    const events = [];
    const tools = [{ type: "function" as const, function: { name: "t", description: "d", parameters: {} } }];
    for await (const e of port.streamStep({ settings: { model: "m" }, messages: [], tools, maxTokens: 500, numCtx: 4096 }, new AbortController().signal)) events.push(e);
    expect(seen).toEqual([[500, 4096, ["t"]]]);
    expect(events).toEqual([
      { type: "response", requestId: "req-1" },
      { type: "reasoning", text: "hmm" },
      { type: "text", text: "<think>is text</think>" },
      { type: "usage", inputTokens: 3, outputTokens: 2 },
      { type: "toolCall", index: 0, id: "c1", name: "t", arguments: "{}" },
      { type: "finish", reason: "tool_calls" },
    ]);
  });
});
