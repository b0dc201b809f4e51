// @vitest-environment node
// Local image analysis against the Ollama-style stand-in over real loopback sockets. Ollama counts
// as local only on port 11434, so the test's client carries that address to the stand-in's port.
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import { createServer } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ModelClient } from "../model/modelClient";
import type { Attachment } from "./attachment";
import { analyseImages, confirmLocalVision, DEFAULT_ANALYSIS, findLocalVisionModels, type AnalysisSettings, type LocalVisionModel } from "./localVision";
import { analysisPrompt } from "./images";
// @ts-expect-error plain script module
import { startLocalModels } from "../../scripts/standins.mjs";

const OLLAMA = "http://127.0.0.1:11434";
const PNG = "data:image/png;base64,iVBORw0KGgo=";
const JPEG = "data:image/jpeg;base64,/9j/4AAQ";

let standin: { base: string; stop: () => void };
interface Server {
  listen(port: number, host: string, fn: () => void): void;
  address(): { port: number };
  close(): void;
}
let runtime: Server;
let runtimeBase = "";
const seen: string[] = [];

/** A fetch that sends the Ollama address to the stand-in, and notes every address asked for. */
const routed: typeof fetch = (input, init) => {
  const url = String(input);
  seen.push(url);
  return fetch(url.startsWith(OLLAMA) ? standin.base + url.slice(OLLAMA.length) : url, init);
};
const client = () => new ModelClient(runtimeBase, routed);

// a runtime whose list says which of its models see images
const RUNTIME_MODELS = [
  { id: "rt-vl", name: "rt-vl", capabilities: { vision: true, tools: false }, training_context: 4096 },
  { id: "rt-text", name: "rt-text", capabilities: { tools: true } },
  { id: "rt-far", name: "rt-far", capabilities: { vision: true }, remote: true },
];

beforeAll(async () => {
  standin = await startLocalModels();
  runtime = createServer((req: { url: string }, res: { writeHead(s: number, h: Record<string, string>): void; end(b: string): void }) => {
    res.writeHead(req.url === "/api/models" ? 200 : 404, { "content-type": "application/json" });
    res.end(JSON.stringify({ models: RUNTIME_MODELS }));
  });
  await new Promise<void>((r) => runtime.listen(0, "127.0.0.1", r));
  runtimeBase = `http://127.0.0.1:${runtime.address().port}`;
});
afterAll(() => {
  standin.stop();
  runtime.close();
});

const ollama = (name: string): LocalVisionModel => ({ id: `ollama:${name}`, name, provider: "ollama", baseUrl: OLLAMA });
const image = (id: string, previewUrl = PNG): Attachment => ({ id, name: `${id}.png`, size: 1, sizeLabel: "1 B", path: null, mimeType: "image/png", kind: "image", content: "", previewUrl });
const requests = async () => (await (await fetch(`${standin.base}/__control/requests`)).json()) as { url: string; body: Record<string, unknown> }[];
const lastChat = async () => (await requests()).filter((r) => r.url === "/api/chat").pop()!;

const NOT_CHECKED = "Не удалось проверить локальную модель. Изображения не отправлены.";
const NOT_CONFIRMED = "Не удалось подтвердить локальную VLM. Обновите список моделей; изображения не отправлены.";

