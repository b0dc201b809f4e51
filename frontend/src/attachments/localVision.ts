// Describing images with a vision model on this machine, so that a model that cannot see (or
// that the user will not show them to) gets only the text. The images never leave loopback.
import { checkCompletion } from "../model/compatible";
import { isAbort } from "../model/errors";
import type { ModelClient, ModelMessage } from "../model/modelClient";
import type { Attachment } from "./attachment";
import { checkAnalysisSettings, analysisPrompt, ImageError, imageForModel, IMAGES_PER_TURN, isLocalVisionHost, visionConfirmed, type ModelVision } from "./images";

export type ThinkingSetting = "auto" | "default" | "off" | "on";

export interface AnalysisSettings {
  thinking: ThinkingSetting;
  outputTokens: number;
  seconds: number;
}

export const DEFAULT_ANALYSIS: AnalysisSettings = { thinking: "auto", outputTokens: 1536, seconds: 120 };
export const DESCRIPTION_LIMIT = 65_536;
const WINDOW_CAP = 8192;

export interface LocalVisionModel extends ModelVision {
  id: string;
  name: string;
  provider: string;
  baseUrl?: string;
  remote?: boolean;
  context_size?: number;
}

export interface AnalysisFacts {
  profile: "qwen35" | "standard";
  thinking: ThinkingSetting;
  outputLimit: number;
  reasoningChars: number;
  elapsedMs: number;
}

export interface DescriptionContext {
  mode: "description";
  source: "local-vlm";
  modelId: string;
  modelName: string;
  imageIds: string[];
  text: string;
  analysis: AnalysisFacts;
}

const NOT_CHECKED = "Не удалось проверить локальную модель. Изображения не отправлены.";
const NOT_CONFIRMED = "Не удалось подтвердить локальную VLM. Обновите список моделей; изображения не отправлены.";
const metadataError = (message: string) => new ImageError("vision_metadata_unavailable", message);

/** The address the model is called at: runtime models carry none of their own. */
export const modelBase = (model: LocalVisionModel, runtimeBase: string) =>
  model.provider === "quorvanta" ? runtimeBase : model.baseUrl;

/** Whether the model may see the images at all: on this machine, by the list's own word. */
export function isLocalVisionModel(model: LocalVisionModel, runtimeBase: string): boolean {
  return isLocalVisionHost(model.provider, modelBase(model, runtimeBase), model.id, model.remote);
}

interface ConfirmedModel {
  contextLength: number | null;
  architecture: string | null;
  hasThinkingToggle: boolean;
}

/**
 * Reads the model's own information (within 5 s) and throws unless it confirms that the model
 * sees images and runs here; a list entry alone is not trusted for the runtime and Ollama.
 */
export async function confirmLocalVision(model: LocalVisionModel, client: ModelClient, runtimeBase: string, signal?: AbortSignal): Promise<ConfirmedModel> {
  if (!isLocalVisionModel(model, runtimeBase)) throw metadataError(NOT_CONFIRMED);
  if (model.provider === "lmstudio") {
    if (!visionConfirmed(model)) throw metadataError(NOT_CONFIRMED);
    return { contextLength: model.context_size ?? null, architecture: null, hasThinkingToggle: false };
  }
  if (model.provider === "ollama") {
    let info;
    try {
      info = await client.getLocalModelInfo(model.baseUrl!, model.id, signal);
    } catch (error) {
      if (signal?.aborted) throw error;
      throw metadataError(NOT_CHECKED);
    }
    if (info.remote || !info.capabilities.includes("vision")) throw metadataError(NOT_CONFIRMED);
    return info;
  }
  let info;
  try {
    info = await client.getRuntimeModelInfo(model.id, signal);
  } catch (error) {
    if (signal?.aborted) throw error;
    throw metadataError(NOT_CHECKED);
  }
  if (!info) throw metadataError(NOT_CHECKED);
  if (info.remote || !info.capabilities.includes("vision")) throw metadataError(NOT_CONFIRMED);
  return { contextLength: info.contextLength, architecture: info.family, hasThinkingToggle: false };
}

/** The think flag sent: only qwen35 models with a thinking toggle take one, and "auto" turns it off. */
export function analysisThink(setting: ThinkingSetting, model: { name: string; architecture: string | null; hasThinkingToggle: boolean }): {
  profile: AnalysisFacts["profile"];
  think: boolean | undefined;
} {
  const qwen35 = model.architecture === "qwen35" || /qwen3\.?5/i.test(model.name);
  if (!qwen35 || !model.hasThinkingToggle) return { profile: "standard", think: undefined };
  const think = setting === "on" ? true : setting === "off" || setting === "auto" ? false : undefined;
  return { profile: "qwen35", think };
}

export interface AnalysisInput {
  model: LocalVisionModel;
  images: Attachment[];
  question: string;
  settings: AnalysisSettings;
  client: ModelClient;
  runtimeBase: string;
  signal?: AbortSignal;
}

