// @vitest-environment node
// What a kernel step's request carries on the wire, against a real loopback server: the run headers
// only to the application's relay, the forced tool choice in each dialect's form, no redirect.
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import { createServer } from "node:http";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ModelClient, type ToolSpec, type TurnOptions } from "./modelClient";

interface IncomingMessage {
  url?: string;
  headers: Record<string, string | string[] | undefined>;
  on(event: string, listener: (chunk?: unknown) => void): void;
}
interface ServerResponse {
  writeHead(status: number, headers?: Record<string, string>): void;
  write(body: string): boolean;
  end(body?: string): void;
}
interface Server {
  listen(port: number, host: string, done: () => void): void;
  address(): { port: number };
  close(done: () => void): void;
}

interface Seen {
  path: string;
  headers: IncomingMessage["headers"];
  body: Record<string, unknown>;
}

let server: Server;
let origin = "";
let seen: Seen[] = [];
// what the next request is answered with, by path
let answer: (path: string, res: ServerResponse) => boolean = () => false;

const sse = (...packets: unknown[]) => packets.map((p) => `data: ${JSON.stringify(p)}\n\n`).join("") + "data: [DONE]\n\n";
const chunk = (delta: Record<string, unknown>, finish?: string) => ({ choices: [{ index: 0, delta, ...(finish ? { finish_reason: finish } : {}) }] });

function answerStream(path: string, res: ServerResponse) {
  if (path.endsWith("/api/chat")) {
    res.writeHead(200, { "content-type": "application/x-ndjson" });
    res.end(JSON.stringify({ model: "m", message: { role: "assistant", content: "ok" }, done: true, done_reason: "stop" }) + "\n");
  } else if (path.endsWith("/responses")) {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(sse(
      { type: "response.created", response: { id: "r1" } },
      { type: "response.output_text.delta", delta: "ok" },
      { type: "response.completed", response: { id: "r1", status: "completed", output: [] } },
    ));
  } else {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(sse(chunk({ content: "ok" }), chunk({}, "stop")));
  }
}