describe("confirming a local vision model", () => {
  it.each([
    ["an Ollama vision model", ollama("vision-local-8b"), null],
    ["an Ollama text model", ollama("chat-local-7b"), NOT_CONFIRMED],
    ["an Ollama model run elsewhere", ollama("vision-remote-8b"), NOT_CONFIRMED],
    ["an Ollama model whose information fails", ollama("vision-broken-8b"), NOT_CHECKED],
    ["an Ollama server that does not answer", { ...ollama("vision-local-8b"), baseUrl: "http://localhost:11434/nowhere" }, NOT_CHECKED],
    ["a runtime vision model", { id: "rt-vl", name: "rt-vl", provider: "quorvanta" }, null],
    ["a runtime text model", { id: "rt-text", name: "rt-text", provider: "quorvanta" }, NOT_CONFIRMED],
    ["a runtime model it marks remote", { id: "rt-far", name: "rt-far", provider: "quorvanta" }, NOT_CONFIRMED],
    ["a model the runtime does not list", { id: "rt-gone", name: "rt-gone", provider: "quorvanta" }, NOT_CHECKED],
    ["an LM Studio vlm", { id: "lmstudio:v", name: "v", provider: "lmstudio", baseUrl: "http://localhost:1234", capabilities: ["vision"] }, null],
    ["an LM Studio llm", { id: "lmstudio:t", name: "t", provider: "lmstudio", baseUrl: "http://localhost:1234" }, NOT_CONFIRMED],
  ] as [string, LocalVisionModel, string | null][])("%s", async (_, model, refusal) => {
    const done = confirmLocalVision(model, client(), runtimeBase);
    if (refusal === null) await expect(done).resolves.toBeTruthy();
    else await expect(done).rejects.toMatchObject({ code: "vision_metadata_unavailable", message: refusal });
  });

  it("never asks a model that is not on this machine", async () => {
    seen.length = 0;
    for (const model of [
      { ...ollama("vision-local-8b"), baseUrl: "http://192.168.1.20:11434" },
      { ...ollama("vision-local-8b"), remote: true },
      ollama("vision-local-8b:cloud"),
      { id: "api:gpt-4o", name: "gpt-4o", provider: "api", baseUrl: "http://127.0.0.1:11434", capabilities: ["vision"] },
    ] as LocalVisionModel[]) {
      await expect(confirmLocalVision(model, client(), runtimeBase)).rejects.toMatchObject({ message: NOT_CONFIRMED });
      await expect(analyseImages({ model, images: [image("a")], question: "q", settings: DEFAULT_ANALYSIS, client: client(), runtimeBase })).rejects.toMatchObject({
        message: NOT_CONFIRMED,
      });
    }
    expect(seen).toEqual([]);
  });

  it("offers only the local models whose information confirms vision", async () => {
    const list: LocalVisionModel[] = [
      ollama("chat-local-7b"),
      ollama("vision-local-8b"),
      ollama("vision-remote-8b"),
      ollama("vision-broken-8b"),
      { id: "rt-vl", name: "rt-vl", provider: "quorvanta", capabilities: ["vision"] },
      { id: "rt-text", name: "rt-text", provider: "quorvanta" },
      { id: "api:gpt-4o", name: "gpt-4o", provider: "api", baseUrl: "https://api.example/v1", capabilities: ["vision"] },
    ];
    expect((await findLocalVisionModels(list, client(), runtimeBase)).map((m) => m.id)).toEqual(["ollama:vision-local-8b", "rt-vl"]);
  });
});

