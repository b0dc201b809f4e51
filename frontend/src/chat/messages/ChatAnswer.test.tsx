import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AnswerContextValue, ChatAnswer } from "./ChatAnswer";
import { applyDocumentLanguage } from "../../i18n/documentTranslator";

let root: Root | null = null;
let container: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
});

async function show(content: string, extra: Record<string, unknown> = {}, streaming = false) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<ChatAnswer message={{ id: "a1", content, ...extra }} streaming={streaming} />));
  return container;
}

const line = (e: Record<string, unknown>) => `<velquin-exec>${JSON.stringify(e)}</velquin-exec>`;

describe("an answer on screen", () => {
  it("folds finished work, renders the prose and offers what it wrote", async () => {
    const el = await show(
      line({ id: "w", kind: "tool", command: "project_write_file", status: "completed", input: '{"relative":"a.md"}', output: "Сохранено: /p/a.md (3 байт).", change: { path: "a.md", added: 3, removed: 0, isNew: true } })
        + "**Готово**",
      { duration: 65 },
    );
    const fold = el.querySelector(".work-fold")!;
    expect(fold.textContent).toBe("Работал 1 мин 5 с");
    expect(fold.getAttribute("aria-expanded")).toBe("false");
    expect(el.querySelector(".md strong")?.textContent).toBe("Готово");
    expect(el.querySelector("[data-testid=artifact-card]")?.textContent).toContain("a.md");
    expect(el.querySelector("[data-testid=changed-files]")?.textContent).toContain("Изменённые файлы · 1 файл · +3 −0");
  });

  // the header and the footer tell the same time, the run's active one first: a turn that waited a
  // minute on the user's answer worked for a second, and neither says "0 с"
  it.each([
    ["waited a minute, worked 0.3 s", { agentRun: { runId: "r", state: "completed", execution: { activeMs: 300 } }, duration: 64 }, "Работал", null],
    ["waited a minute for the user, worked 1.2 s", { agentRun: { runId: "r", state: "completed", execution: { activeMs: 1200 } }, duration: 63 }, "Работал 1 с", "1 с"],
    ["worked all along", { agentRun: { runId: "r", state: "completed", execution: { activeMs: 12_000 } }, duration: 12.4 }, "Работал 12 с", "12 с"],
    ["a page's own turn under half a second", { duration: 0.2 }, "Работал", null],
    ["known only from its ends", { generationStartedAt: 1_000, finishedAt: 66_000 }, "Работал 1 мин 5 с", "1 мин 5 с"],
  ])("%s", async (_, extra, header, footer) => {
    const read = line({ id: "r", kind: "tool", command: "project_read_file", status: "completed", target: "a.ts" });
    const el = await show(read + "Готово.", { timestamp: Date.now(), ...extra });
    expect(el.querySelector(".work-fold")?.textContent).toBe(header);
    const meta = el.querySelector("[data-testid=answer-meta]")?.textContent ?? "";
    expect(meta.split(" · ").slice(1)).toEqual(footer ? [footer] : []);
  });

  // a phase's summary is the system's own text, the requirement in it the model's words
  it("reads a phase's summary in English and keeps the requirement as written", async () => {
    const phase = line({ id: "p", kind: "phase", phase: "contract", status: "completed", summary: ["Режим: выполнение", "Требований: 1", "• Ответ на запрос", "План: не требуется"] });
    // an id of its own: an answer's folds are remembered by it
    const el = await show(phase + "Готово.", { id: "a-phase" });
    await act(async () => (el.querySelector(".work-fold") as HTMLButtonElement).click());
    await act(async () => (el.querySelector(".work-row-head") as HTMLButtonElement).click());
    try {
      await act(async () => applyDocumentLanguage("en"));
      expect([...el.querySelectorAll(".work-section li")].map((li) => li.textContent)).toEqual(["Mode: execution", "Requirements: 1", "• Ответ на запрос", "Plan: not needed"]);
    } finally {
      applyDocumentLanguage("ru");
    }
  });

  it("a stopped run that worked under a second says no time", async () => {
    const el = await show("", { agentRun: { runId: "r1", state: "running", interruption: { status: "paused", reason: "user" }, execution: { activeMs: 200 } }, duration: 70 });
    expect(el.querySelector(".work-closing")?.textContent).toBe("Работа остановлена");
  });

  it("opens failed work and says why an empty answer is empty", async () => {
    const el = await show(line({ id: "c", kind: "command", command: "npm test", status: "failed", exitCode: 1 }));
    expect(el.querySelector(".work-fold")?.getAttribute("aria-expanded")).toBe("true");
    expect(el.textContent).toContain("Команда завершилась с ошибкой (код 1)");
    expect(el.textContent).toContain("Модель поработала инструментами, но не написала ответ.");
  });

  it("shows the live line while streaming and no cards yet", async () => {
    const el = await show(line({ id: "r", kind: "tool", command: "project_read_file", status: "inProgress", target: "src/a.ts" }), { generationStartedAt: Date.now() }, true);
    expect(el.querySelector("[data-testid=live-status]")?.textContent).toContain("Читает");
    expect(el.querySelector("[data-testid=live-status]")?.textContent).toContain("src/a.ts");
    expect(el.querySelector("[data-testid=artifact-cards]")).toBeNull();
  });

  it("says a paused run stopped instead of asking to retry an empty answer", async () => {
    const el = await show("", { agentRun: { runId: "r1", state: "running", interruption: { status: "paused", reason: "user" }, execution: { activeMs: 4000 } } });
    expect(el.textContent).not.toContain("Нажмите «Повторить»");
    expect(el.querySelector(".work-closing")?.textContent).toBe("Работа остановлена · за 4 с");
  });

  it("shows a live command's output as it arrives, its row opened by itself", async () => {
    const content =
      line({ id: "c", kind: "command", status: "inProgress", input: JSON.stringify({ command: "npm test" }), outputDelta: "один\n" })
      + line({ id: "c", kind: "command", outputDelta: "два" });
    const el = await show(content, { generationStartedAt: Date.now() }, true);
    const row = el.querySelector("[data-step-id=c]")!;
    expect(row.querySelector(".work-label")?.textContent).toBe("Выполняется");
    expect(row.querySelector(".work-sections")?.textContent).toContain("один\nдва");
    expect(el.querySelector("[data-testid=live-status]")?.textContent).toContain("Выполняется");
  });

  it("keeps the commentary in the folded work and the final answer outside it", async () => {
    const el = await show("Сначала прочитаю." + line({ id: "r", kind: "tool", command: "project_read_file", status: "completed", target: "a.ts" }) + "Файл в порядке.");
    expect(el.querySelector(".answer-text")?.textContent?.trim()).toBe("Файл в порядке.");
    expect(el.querySelector(".work-prose")).toBeNull();
    await act(async () => (el.querySelector(".work-fold") as HTMLButtonElement).click());
    expect(el.querySelector(".work-prose")?.textContent?.trim()).toBe("Сначала прочитаю.");
    expect(el.querySelector(".work-summary")?.textContent).toBe("Прочитан 1 файл");
  });

  it("with diagnostics on, reads the run's accounting from the kernel when its details open", async () => {
    localStorage.setItem("velquin.agentDiagnostics", "1");
    const asked: string[] = [];
    const snapshot = async (runId: string) => {
      asked.push(runId);
      return { execution: { budget: null, modelRequests: 5, httpAttempts: 6, totalTokens: 700, activeMs: 2500 } };
    };
    try {
      container = document.createElement("div");
      document.body.appendChild(container);
      root = createRoot(container);
      await act(async () =>
        root!.render(
          <AnswerContextValue.Provider value={{ account: "a", snapshot }}>
            <ChatAnswer message={{ id: "d1", content: "Готово", agentRun: { runId: "run-9", state: "completed" } }} streaming={false} />
          </AnswerContextValue.Provider>,
        ),
      );
      const details = container.querySelector("[data-testid=run-details]") as HTMLDetailsElement;
      details.open = true;
      await act(async () => details.dispatchEvent(new Event("toggle")));
      await act(async () => undefined);
      expect(asked).toEqual(["run-9"]);
      expect(container.querySelector("[data-testid=run-details]")?.textContent).toContain("Запросы к модели5 / 64");
    } finally {
      localStorage.removeItem("velquin.agentDiagnostics");
    }
  });

  it("says it waits for the user's permission while this chat's approval dialog is up", async () => {
    let waiting = true;
    const listeners = new Set<() => void>();
    const approvals = { subscribe: (fn: () => void) => (listeners.add(fn), () => void listeners.delete(fn)), waiting: () => waiting };
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
    const content = line({ id: "w", kind: "tool", command: "project_write_file", status: "inProgress", target: "a.md" });
    await act(async () =>
      root!.render(
        <AnswerContextValue.Provider value={{ account: "a", approvals }}>
          <ChatAnswer message={{ id: "p1", content, generationStartedAt: Date.now() }} streaming />
        </AnswerContextValue.Provider>,
      ),
    );
    const status = () => container!.querySelector("[data-testid=live-status]")?.textContent ?? "";
    expect(status()).toContain("Ждёт вашего разрешения");
    waiting = false;
    await act(async () => listeners.forEach((fn) => fn()));
    expect(status()).toContain("Записывает");
  });

  it("opens the work of an answer that failed after it streamed", async () => {
    const read = line({ id: "r", kind: "tool", command: "project_read_file", status: "completed", target: "a.ts" });
    const el = await show(read + "Сейчас проверю", { id: "streamed-then-failed", generationStartedAt: Date.now() }, true);
    const failed = read + line({ id: "c", kind: "command", command: "npm test", status: "failed", exitCode: 1 });
    await act(async () => root!.render(<ChatAnswer message={{ id: "streamed-then-failed", content: failed }} streaming={false} />));
    expect(el.querySelector(".work-fold")?.getAttribute("aria-expanded")).toBe("true");
  });

  it("follows the turn's reported phase in its live line, the model's words taking over", async () => {
    let phase: { stage: string; percent?: number } | null = { stage: "loading", percent: 42 };
    const listeners = new Set<() => void>();
    const reports = { subscribe: (fn: () => void) => (listeners.add(fn), () => void listeners.delete(fn)), current: () => phase };
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
    const render = (content: string) =>
      act(async () =>
        root!.render(
          <AnswerContextValue.Provider value={{ account: "a", phase: reports }}>
            <ChatAnswer message={{ id: "p2", content, generationStartedAt: Date.now() }} streaming />
          </AnswerContextValue.Provider>,
        ),
      );
    const status = () => container!.querySelector("[data-testid=live-status]")?.textContent ?? "";
    await render("");
    expect(status()).toContain("Загрузка модели");
    expect(status()).toContain("Загрузка модели: 42%");
    phase = { stage: "compacting" };
    await act(async () => listeners.forEach((fn) => fn()));
    expect(status()).toContain("Освобождает контекст для следующего шага");
    await render("Пишу");
    expect(status()).toContain("Пишет ответ");
  });

  it("counts a kernel run's tokens in its footer and lists how the task was carried on", async () => {
    const el = await show("Готово", {
      duration: 12,
      turnUsage: { inputTokens: 9000, outputTokens: 1530, count: 3 },
      agentEvents: [{ stage: "compacting", checkpoints: 1 }, { stage: "compacting", checkpoints: 4 }, { stage: "continuing", attempt: 2 }, { stage: "retrying_model" }],
    });
    expect(el.querySelector("[data-testid=answer-meta]")?.textContent).toContain("12 с · 1.5k токенов · 3 обращения");
    expect([...el.querySelectorAll("[data-testid=answer-continuation] div")].map((d) => d.textContent)).toEqual([
      "Результаты шагов перенесены в память текущей задачи: 4",
      "Автоматическое продолжение после лимита ответа: 2/3",
    ]);
    // the tags of an answer's own text count first
    const own = 'Ответ<velquin-usage>{"inputTokens":10,"outputTokens":400}</velquin-usage>';
    await act(async () => root!.render(<ChatAnswer message={{ id: "a1", content: own, turnUsage: { outputTokens: 1530, count: 3 } }} streaming={false} />));
    expect(el.querySelector("[data-testid=answer-meta]")?.textContent).toContain("400 токенов");
  });
});
