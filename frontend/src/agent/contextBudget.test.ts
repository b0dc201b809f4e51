import { describe, expect, it } from "vitest";
import { AgentError } from "./agentError";
import { estimateText, fitMessages, localContextWindow, type BudgetMessage } from "./contextBudget";

function failure(run: () => unknown): AgentError {
  try {
    run();
  } catch (error) {
    return error as AgentError;
  }
  throw new Error("expected a failure");
}

describe("token estimate", () => {
  it.each([
    ["latin", "a".repeat(1000), "cloud", 300],
    ["latin local", "a".repeat(1000), "local", 300],
    ["cyrillic cloud", "ж".repeat(1000), "cloud", 345],
    ["cyrillic local", "ж".repeat(1000), "local", 500],
    ["cjk", "字".repeat(10), "cloud", 10],
    ["surrogate pair counts once", "😀".repeat(10), "cloud", 10],
    ["rounded up", "ab", "cloud", 1],
    ["empty", "", "cloud", 0],
  ] as const)("%s", (_name, text, tokenizer, expected) => {
    expect(estimateText(text, tokenizer)).toBe(expected);
  });

  // the estimate counts characters (code points), whatever their mix
  const byCodePoint = (text: string, middle: number) => Math.ceil([...text].reduce((sum, ch) => sum + ((ch.codePointAt(0) ?? 0) < 0x80 ? 300 : (ch.codePointAt(0) ?? 0) < 0x3000 ? middle : 1000), 0) / 1000);
  it.each([
    ["a lone high surrogate", "ab\ud83dcd"],
    ["a lone low surrogate", "ab\ude00cd"],
    ["a high surrogate last", "abc\ud83d"],
    ["two high surrogates before a low one", "\ud83d\ud83d\ude00"],
    ["the edges of each class", "\u007f\u0080\u2fff\u3000\ud7ff\ue000\uffff"],
    ["mixed text", "Привет, world! 字 😀 — ok\n\t" + "ж".repeat(7)],
  ])("%s counts as its characters", (_name, text) => {
    expect(estimateText(text, "cloud")).toBe(byCodePoint(text, 345));
    expect(estimateText(text, "local")).toBe(byCodePoint(text, 500));
  });
});

const turn = (user: string, answer: string): BudgetMessage[] => [
  { role: "user", content: user },
  { role: "assistant", content: answer },
];

describe("fitting", () => {
  it("falls back to a 4096 window with its default output and safety", () => {
    const { report, messages } = fitMessages({ messages: [{ role: "user", content: "hi" }] });
    expect(report).toMatchObject({
      contextSize: 4096,
      contextSource: "fallback",
      outputTokens: 1024,
      safetyTokens: 205,
      droppedTurns: 0,
      measurement: "estimate",
    });
    expect(messages).toHaveLength(1);
  });

  it("drops the oldest turns first but keeps the last plain answer", () => {
    const long = "x".repeat(6000);
    const messages: BudgetMessage[] = [
      { role: "system", content: "sys" },
      ...turn("first " + long, "old answer " + long),
      ...turn("second", "kept answer"),
      { role: "user", content: "now" },
    ];
    const { messages: fitted, report } = fitMessages({ messages, contextSize: 4096 });
    expect(report.droppedTurns).toBe(1);
    expect(report.removedMessages).toBe(2);
    expect(fitted.map((m) => m.content)).toEqual([
      "sys",
      "second",
      "kept answer",
      "now",
      expect.stringContaining("пропущено прошлых ходов: 1."),
    ]);
  });

  it("shortens the protected answer before dropping it", () => {
    const messages: BudgetMessage[] = [...turn("q", "y".repeat(12000)), { role: "user", content: "now" }];
    const { messages: fitted, report } = fitMessages({ messages, contextSize: 4096 });
    expect(report.shortenedMessages).toBe(1);
    expect(report.droppedTurns).toBe(0);
    const answer = fitted[1].content as string;
    expect(answer.endsWith("…[конец этого ответа сокращён, чтобы поместиться в контекст модели]")).toBe(true);
    expect(answer.length).toBeLessThan(12000);
  });

  it("merges system messages and puts the final note into the first one", () => {
    const { messages } = fitMessages({
      messages: [
        { role: "system", content: "a" },
        { role: "user", content: "q" },
        { role: "system", content: "b" },
      ],
      singleSystem: true,
      finalNote: "final",
    });
    expect(messages).toEqual([
      { role: "system", content: "a\n\nb\n\nfinal" },
      { role: "user", content: "q" },
    ]);
  });

  it("counts images by the reserve and not as text", () => {
    const image = { type: "image_url", image_url: { url: "data:image/png;base64," + "A".repeat(100000) } };
    const { report } = fitMessages({
      messages: [{ role: "user", content: [{ type: "text", text: "look" }, image] }],
      contextSize: 32768,
      imageTokenReserve: 1000,
    });
    expect(report.imageCount).toBe(1);
    expect(report.visionTokens).toBe(1000);
    expect(report.promptTokens).toBeLessThan(1100);
  });

  it("scales the estimate and reports the uncalibrated figure", () => {
    const { report } = fitMessages({ messages: [{ role: "user", content: "a".repeat(1000) }], estimateScale: 2 });
    expect(report.estimateScale).toBe(2);
    expect(report.promptTokens).toBe(Math.ceil((report.uncalibratedPromptTokens as number) * 2));
  });

  it.each([0.5, 17, Number.NaN])("refuses the calibration scale %s", (scale) => {
    const error = failure(() => fitMessages({ messages: [], estimateScale: scale }));
    expect(error.code).toBe("context_calibration_invalid");
  });

  it("fails when the newest turn alone does not fit", () => {
    const error = failure(() =>
      fitMessages({ messages: [...turn("old", "ok"), { role: "user", content: "z".repeat(20000) }] }),
    );
    expect(error.code).toBe("context_budget_exceeded");
    expect(error.message).toMatch(/^Обязательный контекст не помещается: оценка запроса \d+, резерв ответа 1024, запас 205, окно 4096 токенов\./);
  });

  it("keeps every turn when asked to preserve them, and fails instead", () => {
    const messages = [...turn("a".repeat(10000), "b"), { role: "user", content: "now" }];
    expect(failure(() => fitMessages({ messages, preserveTurns: true })).code).toBe("context_budget_exceeded");
    expect(fitMessages({ messages }).report.droppedTurns).toBe(1);
  });

  it("lowers the output to the room left in automatic mode", () => {
    const { report } = fitMessages({ messages: [{ role: "user", content: "hi" }], contextSize: 8192, maxTokens: 100000 - 92000, autoOutput: true });
    expect(report.outputAdjusted).toBe(true);
    expect(report.outputTokens).toBe(8192 - report.promptTokens - report.safetyTokens);
  });
});

describe("local context window", () => {
  it.each([
    [undefined, 100, 128, 1024, undefined, undefined],
    [131072, 100, 128, 1024, undefined, 16384],
    [131072, 20000, 500, 20000, undefined, 32768],
    [131072, 100, 128, 1024, 40000, 40000],
    [12000, 100, 128, 1024, undefined, 12000],
  ])("window %s prompt %s -> %s", (window, prompt, safety, output, previous, expected) => {
    expect(localContextWindow(window, prompt, safety, output, previous)).toBe(expected);
  });
});
