import { describe, expect, it } from "vitest";
import { gatewayOf, mapLevel, reasoningFields, type Gateway, type Level } from "./reasoningFields";
import { ModelClient, type TurnOptions } from "./modelClient";

describe("reasoning fields of a cloud request", () => {
  it.each<[string, Level, Gateway, Record<string, unknown>]>([
    // effort families
    ["gpt-5.2", "high", "native", { reasoning_effort: "high" }],
    ["openai/gpt-5.2", "off", "native", { reasoning_effort: "none" }],
    ["gpt-5", "off", "native", { reasoning_effort: "minimal" }],
    ["gemini-2.5-flash", "xhigh", "native", { reasoning_effort: "high" }],
    ["grok-4.6", "max", "native", { reasoning_effort: "xhigh" }],
    ["gpt-oss-120b", "medium", "litellm", { reasoning_effort: "medium" }],
    // their own dialects
    ["glm-5.3", "max", "native", { thinking: { type: "enabled" }, reasoning_effort: "max" }],
    ["glm-5.2", "off", "native", { thinking: { type: "disabled" } }],
    ["glm-4.7", "high", "native", { thinking: { type: "enabled" } }],
    ["kimi-k2.6", "off", "native", { thinking: { type: "disabled", keep: "all" } }],
    ["kimi-k2.6", "auto", "native", { thinking: { type: "enabled", keep: "all" } }],
    ["deepseek-v4-pro", "off", "native", { thinking: { type: "disabled" }, reasoning_effort: "none" }],
    ["deepseek-v4-pro", "medium", "native", { thinking: { type: "enabled" }, reasoning_effort: "high" }],
    ["qwen3-max", "high", "native", { enable_thinking: true }],
    ["qwen3.6-plus", "high", "native", { enable_thinking: true, preserve_thinking: true }],
    ["qwen3.7-max", "off", "native", { enable_thinking: false }],
    ["claude-sonnet-4-5", "high", "native", { thinking: { type: "enabled", budget_tokens: 4096 } }],
    ["claude-opus-4-7", "xhigh", "native", { thinking: { type: "adaptive" }, output_config: { effort: "xhigh" } }],
    ["claude-opus-4-7", "off", "native", { thinking: { type: "disabled" } }],
    // a gateway in front speaks its own form
    ["anthropic/claude-opus-4-7", "high", "openrouter", { reasoning: { effort: "high" } }],
    ["deepseek-v4-pro", "off", "openrouter", { reasoning: { effort: "none" } }],
    // nothing to send
    ["gpt-5.2", "auto", "native", {}],
    ["gpt-4o", "high", "native", {}],
    ["kimi-k2.7-code", "high", "native", {}],
    ["llama-3-3-70b-instruct", "high", "native", {}],
  ])("%s at %s behind %s", (model, level, gateway, fields) => {
    expect(reasoningFields({ model, level, gateway, outputCap: 8192 })).toEqual(fields);
  });

  it("reasons as little as the model allows in the control phases", () => {
    expect(reasoningFields({ model: "gpt-5.2", level: "high", gateway: "native", phase: "control" })).toEqual({ reasoning_effort: "none" });
    expect(reasoningFields({ model: "glm-5.3", level: "max", gateway: "native", phase: "plan_sync" })).toEqual({ thinking: { type: "enabled" }, reasoning_effort: "low" });
    expect(reasoningFields({ model: "gpt-5.2", level: "high", gateway: "native", phase: "work" })).toEqual({ reasoning_effort: "high" });
  });

  it("keeps GLM's earlier thinking when the request sends it back, except through Duvod", () => {
    const at = (gateway: Gateway) => reasoningFields({ model: "glm-5.2", level: "high", gateway, replaysReasoning: true });
    expect(at("native")).toEqual({ thinking: { type: "enabled", clear_thinking: false }, reasoning_effort: "high" });
    expect(at("duvod")).toEqual({ thinking: { type: "enabled" }, reasoning_effort: "high" });
  });

  it.each<[number | undefined, Level, number | "refused"]>([
    [8192, "low", 1024],
    [2000, "high", 1999],
    [1025, "medium", 1024],
    [1024, "low", "refused"],
    [undefined, "high", "refused"],
  ])("a thinking budget under an output cap of %s at %s is %s", (outputCap, level, expected) => {
    const fields = () => reasoningFields({ model: "claude-opus-4-5", level, gateway: "native", outputCap });
    if (expected === "refused") expect(fields).toThrow("Для рассуждения этой модели нужен лимит ответа больше 1024 токенов.");
    else expect((fields().thinking as { budget_tokens: number }).budget_tokens).toBe(expected);
  });

  it.each<[Level, Level[], Level]>([
    ["off", ["low", "high", "max"], "low"],
    ["off", ["off", "high"], "off"],
    ["minimal", ["off", "low", "high"], "low"],
    ["low", ["off", "high", "max"], "high"],
    ["medium", ["off", "low", "high"], "high"],
    ["medium", ["low", "max"], "low"],
    ["xhigh", ["off", "low", "high"], "high"],
    ["max", ["low", "medium", "high", "xhigh"], "xhigh"],
    ["high", ["off", "low", "medium"], "medium"],
    ["auto", ["low", "high"], "auto"],
  ])("%s on the levels %j is %s", (level, levels, mapped) => expect(mapLevel(level, levels)).toBe(mapped));

  it.each<[string, string | null, Gateway]>([
    ["api", "https://openrouter.ai/api/v1", "openrouter"],
    ["api", "https://eu.openrouter.ai/api/v1", "openrouter"],
    ["api", "https://notopenrouter.ai/api/v1", "native"],
    ["api", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini"],
    ["timeweb", "http://127.0.0.1:5000/0123456789abcdef/v1", "litellm"],
    ["duvod", null, "duvod"],
    ["api", "not an address", "native"],
  ])("%s at %s is reached through %s", (provider, address, gateway) => expect(gatewayOf(provider, address)).toBe(gateway));
});

describe("the request body carries them", () => {
  const done = 'data: {"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n';
  const responsesDone =
    'data: {"type":"response.created","response":{"id":"r1"}}\n\n' +
    'data: {"type":"response.output_text.delta","delta":"ok"}\n\n' +
    'data: {"type":"response.completed","response":{"id":"r1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}]}}\n\n';
  async function sent(o: Partial<TurnOptions>, answer = done): Promise<Record<string, unknown>> {
    let body: Record<string, unknown> = {};
    const client = new ModelClient("http://127.0.0.1:8100", (async (_url: string, init: RequestInit) => {
      body = JSON.parse(String(init.body));
      return new Response(answer, { status: 200, headers: { "content-type": "text/event-stream" } });
    }) as unknown as typeof fetch);
    for await (const _ of client.chatStream({ model: "m", messages: [{ role: "user", content: "hi" }], max_tokens: 4096, ...o } as TurnOptions, new AbortController().signal));
    return body;
  }

  it.each<[string, Partial<TurnOptions>, Record<string, unknown>, string[]]>([
    ["a cloud effort model", { model: "api:gpt-5.2", provider: "api", baseUrl: "https://api.example.test/v1", reasoningEffort: "high" }, { reasoning_effort: "high" }, []],
    [
      "a model behind OpenRouter",
      { model: "api:deepseek/deepseek-v4-pro", provider: "api", baseUrl: "https://openrouter.ai/api/v1", reasoningEffort: "low" },
      { reasoning: { effort: "low" } },
      ["thinking", "reasoning_effort"],
    ],
    [
      "a model that refused them before",
      { model: "api:gpt-5.2", provider: "api", baseUrl: "https://api.example.test/v1", reasoningEffort: "high", omitReasoning: true },
      {},
      ["reasoning_effort", "reasoning"],
    ],
    ["the local runtime", { model: "gpt-5.2", provider: "quorvanta", baseUrl: "http://127.0.0.1:8100", reasoningEffort: "high", think: true }, { think: true }, ["reasoning_effort"]],
  ])("for %s", async (_name, options, present, absent) => {
    const body = await sent(options);
    expect(body).toMatchObject(present);
    for (const key of absent) expect(body).not.toHaveProperty(key);
  });

  it("for a Responses model as its reasoning object", async () => {
    const body = await sent(
      { model: "api:gpt-6", provider: "api", baseUrl: "https://api.example.test/v1", transport: "responses", reasoningEffort: "off" },
      responsesDone,
    );
    expect(body).toMatchObject({ reasoning: { effort: "none" }, max_output_tokens: 4096 });
    expect(body).not.toHaveProperty("reasoning_effort");
  });
});
