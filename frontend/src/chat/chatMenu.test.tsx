import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ChatMenu, type ChatMenuProps } from "./ChatMenu";
import { movedToProject } from "./session/chatActions";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const none = () => {};
function open(extra: Partial<ChatMenuProps>) {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  const props: ChatMenuProps = {
    pinned: false, canBranch: true, hasMessages: true, hasAnswer: true,
    onRename: none, onPin: none, onBranch: none, onExport: none, onCopyChat: none, onCopyAnswer: none, onArchive: none,
    ...extra,
  };
  act(() => root!.render(<ChatMenu {...props} />));
  act(() => container.querySelector<HTMLButtonElement>("[data-testid=chat-menu]")!.click());
  return container;
}
const labels = (c: HTMLElement) => [...c.querySelectorAll("[role=menu] > *")].map((e) => e.textContent);

describe("chat menu", () => {
  it("offers a side chat, moving into another project and opening the folder, each doing its own thing", () => {
    const done: string[] = [];
    const c = open({
      onSideChat: () => done.push("side"),
      projects: [{ id: "p2", name: "Сайт" }],
      onMove: (id) => done.push("move " + id),
      onOpenFolder: () => done.push("folder"),
      onOpenTerminal: () => done.push("terminal"),
    });
    expect(labels(c)).toEqual([
      "Переименовать", "Закрепить", "Новый боковой чат", "Продолжить в", "Новом чате", "Сайт",
      "Поделиться", "Файлом Markdown в «Загрузки»", "Скопировать", "Весь чат в Markdown", "Последний ответ",
      "Открыть в", "Файловом менеджере", "Терминале", "Архивировать",
    ]);
    for (const id of ["chat-menu-side-chat", "chat-menu-move", "chat-menu-open-folder", "chat-menu-open-terminal"]) {
      if (!c.querySelector("[role=menu]")) act(() => c.querySelector<HTMLButtonElement>("[data-testid=chat-menu]")!.click());
      act(() => c.querySelector<HTMLButtonElement>(`[data-testid=${id}]`)!.click());
    }
    expect(done).toEqual(["side", "move p2", "folder", "terminal"]);
  });

  it("leaves out what the chat cannot do: no folder, no other project, no branch", () => {
    const c = open({ canBranch: false, projects: [], onMove: none });
    expect(labels(c)).not.toContain("Продолжить в");
    expect(labels(c)).not.toContain("Открыть в");
  });

  it("a chat moved into another project, or out of any, loses its worktree path", () => {
    expect(movedToProject({ id: "p2", name: "Сайт" })).toEqual({ projectId: "p2", projectName: "Сайт", worktreePath: null });
    expect(movedToProject({ id: null, name: null })).toEqual({ projectId: null, projectName: null, worktreePath: null });
  });
});
