// What a cloud or local round puts on the wire beyond the messages: the provider's own fields,
// and the turns the client refuses before anything is sent.
import { describe, expect, it } from "vitest";
import { ModelClient, type ModelMessage, type TurnOptions } from "./modelClient";

const done = 'data: {"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n';

function clientSeeing(requests: Array<{ url: string; body: Record<string, unknown> }>) {
  return new ModelClient("http://127.0.0.1:8100", (async (url: string, init: RequestInit) => {
    requests.push({ url, body: init.body ? JSON.parse(String(init.body)) : {} });
    return new Response(done, { status: 200, headers: { "content-type": "text/event-stream" } });
  }) as unknown as typeof fetch);
}

async function sent(o: Partial<TurnOptions>): Promise<Record<string, unknown>> {
  const requests: Array<{ url: string; body: Record<string, unknown> }> = [];
  const client = clientSeeing(requests);
  for await (const _ of client.chatStream({ model: "m", messages: [{ role: "user", content: "hi" }], ...o } as TurnOptions, new AbortController().signal));
  return requests[0].body;
}

const history = (extra: Partial<ModelMessage>): ModelMessage[] => [
  { role: "user", content: "a" },
  { role: "assistant", content: "b", ...extra },
  { role: "user", content: "c" },
];
const API = { provider: "api", baseUrl: "https://api.example.test/v1" };
const DUVOD = { provider: "duvod", baseUrl: "https://api.duvod.example.test/v1" };

describe("a round's body", () => {
  it.each<[string, Partial<TurnOptions>, Record<string, unknown>, string[]]>([
    [
      "Duvod keeps earlier answers on their route and sends their reasoning as its own field",
      { ...DUVOD, model: "duvod:deepseek/deepseek-v4-pro", messages: history({ provider_route: "deepinfra", reasoning_content: "why" }) },
      { provider: { only: ["deepinfra"], allow_fallbacks: false }, messages: [{ role: "user", content: "a" }, { role: "assistant", content: "b", reasoning: "why" }, { role: "user", content: "c" }] },
      [],
    ],
    [
      "a model that reads its reasoning back gets it while it reasons",
      { ...API, model: "api:kimi-k2.6", reasoningEffort: "high", messages: history({ reasoning_content: "why" }) },
      { messages: [{ role: "user", content: "a" }, { role: "assistant", content: "b", reasoning_content: "why" }, { role: "user", content: "c" }] },
      ["provider"],
    ],
    [
      "but not with reasoning off",
      { ...API, model: "api:kimi-k2.6", reasoningEffort: "off", messages: history({ reasoning_content: "why" }) },
      { messages: [{ role: "user", content: "a" }, { role: "assistant", content: "b" }, { role: "user", content: "c" }] },
      [],
    ],
    [
      "nor behind OpenRouter",
      { provider: "api", baseUrl: "https://openrouter.ai/api/v1", model: "api:moonshot/kimi-k2.6", reasoningEffort: "high", messages: history({ reasoning_content: "why" }) },
      { messages: [{ role: "user", content: "a" }, { role: "assistant", content: "b" }, { role: "user", content: "c" }] },
      [],
    ],
    [
      "the Timeweb gateway is asked for usage",
      { provider: "timeweb", baseUrl: "http://127.0.0.1:4100/0123456789abcdef", modelSourceUrl: "https://gateway.timeweb.example.test/v1", model: "timeweb:qwen3-32b" },
      { stream_options: { include_usage: true } },
      [],
    ],
    ["other Timeweb addresses are not", { provider: "timeweb", baseUrl: "https://agent.timeweb.example.test/agents/a1/v1", modelSourceUrl: "https://agent.timeweb.example.test/agents/a1/v1", model: "timeweb:agent" }, {}, ["stream_options"]],
    ["a model that takes a temperature", { ...API, model: "api:qwen3-32b", temperature: 0.7 }, { temperature: 0.7 }, []],
    ["a family that refuses one", { ...API, model: "api:claude-sonnet-4-6", temperature: 0.7, reasoningEffort: "high" }, {}, ["temperature"]],
    ["a model that takes one only without reasoning, reasoning", { ...API, model: "api:gpt-5.2", temperature: 0.7, reasoningEffort: "high" }, {}, ["temperature"]],
    ["and not reasoning", { ...API, model: "api:gpt-5.2", temperature: 0.7, reasoningEffort: "off" }, { temperature: 0.7 }, []],
    ["its own output field, from the profile", { ...API, model: "api:gpt-4o", max_tokens: 900 }, { max_completion_tokens: 900 }, ["max_tokens"]],
    ["the local runtime asked for progress", { provider: "quorvanta", baseUrl: "http://127.0.0.1:8100", velquinProgress: true, temperature: 0.7 }, { velquin_progress: true, temperature: 0.7 }, []],
  ])("%s", async (_name, options, present, absent) => {
    const body = await sent(options);
    expect(body).toMatchObject(present);
    for (const key of absent) expect(body).not.toHaveProperty(key);
  });

  it("offers a Duvod model tools only when its catalogue lists them, others unless the caller says no", async () => {
    const tools = [{ name: "t", description: "", parameters: { type: "object" } }];
    const bodies = await Promise.all([
      sent({ ...DUVOD, model: "duvod:openai/gpt-5", tools, modelParameters: ["max_tokens", "tools"], executeTool: async () => "" }),
      sent({ ...DUVOD, model: "duvod:openai/gpt-5", tools, modelParameters: ["max_tokens"], executeTool: async () => "" }),
      sent({ ...DUVOD, model: "duvod:openai/gpt-5", tools, executeTool: async () => "" }),
      sent({ ...API, model: "api:gpt-4o", tools, executeTool: async () => "" }),
      sent({ ...API, model: "api:gpt-4o", tools, supportsTools: false, executeTool: async () => "" }),
    ]);
    expect(bodies.map((b) => "tools" in b)).toEqual([true, false, false, true, false]);
  });
});

