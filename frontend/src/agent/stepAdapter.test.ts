import { describe, expect, it } from "vitest";
import type { StepAdapterOptions } from "./kernelRunClient";
import type { AgentModelPort, ModelStepRequest, ModelStreamEvent } from "./modelPort";
import type { RunSnapshot } from "./runProjection";
import { createStepAdapter } from "./stepAdapter";
import { ADDRESS_RULE, stepMessages } from "./stepMessages";

type Script = Array<ModelStreamEvent | Error | "hang">;

function port(attempts: Script[]) {
  const requests: ModelStepRequest[] = [];
  const p: AgentModelPort = {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 8192, maxTokens: 0 }),
    async *streamStep(request, signal) {
      requests.push(request);
      const script = attempts[requests.length - 1] ?? [];
      for (const item of script) {
        if (item === "hang") {
          await new Promise((_, reject) => signal.addEventListener("abort", () => reject(Object.assign(new Error("aborted"), { name: "AbortError" }))));
        } else if (item instanceof Error) throw item;
        else yield item;
      }
    },
  };
  return { port: p, requests };
}

const readTool = { id: "project_read_file", name: "project_read_file", description: "read", parameters: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } };

const REPORT_KEYS = ["durationMs", "errorClass", "errorCode", "providerGenerationId", "providerRequestId", "status", "usage", "version"];

function options(extra: Partial<StepAdapterOptions> = {}) {
  const log: unknown[] = [];
  const o: StepAdapterOptions = {
    format: "compatible",
    baseUrl: "http://127.0.0.1:1",
    modelId: "api:m1",
    tools: [readTool],
    settings: { provider: "api", production: true, contextSize: 32768, supportsTools: true },
    headers: { Authorization: "Bearer sk-test" },
    firstResponseTimeoutMs: 1000,
    timeoutMs: 1000,
    retryBaseMs: 1,
    onDelta: (d) => log.push(["delta", d.kind, d.text]),
    onToolPreparation: () => log.push(["tools"]),
    onUsage: () => log.push(["usage"]),
    onAttemptStart: async (a) => {
      log.push(["begin", a.attemptId.startsWith("attempt:")]);
      return { accepted: true };
    },
    onAttemptReport: async (a) => {
      // the core refuses a report without exactly these keys
      expect(Object.keys(a.report as object).sort()).toEqual(REPORT_KEYS);
      log.push(["report", (a.report as { status: string }).status]);
      return {};
    },
    onRetry: () => log.push(["retry"]),
    onDiagnostics: () => undefined,
    selectToolIds: () => ["project_read_file"],
    ...extra,
  };
  return { o, log };
}

function run(extra: Partial<RunSnapshot> = {}): RunSnapshot {
  return {
    id: "run1",
    state: "running",
    request: { text: "прочитай a.txt", messages: [{ role: "system", content: "sys" }, { role: "user", content: "прочитай a.txt" }] },
    config: { allowedTools: ["project_read_file"] },
    turns: [],
    evidence: [],
    ...extra,
  } as RunSnapshot;
}

async function step(adapterOptions: StepAdapterOptions, p: AgentModelPort, r = run()) {
  const out: unknown[] = [];
  for await (const item of createStepAdapter(adapterOptions, p).generate({ run: r, signal: new AbortController().signal })) out.push(item);
  return out;
}

async function failure(promise: Promise<unknown>) {
  try {
    await promise;
  } catch (error) {
    return { code: (error as { code?: string }).code, message: (error as Error).message };
  }
  return null;
}

const text = (t: string): ModelStreamEvent => ({ type: "text", text: t });
const finish = (reason = "stop"): ModelStreamEvent => ({ type: "finish", reason });
const call = (index: number, args = '{"path":"a.txt"}'): ModelStreamEvent => ({ type: "toolCall", index, id: "c" + index, name: "project_read_file", arguments: args });