beforeAll(async () => {
  server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let raw = "";
    req.on("data", (d) => (raw += String(d)));
    req.on("end", () => {
      const path = req.url ?? "";
      seen.push({ path, headers: req.headers, body: raw ? JSON.parse(raw) : {} });
      if (!answer(path, res)) answerStream(path, res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));
beforeEach(() => {
  seen = [];
  answer = () => false;
});

const PLAN: ToolSpec = { name: "velquin_update_plan", description: "plan", parameters: { type: "object", properties: {} } };
const READ: ToolSpec = { name: "project_read_file", description: "read", parameters: { type: "object", properties: {} } };

async function step(o: Partial<TurnOptions>, tools: ToolSpec[] = [PLAN, READ]) {
  const client = new ModelClient(origin);
  const round = client.round({ model: "m", messages: [], ...o } as TurnOptions, [{ role: "user", content: "go" }], tools, new AbortController().signal);
  let next = await round.next();
  while (!next.done) next = await round.next();
  return next.value;
}

const RUN_HEADERS = { "X-Velquin-Run-Id": "run-1", "X-Velquin-Attempt-Id": "attempt:a", "X-Velquin-Budgeted": "1" };
const runHeadersOf = (s: Seen) =>
  Object.fromEntries(Object.entries(s.headers).filter(([name]) => name.startsWith("x-velquin-")));

// The engine's step adapter over the real model client, with callbacks that accept every attempt.
async function engineAdapter(o: { format?: "compatible" | "ollama" | "responses"; baseUrl: string; modelId: string; tools: Array<{ id: string; name: string; description: string; parameters: unknown }>; settings: Record<string, unknown>; headers: Record<string, string> }) {
  const { createStepAdapter, modelClientPort } = await import("../agent/agent");
  const { quietStepCallbacks } = await import("../agent/scriptedPortForTests");
  return createStepAdapter(
    {
      format: "compatible",
      ...o,
      firstResponseTimeoutMs: 5000,
      timeoutMs: 5000,
      retryBaseMs: 0,
      ...quietStepCallbacks(o.tools.map((t) => t.id)),
    },
    modelClientPort(new ModelClient(origin)),
  );
}

describe("a step's run headers", () => {
  it.each([
    ["the application's relay", "/0123456789abcdef/v1", "api", RUN_HEADERS, { "x-velquin-run-id": "run-1", "x-velquin-attempt-id": "attempt:a" }],
    ["the GigaChat proxy", "/GIGACHAT_API_PERS/v1", "gigachat", RUN_HEADERS, { "x-velquin-run-id": "run-1", "x-velquin-attempt-id": "attempt:a", "x-velquin-budgeted": "1" }],
    ["a scope path for another provider", "/GIGACHAT_API_PERS/v1", "api", RUN_HEADERS, {}],
    ["a provider on this computer", "/v1", "api", RUN_HEADERS, {}],
    ["a relay path of 15 digits", "/0123456789abcde/v1", "api", RUN_HEADERS, {}],
    ["upper-case digits", "/0123456789ABCDEF/v1", "api", RUN_HEADERS, {}],
    ["a run id the relay cannot take", "/0123456789abcdef/v1", "api", { ...RUN_HEADERS, "X-Velquin-Run-Id": "run 1/.." }, {}],
  ])("to %s", async (_, path, provider, headers, expected) => {
    await step({ provider, baseUrl: origin + path, extraHeaders: headers });
    expect(runHeadersOf(seen[0])).toEqual(expected);
  });

  it("never let a caller's header stand in for the key or the content type", async () => {
    await step({
      provider: "api",
      baseUrl: `${origin}/v1`,
      apiKey: "sk-own-key-1234",
      extraHeaders: { Authorization: "Bearer stolen", "content-type": "text/plain", "X-Trace": "t1" },
    });
    expect(seen[0].headers).toMatchObject({ authorization: "Bearer sk-own-key-1234", "content-type": "application/json", "x-trace": "t1" });
  });
});

describe("a forced tool choice", () => {
  const compatible = { type: "function", function: { name: "velquin_update_plan" } };
  it.each([
    ["a cloud provider, chat completions", { provider: "api", baseUrl: "/v1" }, [PLAN, READ], compatible],
    ["a cloud provider, Responses", { provider: "api", baseUrl: "/v1", transport: "responses" as const }, [PLAN, READ], { type: "function", name: "velquin_update_plan" }],
    ["LM Studio", { provider: "lmstudio", baseUrl: "" }, [PLAN, READ], compatible],
    ["the local runtime", { provider: "quorvanta", baseUrl: "" }, [PLAN, READ], undefined],
    ["Ollama, which has no such field", { provider: "ollama", baseUrl: "" }, [PLAN, READ], undefined],
    ["a model that refused it before", { provider: "api", baseUrl: "/v1", omitToolChoice: true }, [PLAN, READ], undefined],
    ["a tool that was not offered", { provider: "api", baseUrl: "/v1" }, [READ], undefined],
  ])("for %s", async (_, o, tools, expected) => {
    await step({ ...o, baseUrl: origin + o.baseUrl, toolChoice: "velquin_update_plan" }, tools);
    expect(seen[0].body.tool_choice).toEqual(expected);
  });

  it("a provider that refuses it teaches the client to leave it out", async () => {
    answer = (_, res) => {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: "tool_choice object is not supported by this model" } }));
      return true;
    };
    await expect(step({ provider: "api", baseUrl: `${origin}/v1`, toolChoice: "velquin_update_plan" })).rejects.toMatchObject({
      code: "provider_parameter_rejected",
      adjustment: { kind: "omit_tool_choice" },
    });
    // the same refusal to a request that forced nothing is no lesson about the choice
    await expect(step({ provider: "api", baseUrl: `${origin}/v1` })).rejects.toMatchObject({ code: "provider_error" });
  });

  it("a refusal of reasoning fields that were sent teaches the client to leave them out", async () => {
    answer = (_, res) => {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: "Unrecognized request argument: reasoning_effort" } }));
      return true;
    };
    await expect(step({ provider: "api", baseUrl: `${origin}/v1`, model: "api:gpt-5.2", reasoningEffort: "high" })).rejects.toMatchObject({
      adjustment: { kind: "omit_reasoning" },
    });
  });
});