describe("turns refused before anything is sent", () => {
  it.each<[string, Partial<TurnOptions>, string, string]>([
    ["an image generator", { ...API, model: "api:black-forest-labs/flux-1.1-pro" }, "non_chat_model", "Выберите текстовую модель: генераторы медиа не запускают агентный цикл."],
    ["a catalogue's embedding model", { ...API, model: "api:m", modelMode: "embedding" }, "non_chat_model", "Выберите текстовую модель: генераторы медиа не запускают агентный цикл."],
    ["a Duvod dashboard page for a base", { provider: "duvod", baseUrl: "https://duvod.example.test/dashboard", model: "duvod:openai/gpt-5" }, "invalid_provider_url", "Укажите адрес API Duvod, а не страницу кабинета. Ключ вводится отдельно."],
    [
      "Duvod answers that came from two routes",
      { ...DUVOD, model: "duvod:openai/gpt-5", messages: [{ role: "assistant", content: "x", provider_route: "a" }, { role: "assistant", content: "y", provider_route: "b" }, { role: "user", content: "z" }] },
      "provider_route_changed",
      "Маршрут модели Duvod изменился. Действия не повторены.",
    ],
  ])("%s", async (_name, options, code, message) => {
    const requests: Array<{ url: string; body: Record<string, unknown> }> = [];
    const client = clientSeeing(requests);
    const run = async () => {
      for await (const _ of client.chatStream({ messages: [{ role: "user", content: "hi" }], ...options } as TurnOptions, new AbortController().signal));
    };
    await expect(run()).rejects.toMatchObject({ code, message });
    expect(requests).toEqual([]);
  });
});

describe("the automatic window of another runtime", () => {
  it("is negotiated once and then remembered while that runtime stays the same", async () => {
    const loads: unknown[] = [];
    let current = "";
    const client = new ModelClient("http://127.0.0.1:8100", (async (url: string, init?: RequestInit) => {
      if (url.endsWith("/api/system")) return new Response(JSON.stringify({ current_model: current, context_size: current ? 16384 : 0 }));
      if (url.endsWith("/load")) {
        loads.push(JSON.parse(String(init?.body)));
        current = "big";
        return new Response(JSON.stringify({ context_size: 16384 }));
      }
      return new Response(done, { headers: { "content-type": "text/event-stream" } });
    }) as unknown as typeof fetch);
    const turn = { model: "big", provider: "quorvanta", baseUrl: "http://127.0.0.1:8200", contextMode: "auto" as const, contextSize: 32768, messages: [] };
    const first = await client.prepareModelTurn(turn);
    const second = await client.prepareModelTurn(turn);
    expect(loads).toEqual([{ gpu_layers: -1, context_size: 32768, context_mode: "auto" }]);
    expect([first.contextSize, second.contextSize, second.max_tokens]).toEqual([16384, 16384, 4096]);
  });
});

describe("an Ollama round whose tool call broke off", () => {
  const ok = JSON.stringify({ model: "q", message: { content: "done" }, done: true, done_reason: "stop" }) + "\n";
  async function run(failures: number) {
    const bodies: Array<Record<string, unknown>> = [];
    const client = new ModelClient("http://127.0.0.1:8100", (async (_url: string, init: RequestInit) => {
      bodies.push(JSON.parse(String(init.body)));
      return bodies.length <= failures ? new Response('{"error":"error parsing tool call: raw=\'{\\"a\\":\'"}', { status: 500 }) : new Response(ok);
    }) as unknown as typeof fetch);
    let text = "";
    const turn = { model: "ollama:q", provider: "ollama", baseUrl: "http://127.0.0.1:11434", temperature: 0.7, messages: [{ role: "user", content: "hi" }] } as TurnOptions;
    for await (const piece of client.chatStream(turn, new AbortController().signal)) text += piece;
    return { text, bodies };
  }
  it("is asked again twice, cooler and with a note", async () => {
    const { text, bodies } = await run(2);
    expect(text.startsWith("done")).toBe(true);
    expect(bodies.map((b) => [(b.options as { temperature: number }).temperature, (b.messages as unknown[]).length])).toEqual([[0.7, 1], [0.2, 2], [0.2, 2]]);
  });
  it("then gives up with the status and what went wrong", async () => {
    await expect(run(3)).rejects.toThrow(
      "Ollama: 500 модель несколько раз подряд сбилась при формировании вызова инструмента (ответ обрывался). Попробуйте ещё раз или разбейте задачу на шаги поменьше.",
    );
  });
});