describe("analysing images locally", () => {
  it("sends the prompt and the images to the local model only, and gives a description context", async () => {
    const done = await analyseImages({
      model: ollama("vision-local-8b"),
      images: [image("a"), { ...image("f"), kind: "file", previewUrl: undefined }, image("b", JPEG)],
      question: "Что на фото?",
      settings: DEFAULT_ANALYSIS,
      client: client(),
      runtimeBase,
    });
    expect(done).toMatchObject({
      mode: "description",
      source: "local-vlm",
      modelId: "ollama:vision-local-8b",
      modelName: "vision-local-8b",
      imageIds: ["a", "b"],
      text: "Изображений: 2. Вопрос: «Что на фото?».",
      analysis: { profile: "standard", thinking: "auto", outputLimit: 1536, reasoningChars: 0 },
    });
    expect(done.analysis.elapsedMs).toBeGreaterThanOrEqual(0);
    const chat = await lastChat();
    expect(chat.body.messages).toEqual([{ role: "user", content: analysisPrompt("Что на фото?"), images: ["iVBORw0KGgo=", "/9j/4AAQ"] }]);
    // the model's window 16,384 is capped; the answer is as sure as the model can be; no tools
    expect(chat.body.options).toEqual({ temperature: 0, num_predict: 1536, num_ctx: 8192 });
    expect(chat.body).not.toHaveProperty("tools");
    expect(chat.body).not.toHaveProperty("think");
  });

  it.each([
    ["vision-qwen35-9b", "auto", false, "qwen35"],
    ["vision-qwen35-9b", "off", false, "qwen35"],
    ["vision-qwen35-9b", "on", true, "qwen35"],
    ["vision-qwen35-9b", "default", undefined, "qwen35"],
    ["vision-local-8b", "on", undefined, "standard"],
    ["vision-local-8b", "off", undefined, "standard"],
  ] as const)("%s with thinking %s sends think %s", async (name, thinking, think, profile) => {
    const done = await analyseImages({ model: ollama(name), images: [image("a")], question: "q", settings: { ...DEFAULT_ANALYSIS, thinking }, client: client(), runtimeBase });
    expect((await lastChat()).body.think).toBe(think);
    expect(done.analysis).toMatchObject({ profile, thinking, reasoningChars: think ? "Смотрю на изображение.".length : 0 });
    // reasoning never becomes part of the description
    expect(done.text).toBe("Изображений: 1. Вопрос: «q».");
  });

  it.each([
    ["vision:long", "vision_output_limit", "Описание изображения превысило допустимый размер."],
    ["vision:length", "vision_generation_limit", "VLM исчерпала лимит ответа. Незавершённое описание не передано. Попробуйте меньший фрагмент изображения или другую VLM."],
    ["vision:cut", "incomplete_stream", "Локальный анализ не завершён. Описание не передано."],
    ["vision:empty", "empty_response", "Не получено описание изображения."],
    ["vision:stall", "vision_timeout", "Локальный анализ превысил лимит времени. Описание не передано. Попробуйте меньше изображений или другую VLM."],
  ])("%s fails with %s", async (question, code, message) => {
    const settings: AnalysisSettings = { ...DEFAULT_ANALYSIS, seconds: 1 };
    await expect(analyseImages({ model: ollama("vision-local-8b"), images: [image("a")], question, settings, client: client(), runtimeBase })).rejects.toMatchObject({
      code,
      message,
    });
  });

  it.each([
    [{ outputTokens: 255 }, "Лимит анализа должен быть от 256 до 4096 токенов."],
    [{ outputTokens: 4097 }, "Лимит анализа должен быть от 256 до 4096 токенов."],
    [{ outputTokens: 1000.5 }, "Лимит анализа должен быть от 256 до 4096 токенов."],
    [{ seconds: 0 }, "Время анализа должно быть от 1 до 300 секунд."],
    [{ seconds: 301 }, "Время анализа должно быть от 1 до 300 секунд."],
    [{ seconds: Number.NaN }, "Время анализа должно быть от 1 до 300 секунд."],
  ])("refuses the settings %j before asking anyone", async (change, message) => {
    seen.length = 0;
    const settings = { ...DEFAULT_ANALYSIS, ...change };
    await expect(analyseImages({ model: ollama("vision-local-8b"), images: [image("a")], question: "q", settings, client: client(), runtimeBase })).rejects.toThrow(message);
    expect(seen).toEqual([]);
  });

  it.each([
    [[image("a", "data:image/gif;base64,R0lGODlh")], "invalid_image"],
    [Array.from({ length: 9 }, (_, i) => image(`i${i}`)), "invalid_image"],
    [[], "invalid_image"],
  ])("refuses images it may not send %#", async (images, code) => {
    seen.length = 0;
    await expect(analyseImages({ model: ollama("vision-local-8b"), images, question: "q", settings: DEFAULT_ANALYSIS, client: client(), runtimeBase })).rejects.toMatchObject({ code });
    expect(seen).toEqual([]);
  });
});
