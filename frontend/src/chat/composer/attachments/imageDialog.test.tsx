import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ImageDialog, type ImageDialogProps } from "./ImageDialog";
import { ImageError } from "../../../attachments/images";
import type { AnalysisSettings, DescriptionContext } from "../../../attachments/localVision";

let root: Root | null = null;
let host: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

function open(props: Partial<ImageDialogProps>) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const all: ImageDialogProps = {
    modelName: "text-7b",
    visionModels: [],
    localModels: [{ id: "ollama:vl", name: "vl" }],
    onSwitch: () => {},
    onDescribe: () => {},
    onAnalyse: async () => {
      throw new Error("unused");
    },
    onPassDescription: () => {},
    onCancel: () => {},
    ...props,
  };
  act(() => root!.render(<ImageDialog {...all} />));
  return host;
}

const button = (el: HTMLElement, name: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === name)!;
const setField = (input: HTMLInputElement, value: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

const context: DescriptionContext = {
  mode: "description", source: "local-vlm", modelId: "ollama:vl", modelName: "vl", imageIds: ["a"], text: "Кот на окне",
  analysis: { profile: "standard", thinking: "auto", outputLimit: 700, reasoningChars: 0, elapsedMs: 5 },
};

describe("the image dialog", () => {
  it("passes nothing on until the user has seen the description", async () => {
    const asked: AnalysisSettings[] = [];
    const passed: DescriptionContext[] = [];
    const el = open({
      onAnalyse: async (_, settings) => (asked.push(settings), context),
      onPassDescription: (d) => passed.push(d),
    });
    const [tokens, seconds] = el.querySelectorAll<HTMLInputElement>(".image-dialog-settings input");
    act(() => setField(tokens, "700"));
    act(() => setField(seconds, "30"));
    expect(button(el, "Передать это описание текущей модели")).toBeUndefined();
    act(() => button(el, "Разрешить локальный анализ").click());
    await settle();
    expect(asked).toEqual([{ thinking: "auto", outputTokens: 700, seconds: 30 }]);
    expect(el.querySelector<HTMLTextAreaElement>("[data-testid=image-description]")!.value).toBe("Кот на окне");
    expect(passed).toEqual([]);
    act(() => button(el, "Передать это описание текущей модели").click());
    expect(passed).toEqual([context]);
  });

  it("shows a refusal in the dialog and offers no description", async () => {
    const el = open({ onAnalyse: async () => Promise.reject(new ImageError("vision_timeout", "Локальный анализ превысил лимит времени. Описание не передано. Попробуйте меньше изображений или другую VLM.")) });
    act(() => button(el, "Разрешить локальный анализ").click());
    await settle();
    expect(el.querySelector("[role=alert]")!.textContent).toMatch(/^Локальный анализ превысил лимит времени/);
    expect(el.querySelector("[data-testid=image-description]")).toBeNull();
  });

  it("cancelling stops an analysis under way", async () => {
    let signal: AbortSignal | null = null;
    let cancelled = 0;
    const el = open({
      onAnalyse: (_, __, s) => ((signal = s), new Promise<DescriptionContext>(() => {})),
      onCancel: () => cancelled++,
    });
    act(() => button(el, "Разрешить локальный анализ").click());
    expect(button(el, "Разрешить локальный анализ").disabled).toBe(true);
    act(() => button(el, "Отмена").click());
    expect(signal!.aborted).toBe(true);
    expect(cancelled).toBe(1);
  });

  it.each([
    [null, "Проверяем локальные VLM…"],
    [[], "Локальные VLM не найдены."],
  ])("offers local analysis only once local vision models are confirmed (%j)", (localModels, shown) => {
    const el = open({ localModels });
    expect(el.textContent).toContain(shown);
    expect(button(el, "Разрешить локальный анализ")).toBeUndefined();
  });
});