describe("step messages from the journal", () => {
  const journal = run({
    turns: [
      { index: 0, disposition: "actions", parts: [{ type: "text", text: "Читаю." }, { type: "toolCall", call: { id: "c0", toolId: "project_read_file", arguments: { path: "a.txt" } } }] },
      { index: 1, disposition: "continue", parts: [] },
    ],
    evidence: [{ operationId: "run1:1:0", toolId: "project_read_file", receipt: { status: "failed", error: { code: "not_found", message: "File not found" } } }],
    steering: { items: [{ id: "s1", text: "и b.txt тоже", revision: 1, turnIndex: 1 }], revision: 1, appliedRevision: 1 },
  });

  it.each([
    ["an error's own text", { status: "failed", error: { code: "x", message: "страница не ответила" } }, "ERROR: страница не ответила"],
    ["a failed result's data, marked already", { status: "failed", data: "ERROR:\nстраница не ответила" }, "ERROR: страница не ответила"],
    ["an error text that carries the mark", { status: "failed", error: { code: "x", message: "ERROR: страница не ответила" } }, "ERROR: страница не ответила"],
  ])("marks %s as an error once", (_name, receipt, want) => {
    const failed = run({ ...journal, evidence: [{ operationId: "run1:1:0", toolId: "project_read_file", receipt }] });
    const tool = stepMessages(failed, { production: true, supportsVision: false }).find((m) => m.role === "tool");
    expect(String(tool?.content).split("\n")[0]).toBe(want);
  });

  it.each([
    ["sent back with a next step and what is missing", { decision: "continue", nextAction: "Добавь итог" }, [{ id: "result", status: "pending", note: "Нет итога" }], "Проверка вернула предложенный ответ на доработку. Следующий шаг: Добавь итог\nНе хватает:\n- result: Нет итога"],
    ["sent back with nothing said", { decision: "continue", nextAction: "" }, [{ id: "result", status: "pending", note: "" }], null],
    ["accepted", { decision: "completed", nextAction: "" }, [{ id: "result", status: "fulfilled", note: "Готово" }], null],
  ])("tells the work step after a review %s what the review found", (_name, lastReview, requirementStates, note) => {
    const reviewed = run({ task: { status: "active", phase: "work", contractRevision: 1, lastReview, requirementStates } });
    const closing = stepMessages(reviewed, { production: true, supportsVision: false }).at(-1)?.content as string;
    if (note) expect(closing).toContain(note);
    else expect(closing).not.toContain("Проверка вернула");
  });

  it("replays turns, receipts and steering in turn order", () => {
    const messages = stepMessages(journal, { production: true, supportsVision: false });
    expect(messages.map((m) => m.role)).toEqual(["system", "user", "assistant", "tool", "user", "system"]);
    expect(messages[2].tool_calls).toEqual([{ id: "c0", type: "function", function: { name: "project_read_file", arguments: '{"path":"a.txt"}' } }]);
    expect(messages[3]).toMatchObject({ tool_call_id: "c0", content: expect.stringMatching(/^ERROR: File not found\nТип ошибки: не найдено/) });
    expect(messages[4].content).toBe("и b.txt тоже");
    expect(messages[5].content).toBe(ADDRESS_RULE);
  });

  it.each([
    ["a call without a receipt", run({ turns: [{ index: 0, disposition: "actions", parts: [{ type: "toolCall", call: { id: "c0", toolId: "x", arguments: {} } }] }] }), "incomplete_history"],
    ["an unknown request field", run({ request: { text: "x", messages: [], secretPlan: 1 } }), "unsupported_input"],
    ["a key in the binding", run({ request: { text: "x", messages: [], binding: { model: "m", max_tokens: 10, apiKey: "sk" } } }), "unsupported_input"],
    ["a token nested in the binding", run({ request: { text: "x", messages: [], binding: { modelParameters: [{ Access_Token: "t" }] } } }), "unsupported_input"],
    ["a tool message in the initial history", run({ request: { messages: [{ role: "tool", content: "x" }] } }), "unsupported_input"],
    ["an image without vision", run({ request: { messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: "data:image/png;base64,AA" } }] }] } }), "vision_unavailable"],
  ])("refuses %s", (_, r, code) => {
    expect(() => stepMessages(r, { production: true, supportsVision: false })).toThrow(expect.objectContaining({ code }));
  });
});

it.each([
  ["an output limit in the binding", { text: "x", messages: [], binding: { model: "m", max_tokens: 10, contextSize: 0 } }],
  ["the source paths a run starts with", { text: "x", messages: [], sourcePaths: [{ id: "notes.txt", path: "/home/u/notes.txt" }] }],
])("%s is taken", (_, request) => {
  expect(() => stepMessages(run({ request }), { production: true, supportsVision: false })).not.toThrow();
});

