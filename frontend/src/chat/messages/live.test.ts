import { describe, expect, it } from "vitest";
import { changedFiles, changedFilesHeader, liveDetail, liveLabel, liveStage, type TurnPhase } from "./liveStatus";
import { parseAgentText } from "./segments";
import type { FileChange } from "./workStream";

describe("live status", () => {
  it.each([
    [{ elapsedMs: 0, approvalWaiting: true, stage: "queued" }, "Ждёт вашего разрешения"],
    [{ elapsedMs: 0, stage: "queued" }, "Ожидает места в общей очереди"],
    [{ elapsedMs: 0, stage: "waiting_model", runningStep: { id: "r", kind: "tool", command: "project_read_file", status: "inProgress" } }, "Читает"],
    [{ elapsedMs: 0, stage: "waiting_model" }, "Работает над задачей"],
    [{ elapsedMs: 8000, stage: "waiting_model" }, "Разбираюсь в деталях"],
    [{ elapsedMs: 17000, stage: "review" }, "Проверяю, всё ли учтено"],
    [{ elapsedMs: 0, lastChannel: "text" }, "Пишет ответ"],
    [{ elapsedMs: 0, stage: "model_reasoning", lexReview: true }, "Сверяет ТЗ с исходными требованиями"],
  ] as const)("label %#", (state, label) => {
    expect(liveLabel(state as never)).toBe(label);
  });

  it.each<[string, unknown, "reasoning" | "text" | null, boolean, TurnPhase | null, string | null]>([
    ["a model loading before anything came", null, null, false, { stage: "loading", percent: 10 }, "loading"],
    ["the prompt being read is waiting for the model", null, null, false, { stage: "prompt", percent: 50 }, "waiting_model"],
    ["the engine compacting between steps", null, null, true, { stage: "compacting" }, "compacting"],
    ["a status the line does not name", null, null, true, { stage: "thinking_hard" }, null],
    ["the kernel's queue over a reported status", { activity: { state: "queued" } }, null, true, { stage: "retrying_model" }, "queued"],
    ["the model's reasoning over a reported status", null, "reasoning", true, { stage: "compacting" }, "model_reasoning"],
    ["the model's words over a reported status", null, "text", true, { stage: "continuing" }, null],
  ])("stage: %s", (_name, run, channel, anything, phase, stage) => {
    expect(liveStage(run, channel, anything, phase).stage).toBe(stage);
  });

  it("details the step, the load or the reasoning", () => {
    expect(liveDetail({ elapsedMs: 0, loadingPercent: 42.4 })).toBe("Загрузка модели: 42%");
    expect(liveDetail({ elapsedMs: 0, reasoningChars: 120 })).toBe("Рассуждение: 120 символов");
    expect(liveDetail({ elapsedMs: 0 })).toBe("Работает с запросом");
  });
});

describe("changed files", () => {
  it("merges the changes of completed steps per file", () => {
    const files = changedFiles([
      { id: "1", kind: "tool", status: "completed", change: { path: "a.ts", added: 3, removed: 1, isNew: true } },
      { id: "2", kind: "tool", status: "completed", change: { path: "a.ts", added: 2, removed: 0 } },
      { id: "3", kind: "tool", status: "failed", change: { path: "b.ts", added: 9, removed: 9 } },
      { id: "4", kind: "tool", status: "completed", change: { path: "c.ts" } },
    ]);
    expect(files).toEqual([
      { path: "a.ts", added: 5, removed: 1, isNew: true, lines: [], more: 0 },
      { path: "c.ts", added: null, removed: null, isNew: false, lines: [], more: 0 },
    ]);
    // a file without line counts leaves the head without totals rather than reading "+0 −0"
    expect(changedFilesHeader(files)).toBe("Изменённые файлы · 2 файла");
    expect(changedFilesHeader(files.slice(0, 1))).toBe("Изменённые файлы · 1 файл · +5 −1");
  });

  it("takes a file the kernel's receipt shows with no version before as new", () => {
    const files = changedFiles([
      { id: "1", kind: "tool", status: "completed", change: { path: "copy.txt", beforeSha256: null, afterSha256: "ab" } as FileChange },
      { id: "2", kind: "tool", status: "completed", change: { path: "note.txt", beforeSha256: "cd", afterSha256: "ef" } as FileChange },
    ]);
    expect(files.map((f) => [f.path, f.isNew, f.added])).toEqual([
      ["copy.txt", true, null],
      ["note.txt", false, null],
    ]);
  });
});

describe("agent text segments", () => {
  it("splits prose, reasoning and activity lines, a later line replacing an earlier one", () => {
    const line = (status: string) => `<velquin-exec>${JSON.stringify({ id: "x", kind: "tool", command: "project_read_file", status })}</velquin-exec>`;
    const parsed = parseAgentText(`<think>план</think>${line("inProgress")}Текст${line("completed")}<velquin-usage>{}</velquin-usage>\n\nконец`);
    expect(parsed.answer).toBe("Текст\n\nконец");
    expect(parsed.thinking).toBe("план");
    expect(parsed.execs).toEqual([{ id: "x", kind: "tool", command: "project_read_file", status: "completed" }]);
  });

  it("ignores broken lines and an unclosed tag at the end", () => {
    const parsed = parseAgentText("Ответ<velquin-exec>{oops</velquin-exec> ещё<think>незаконч");
    expect(parsed.answer).toBe("Ответ ещё");
    expect(parsed.execs).toEqual([]);
  });
});