describe("a step request", () => {
  it("follows no redirect and names the refusal", async () => {
    answer = (path, res) => {
      if (!path.startsWith("/moved/")) return false;
      res.writeHead(302, { location: `${origin}/elsewhere/v1/chat/completions` });
      res.end();
      return true;
    };
    await expect(step({ provider: "api", baseUrl: `${origin}/moved/v1`, apiKey: "sk-own-key-1234" })).rejects.toMatchObject({
      code: "provider_error",
      message: "Провайдер не принял запрос (HTTP 302).",
    });
    expect(seen.map((s) => s.path)).toEqual(["/moved/v1/chat/completions"]);
  });
});

describe("a step's stream", () => {
  const streamed = (body: string) => (_: string, res: ServerResponse) => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(body);
    return true;
  };

  it.each([
    ["an audio part", { audio: { data: "AAAA" } }, "Тип ответа провайдера не поддерживается."],
    ["a refusal", { refusal: "нет" }, "Тип ответа провайдера не поддерживается."],
    ["a role of its own", { role: "tool", content: "x" }, "Поддерживаются только текст и вызовы инструментов."],
    ["content that is not text", { content: [{ type: "text", text: "x" }] }, "Поддерживаются только текст и вызовы инструментов."],
    ["reasoning that is not text", { reasoning_content: { text: "x" } }, "Поддерживаются только текст и вызовы инструментов."],
  ])("with %s fails the step", async (_, delta, message) => {
    answer = streamed(sse(chunk({ content: "ok" }), chunk(delta), chunk({}, "stop")));
    await expect(step({ provider: "api", baseUrl: `${origin}/v1` })).rejects.toMatchObject({ code: "unsupported_output", message });
  });

  it("takes the nulls providers send for fields they do not use", async () => {
    answer = streamed(sse(chunk({ role: "assistant", content: "ok", refusal: null, reasoning_content: null, audio: null }), chunk({ role: "", content: "" }, "stop")));
    await expect(step({ provider: "api", baseUrl: `${origin}/v1` })).resolves.toMatchObject({ finishReason: "stop" });
  });

  it("ends past its byte limit even when every packet is small", async () => {
    answer = (_, res) => {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(sse(chunk({ content: "ok" })).replace("data: [DONE]\n\n", ""));
      const line = ": " + "x".repeat(65_534) + "\n";
      for (let sent = 0; sent <= 33_554_432; sent += line.length) res.write(line);
      res.end(sse(chunk({}, "stop")));
      return true;
    };
    await expect(step({ provider: "api", baseUrl: `${origin}/v1` })).rejects.toMatchObject({ code: "response_limit", message: "Превышен размер потока ответа шага модели." });
  }, 30_000);
});

