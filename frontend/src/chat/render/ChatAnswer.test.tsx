import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ChatAnswer } from "./ChatAnswer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
});
