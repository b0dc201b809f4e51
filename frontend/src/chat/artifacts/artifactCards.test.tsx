import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../../bridge/bridge";
import { ArtifactCards } from "./ArtifactCards";

let root: Root | null = null;
let container: HTMLElement | null = null;
let opened: unknown[] = [];
const onPane = (e: Event) => opened.push((e as CustomEvent).detail);

beforeEach(() => {
  opened = [];
  window.addEventListener("velquin:open-side-pane", onPane);
  installBridge({
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "notes_store_read") return args?.id === "n1" ? { id: "n1", title: "Планы", content: "<p>Купить хлеб</p>" } : args?.id === "n2" ? { id: "n2", purge: true } : null;
      if (cmd === "draw_store_read") throw new Error("disk is gone");
      return null;
    },
    listen: async () => () => undefined,
  } as never);
});

afterEach(() => {
  window.removeEventListener("velquin:open-side-pane", onPane);
  act(() => root?.unmount());
  container?.remove();
});

const made = (tool: string, output: string) => ({ id: tool + output, kind: "tool" as const, command: tool, status: "completed" as const, output });

async function cards() {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  const execs = [
    made("notes_create", "Заметка «Планы» создана (id n1)."),
    made("notes_create", "Заметка «Старая» создана (id n2)."),
    made("draw_create_diagram", "Доска «Схема» создана: 3 фигур и 2 стрелок (id b1)."),
  ];
  await act(async () => root!.render(<ArtifactCards execs={execs} account="acc" />));
  await act(async () => undefined);
  return Array.from(container.querySelectorAll("[data-testid=artifact-card]")) as HTMLButtonElement[];
}

describe("note and board cards", () => {
  it("preview the note's text and open only what the store still has", async () => {
    const [note, gone, board] = await cards();
    expect(note.querySelector(".card-preview-text")?.textContent).toBe("Купить хлеб");
    expect(note.textContent).toContain("Velquin Notes · Заметка");
    await act(async () => note.click());
    expect(opened).toEqual([{ kind: "note", params: { noteId: "n1", title: "Планы" } }]);
    await act(async () => gone.click());
    expect(container!.querySelector("[role=alert]")?.textContent).toBe("Материал удалён или недоступен в этом аккаунте.");
    await act(async () => board.click());
    expect(container!.querySelector("[role=alert]")?.textContent).toBe("Не удалось открыть материал. Попробуйте ещё раз.");
    expect(opened).toHaveLength(1);
  });
});