describe("a kernel plan step through the engine", () => {
  it("reaches the relay with its run headers and the plan tool forced", async () => {
    const params = { type: "object", properties: {} };
    const tools = [
      { id: "velquin_update_plan", name: "velquin_update_plan", description: "plan", parameters: params },
      { id: "project_read_file", name: "project_read_file", description: "read", parameters: params },
    ];
    answer = (_, res) => {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.end(sse(chunk({ tool_calls: [{ index: 0, id: "c1", function: { name: "velquin_update_plan", arguments: '{"steps":[]}' } }] }), chunk({}, "tool_calls")));
      return true;
    };
    const adapter = await engineAdapter({
      baseUrl: `${origin}/0123456789abcdef/v1`,
      modelId: "api:m1",
      tools,
      settings: { provider: "api", production: true, contextSize: 32768, supportsTools: true },
      headers: { Authorization: "Bearer sk-run-key-1234" },
    });
    // the user has just answered a question in a run that keeps a plan
    const run = {
      id: "run-7",
      state: "running",
      request: { text: "сделай", messages: [{ role: "user", content: "сделай" }] },
      config: { allowedTools: tools.map((t) => t.id) },
      task: { status: "active", phase: "work", plan: [{ id: "p1", title: "Шаг", status: "in_progress" }] },
      turns: [{ index: 0, disposition: "actions", parts: [{ type: "toolCall", call: { id: "c0", toolId: "project_read_file", arguments: {} } }] }],
      evidence: [{ operationId: "run-7:1:0", toolId: "project_read_file", receipt: { status: "succeeded", data: "ok" } }],
      questions: [{ questionId: "q1", status: "answered", turnIndex: 0, answer: "да", arguments: { kind: "confirmation", question: "Дальше?" } }],
    };
    let outcome: unknown;
    for await (const item of adapter.generate({ run: run as never, signal: new AbortController().signal })) outcome = item.outcome;
    expect(outcome).toMatchObject({ disposition: "actions" });
    expect(seen[0].path).toBe("/0123456789abcdef/v1/chat/completions");
    expect(seen[0].body.tool_choice).toEqual({ type: "function", function: { name: "velquin_update_plan" } });
    expect(runHeadersOf(seen[0])).toEqual({ "x-velquin-run-id": "run-7", "x-velquin-attempt-id": expect.stringMatching(/^attempt:/) });
    // the relay stands in for the provider the key belongs to
    expect(seen[0].headers.authorization).toBe("Bearer sk-run-key-1234");
  });
});

describe("a kernel step's provider profile", () => {
  const params = { type: "object", properties: {} };
  const tools = [{ id: "project_read_file", name: "project_read_file", description: "read", parameters: params }];
  const adapterFor = (modelId: string, settings: Record<string, unknown>) =>
    engineAdapter({
      baseUrl: `${origin}/v1`,
      modelId,
      tools,
      settings: { provider: "api", production: true, contextSize: 32768, max_tokens: 1000, temperature: 0.7, supportsTools: true, ...settings },
      headers: {},
    });
  const run = (over: Record<string, unknown> = {}) => ({ id: "run-9", state: "running", request: { text: "привет" }, config: { allowedTools: ["project_read_file"] }, turns: [], evidence: [], ...over });
  async function generate(adapter: Awaited<ReturnType<typeof adapterFor>>, r = run()) {
    for await (const _ of adapter.generate({ run: r as never, signal: new AbortController().signal }));
  }

  it.each([
    ["a model with its own output field", "api:gpt-5.2", "/v1/chat/completions", { max_completion_tokens: 1000 }, ["max_tokens"]],
    ["a model that takes no temperature", "api:claude-sonnet-4", "/v1/chat/completions", { max_tokens: 1000 }, ["temperature"]],
    ["a model that speaks Responses", "api:gpt-5.3-codex", "/v1/responses", { max_output_tokens: 1000 }, ["max_tokens", "messages"]],
  ])("%s is asked in its own dialect", async (_, modelId, path, present, absent) => {
    await generate(await adapterFor(modelId, {}));
    expect(seen[0].path).toBe(path);
    expect(seen[0].body).toMatchObject(present);
    for (const key of absent) expect(seen[0].body).not.toHaveProperty(key);
  });

  it("refuses a media model before any request", async () => {
    await expect(adapterFor("api:gpt-image-1", {})).rejects.toMatchObject({ code: "non_chat_model" });
    expect(seen).toEqual([]);
  });

  it("refuses to go on under another gateway than the run's", async () => {
    const stored = { version: 1, provider: "api", gateway: "openrouter", modelId: "gpt-5.2", apiKind: "compatible", reasoningMode: "auto" };
    await expect(generate(await adapterFor("api:gpt-5.2", {}), run({ providerProfile: stored }))).rejects.toMatchObject({ code: "provider_profile_changed" });
    expect(seen).toEqual([]);
    // the same profile, its address left unset, goes on
    await generate(await adapterFor("api:gpt-5.2", {}), run({ providerProfile: { ...stored, gateway: "native" } }));
    expect(seen).toHaveLength(1);
  });
});