const STOPPED: Record<string, [string, string]> = {
  generation_limit: [
    "vision_generation_limit",
    "VLM исчерпала лимит ответа. Незавершённое описание не передано. Попробуйте меньший фрагмент изображения или другую VLM.",
  ],
  incomplete_stream: ["incomplete_stream", "Локальный анализ не завершён. Описание не передано."],
  empty_response: ["empty_response", "Не получено описание изображения."],
};

/** Runs the analysis; throws an ImageError with the user-facing text for every refusal. */
export async function analyseImages(input: AnalysisInput): Promise<DescriptionContext> {
  const { model, settings, client } = input;
  const invalid = checkAnalysisSettings(settings.outputTokens, settings.seconds);
  if (invalid) throw new ImageError("invalid_input", invalid);
  const images = input.images.filter((a) => a.kind === "image");
  if (!images.length) throw new ImageError("invalid_image", "Изображение отсутствует или имеет неподдерживаемый формат. Прикрепите PNG, JPEG или WebP заново.");
  if (images.length > IMAGES_PER_TURN) throw new ImageError("invalid_image", "Можно передать не больше 8 изображений за ход.");
  const urls = images.map((image) => imageForModel(image).url);

  const started = Date.now();
  const confirmed = await confirmLocalVision(model, client, input.runtimeBase, input.signal);
  const { profile, think } = analysisThink(settings.thinking, { name: model.name, ...confirmed });
  const window = Math.min(confirmed.contextLength ?? model.context_size ?? WINDOW_CAP, WINDOW_CAP);

  const deadline = new AbortController();
  const timer = setTimeout(() => deadline.abort(), settings.seconds * 1000);
  const signal = input.signal ? AbortSignal.any([input.signal, deadline.signal]) : deadline.signal;
  const messages: ModelMessage[] = [
    {
      role: "user",
      content: [{ type: "text", text: analysisPrompt(input.question) }, ...urls.map((url) => ({ type: "image_url", image_url: { url } }))],
    },
  ];
  let text = "";
  let reasoningChars = 0;
  try {
    const base = modelBase(model, input.runtimeBase)!;
    const turn = {
      model: model.id,
      provider: model.provider,
      baseUrl: base,
      messages,
      contextSize: window,
      contextMode: model.provider === "quorvanta" ? ("auto" as const) : ("manual" as const),
      max_tokens: settings.outputTokens,
      temperature: 0,
      ...(think !== undefined ? { think } : {}),
      supportsVision: true,
      supportsTools: false,
      localOnly: true,
    };
    const prepared = await client.prepareModelTurn(turn);
    // the runtime may pick a smaller window than asked; the cap stays the user's
    prepared.max_tokens = settings.outputTokens;
    const events = client.round(prepared, messages, undefined, signal);
    let next = await events.next();
    while (!next.done) {
      const e = next.value;
      if (e.type === "text") {
        text += e.text;
        if (text.length > DESCRIPTION_LIMIT) {
          deadline.abort();
          throw new ImageError("vision_output_limit", "Описание изображения превысило допустимый размер.");
        }
      } else if (e.type === "reasoning") {
        reasoningChars += e.text.length;
      }
      next = await events.next();
    }
    checkCompletion(next.value, model.provider);
    if (next.value.toolCalls.length) throw new ImageError("incomplete_stream", STOPPED.incomplete_stream[1]);
  } catch (error) {
    if (error instanceof ImageError) throw error;
    if (deadline.signal.aborted && !input.signal?.aborted)
      throw new ImageError("vision_timeout", "Локальный анализ превысил лимит времени. Описание не передано. Попробуйте меньше изображений или другую VLM.");
    if (isAbort(error) || input.signal?.aborted) throw error;
    const stopped = STOPPED[(error as { code?: string }).code ?? ""];
    if (stopped) throw new ImageError(stopped[0], stopped[1]);
    throw error;
  } finally {
    clearTimeout(timer);
  }
  const description = text.trim();
  if (!description) throw new ImageError("empty_response", STOPPED.empty_response[1]);
  return {
    mode: "description",
    source: "local-vlm",
    modelId: model.id,
    modelName: model.name,
    imageIds: images.map((a) => a.id),
    text: description,
    analysis: { profile, thinking: settings.thinking, outputLimit: settings.outputTokens, reasoningChars, elapsedMs: Date.now() - started },
  };
}

/** The local models to offer in the image dialog: each one's vision confirmed by its own information. */
export async function findLocalVisionModels(models: LocalVisionModel[], client: ModelClient, runtimeBase: string, signal?: AbortSignal): Promise<LocalVisionModel[]> {
  const local = models.filter((m) => isLocalVisionModel(m, runtimeBase));
  const checked = await Promise.all(
    local.map(async (m) => {
      if (m.provider !== "ollama" && !visionConfirmed(m)) return null;
      try {
        await confirmLocalVision(m, client, runtimeBase, signal);
        return m;
      } catch {
        return null;
      }
    }),
  );
  return checked.filter((m): m is LocalVisionModel => m !== null);
}