describe("kernel step adapter", () => {
  it("an answer streams its text and completes as one outcome; the key reaches the model client", async () => {
    const { port: p, requests } = port([[text("Готово"), { type: "usage", inputTokens: 5, outputTokens: 1 }, finish()]]);
    const { o, log } = options();
    const out = await step(o, p);
    expect(out).toEqual([{ type: "outcome", outcome: { kind: "turn", disposition: "answer", parts: [{ type: "text", text: "Готово" }] } }]);
    expect(log).toEqual([["begin", true], ["delta", "text", "Готово"], ["usage"], ["report", "succeeded"]]);
    expect(requests[0].settings).toMatchObject({ model: "m1", apiKey: "sk-test", baseUrl: "http://127.0.0.1:1" });
    expect(requests[0].tools.map((t) => t.function.name)).toEqual(["project_read_file"]);
  });

  it("logs each new stream shape once when asked, with the kinds of fields and never their values", async () => {
    const { port: p } = port([[text("секрет"), text("ещё"), call(0), finish("tool_calls")]]);
    const shapes: string[] = [];
    for await (const _ of createStepAdapter(options().o, p, { logShape: (s) => shapes.push(s) }).generate({ run: run(), signal: new AbortController().signal })) void _;
    expect(shapes).toEqual(["compatible text{text:string}", "compatible toolCall{arguments:string,id:string,index:number,name:string}", "compatible finish{reason:string}"]);
    expect(shapes.join(" ")).not.toMatch(/секрет|a\.txt/);
  });

  it("a tool call becomes an actions outcome, checked against the tool's schema", async () => {
    const { port: p } = port([[text("Читаю"), call(0), finish("tool_calls")]]);
    const out = (await step(options().o, p)) as Array<{ outcome: { disposition: string; parts: unknown[] } }>;
    expect(out[0].outcome.disposition).toBe("actions");
    expect(out[0].outcome.parts.at(-1)).toEqual({ type: "toolCall", call: { id: "c0", toolId: "project_read_file", arguments: { path: "a.txt" } } });
  });

  it("arguments that break the schema come back as a repairable step, not an error", async () => {
    const { port: p } = port([[call(0, '{"path":3}'), finish("tool_calls")]]);
    const { o, log } = options();
    const out = (await step(o, p)) as Array<{ outcome: { disposition: string; reason: string; continuation: string } }>;
    expect(out[0].outcome).toMatchObject({ disposition: "continue", reason: "tool_arguments_invalid", continuation: "retry_arguments" });
    expect(log.at(-1)).toEqual(["report", "discarded"]);
  });

  it.each([
    ["a network failure before any output is retried", [[new TypeError("fetch failed")], [text("ok"), finish()]], null, 2],
    ["a failure after tool calls began is not retried", [[call(0), new TypeError("fetch failed")]], "provider_unavailable", 1],
    ["a provider error is not retried", [[Object.assign(new Error("HTTP 401"), { code: "provider_error" })]], "provider_error", 1],
    ["seventeen tool calls are an invalid stream", [[...Array.from({ length: 17 }, (_, i) => call(i)), finish("tool_calls")]], "invalid_stream", 1],
    ["a stream without a finish is incomplete", [[text("half")]], "incomplete_stream", 1],
    ["a model that never answers times out on every attempt", [["hang"], ["hang"], ["hang"]], "inference_timeout", 3],
    ["a model that stops mid-answer times out on every attempt", [[text("pa"), "hang"], [text("pa"), "hang"], [text("pa"), "hang"]], "inference_timeout", 3],
  ] as Array<[string, Script[], string | null, number]>)("%s", async (_, attempts, code, tries) => {
    const { port: p, requests } = port(attempts);
    const { o, log } = options({ firstResponseTimeoutMs: 20, timeoutMs: 30 });
    const result = await failure(step(o, p));
    expect(result?.code ?? null).toBe(code);
    expect(requests.length).toBe(tries);
    expect(log.filter((l) => (l as string[])[0] === "retry").length).toBe(tries - 1);
  });

  it("a retry after shown text first drops what the attempt wrote", async () => {
    const { port: p } = port([[text("pa"), Object.assign(new Error("gone"), { code: "provider_stream_error" })], [text("full"), finish()]]);
    const { o, log } = options();
    await step(o, p);
    const deltas = log.filter((l) => (l as string[])[0] === "delta");
    expect(deltas).toEqual([["delta", "text", "pa"], ["delta", "reset", undefined], ["delta", "text", "full"]]);
  });

  it("a refused admission ends the step before any request", async () => {
    const { port: p, requests } = port([[text("x"), finish()]]);
    const { o } = options({ onAttemptStart: async () => ({ accepted: false }) });
    expect(await failure(step(o, p))).toEqual({ code: "run_paused", message: "Попытка не принята ядром." });
    expect(requests.length).toBe(0);
  });

  it("a model without tool support is offered none", async () => {
    const { port: p, requests } = port([[text("x"), finish()]]);
    const { o } = options({ settings: { provider: "api", production: true, supportsTools: false } });
    await step(o, p);
    expect(requests[0].tools).toEqual([]);
  });

  it.each([
    ["an unknown format", { format: "grpc" }, "invalid_input"],
    ["a timer of zero", { timeoutMs: 0 }, "invalid_input"],
    ["a codex model", { modelId: "codex:gpt" }, "unsupported_provider"],
  ])("refuses to start with %s", (_, extra, code) => {
    const { port: p } = port([]);
    expect(() => createStepAdapter(options(extra as Partial<StepAdapterOptions>).o, p)).toThrow(expect.objectContaining({ code }));
  });
});