describe("an error event in a step's stream", () => {
  const errorOnce = (error: Record<string, unknown>) => {
    let sent = false;
    answer = (_path, res) => {
      if (sent) return false;
      sent = true;
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.end(sse({ error }));
      return true;
    };
  };
  const generate = async () => {
    const adapter = await engineAdapter({ baseUrl: `${origin}/v1`, modelId: "api:m1", tools: [], settings: { provider: "api", production: true, contextSize: 32768 }, headers: {} });
    let outcome: unknown;
    for await (const item of adapter.generate({ run: { id: "run-3", state: "running", request: { text: "привет" }, config: { allowedTools: [] }, turns: [], evidence: [] } as never, signal: new AbortController().signal })) outcome = item.outcome;
    return outcome;
  };

  it.each([
    ["an overloaded provider", { code: "overloaded_error", message: "busy" }],
    ["a gateway's status", { code: 502, message: "upstream" }],
    ["one that says nothing", {}],
  ])("is tried again when it is temporary: %s", async (_, error) => {
    errorOnce(error);
    expect(await generate()).toMatchObject({ kind: "turn", disposition: "answer" });
    expect(seen).toHaveLength(2);
  });

  it.each([
    ["a refused request", { code: "invalid_request_error", message: "bad field" }, "provider_stream_error", "Код: invalid_request_error. Причина: bad field."],
    ["a refused key", { code: "invalid_api_key", message: "no" }, "provider_error", "Провайдер сообщил об ошибке во время передачи ответа."],
    ["a spent balance", { code: 402, message: "pay" }, "provider_quota", "Код: 402."],
  ])("ends the step without a second request: %s", async (_, error, code, text) => {
    errorOnce(error);
    const failed = await generate().then(() => null, (e: unknown) => e as { code?: string; message?: string });
    expect(failed?.code).toBe(code);
    expect(failed?.message).toContain(text);
    expect(seen).toHaveLength(1);
  });
});

describe("an Ollama step whose tool call broke off", () => {
  const tools = [{ id: "project_read_file", name: "project_read_file", description: "read", parameters: { type: "object", properties: {} } }];
  const brokenOnce = (how: "stream" | "http") => {
    answer = (path, res) => {
      if (!path.endsWith("/api/chat") || seen.length > 1) return false;
      if (how === "http") {
        res.writeHead(500, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: "error parsing tool call: raw='{\"path\":'" }));
      } else {
        res.writeHead(200, { "content-type": "application/x-ndjson" });
        res.end(JSON.stringify({ model: "m", message: { role: "assistant", content: "Читаю файл." }, done: false }) + "\n" + JSON.stringify({ error: "error parsing tool call: raw='{\"path\":'" }) + "\n");
      }
      return true;
    };
  };
  const generate = async (settings: Record<string, unknown>) => {
    const adapter = await engineAdapter({ format: "ollama", baseUrl: origin, modelId: "ollama:m", tools, settings: { provider: "ollama", contextSize: 32768, supportsTools: true, ...settings }, headers: {} });
    const run = { id: "run-5", state: "running", request: { text: "прочитай", messages: [{ role: "user", content: "прочитай" }] }, config: { allowedTools: ["project_read_file"] }, turns: [], evidence: [] };
    let outcome: unknown;
    for await (const item of adapter.generate({ run: run as never, signal: new AbortController().signal })) outcome = item.outcome;
    return outcome;
  };

  it.each(["stream", "http"] as const)("in its %s is a step the kernel runs again, asked once", async (how) => {
    brokenOnce(how);
    const outcome = await generate({ production: true });
    expect(outcome).toMatchObject({ kind: "turn", disposition: "continue", reason: "tool_arguments_malformed", continuation: "restart_actions" });
    expect(seen).toHaveLength(1);
  });

  it("outside production work fails the step instead", async () => {
    brokenOnce("stream");
    await expect(generate({ production: false })).rejects.toMatchObject({ code: "provider_error" });
    expect(seen).toHaveLength(1);
  });
});
