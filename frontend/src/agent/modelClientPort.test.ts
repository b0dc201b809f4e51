import { describe, expect, it } from "vitest";
import { modelClientPort, type RoundModelClient } from "./modelClientPort";

describe("model client port", () => {
  it("turns markup pieces and the round's calls into events", async () => {
    const seen: unknown[] = [];
    const client: RoundModelClient = {
      prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:9", contextSize: 8192, max_tokens: 1000 }),
      async *streamRound(options, _messages, tools) {
        seen.push([options.max_tokens, tools?.map((t) => t.name)]);
        yield "<think>";
        yield "hmm";
        yield "</think>";
        yield "Hello";
        yield '<velquin-usage>{"inputTokens":3,"outputTokens":2}</velquin-usage>';
        return { finishReason: "tool_calls", toolCalls: [{ id: "c1", name: "t", arguments: "{}" }] };
      },
    };
    const port = modelClientPort(client);
    expect(await port.prepareModelTurn({ model: "m" })).toEqual({ baseUrl: "http://127.0.0.1:9", contextSize: 8192, maxTokens: 1000 });
    const events = [];
    const tools = [{ type: "function" as const, function: { name: "t", description: "d", parameters: {} } }];
    for await (const e of port.streamStep({ settings: { model: "m" }, messages: [], tools, maxTokens: 500 }, new AbortController().signal)) events.push(e);
    expect(seen).toEqual([[500, ["t"]]]);
    expect(events).toEqual([
      { type: "reasoning", text: "hmm" },
      { type: "text", text: "Hello" },
      { type: "usage", inputTokens: 3, outputTokens: 2 },
      { type: "toolCall", index: 0, id: "c1", name: "t", arguments: "{}" },
      { type: "finish", reason: "tool_calls" },
    ]);
  });
});