describe("an attempt's admission carried by its request", () => {
  type Answer = { queued?: boolean; accepted?: boolean } | Error;
  // A port that asks its request's fetch first, as the model client does, then streams the script.
  function fetchingPort(script: ModelStreamEvent[], log: unknown[], before?: Error) {
    const p: AgentModelPort = {
      prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 8192, maxTokens: 0 }),
      async *streamStep(request, signal) {
        log.push(["built"]);
        if (before) throw before;
        await request.fetch!("http://127.0.0.1:1/v1/chat/completions", { method: "POST", body: "{}", signal });
        log.push(["model"]);
        yield* script;
      },
    };
    return p;
  }
  // The core's part: each answer after a wait of `waitMs`, as the kernel's queue gives them.
  function carrying(answers: Answer[], log: unknown[], waitMs = 0): Partial<StepAdapterOptions> {
    return {
      carriesAdmission: true,
      carrier: ({ admission }) => async () => {
        const asked = admission!.ask();
        log.push(["ask", asked.estimatedInputTokens > 0]);
        for (const answer of answers) {
          await new Promise((r) => setTimeout(r, waitMs));
          if (answer instanceof Error) throw answer;
          if (answer.queued) continue;
          admission!.admitted(answer);
          log.push(["admitted"]);
        }
        return new Response("");
      },
    };
  }
  const steps = (log: unknown[]) => log.map((l) => (l as string[])[0]).filter((k) => k !== "delta");

  it("builds the request first, asks no admission of its own, and a queue's wait is not the model's first-response time", async () => {
    const { o, log } = options({ firstResponseTimeoutMs: 30 });
    Object.assign(o, carrying([{ queued: true }, { queued: true }, { accepted: true }], log, 40));
    const out = await step(o, fetchingPort([text("ответ"), finish()], log));
    expect(out.at(-1)).toMatchObject({ type: "outcome", outcome: { disposition: "answer" } });
    expect(steps(log)).toEqual(["built", "ask", "admitted", "model", "report"]);
  });

  it.each([
    ["a refusal", { accepted: false }, { code: "run_paused", message: "Попытка не принята ядром." }],
    ["the kernel's error", Object.assign(new Error("Kernel: work_not_claimed"), { code: "work_not_claimed" }), { code: "work_not_claimed", message: "Kernel: work_not_claimed" }],
  ])("%s ends the step as the admission's failure: the model is not asked, the attempt not reported nor retried", async (_, answer, want) => {
    const log: unknown[] = [];
    const { o, log: adapterLog } = options(carrying([answer as Answer], log));
    expect(await failure(step(o, fetchingPort([text("x"), finish()], log)))).toEqual(want);
    expect(steps(log)).toEqual(["built", "ask"]);
    expect(adapterLog).toEqual([]);
  });

  it("a request that fails before it could ask is admitted first, as the step always was, and its attempt reported", async () => {
    const log: unknown[] = [];
    const { o, log: adapterLog } = options(carrying([{ accepted: true }], log));
    const refused = Object.assign(new Error("Поддержка изображений не подтверждена для выбранной модели."), { code: "vision_unavailable" });
    expect((await failure(step(o, fetchingPort([], log, refused))))?.code).toBe("vision_unavailable");
    expect(adapterLog).toEqual([["begin", true], ["report", "failed"]]);
  });
});
