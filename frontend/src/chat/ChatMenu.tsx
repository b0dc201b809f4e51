import { useRef, useState } from "react";
import { useDismiss } from "../shell/popup";
import { POPUP_LAYER } from "../shell/modalLayer";

export interface ChatMenuProps {
  pinned: boolean;
  canBranch: boolean;
  hasMessages: boolean;
  hasAnswer: boolean;
  onRename: () => void;
  onPin: () => void;
  onBranch: () => void;
  onExport: () => void;
  onCopyChat: () => void;
  onCopyAnswer: () => void;
  onArchive: () => void;
  onSideChat?: () => void;
  /** The projects the chat can move into; empty while it has no session. */
  projects?: { id: string; name: string }[];
  onMove?: (projectId: string) => void;
  /** Absent while the chat has no folder, or the host cannot show one. */
  onOpenFolder?: () => void;
  onOpenTerminal?: () => void;
}

/** The chat's own menu: rename, pin, side chat, branch or move, export, copy, open the folder and archive. */
export function ChatMenu(p: ChatMenuProps) {
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useDismiss(area, open, () => setOpen(false));
  const item = (label: string, run: () => void, testId?: string, disabled = false) => (
    <button
      type="button"
      role="menuitem"
      className="model-row"
      disabled={disabled}
      data-testid={testId}
      onClick={() => {
        setOpen(false);
        run();
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="chat-menu-wrap" ref={area}>
      <button type="button" className="btn small" aria-haspopup="menu" aria-expanded={open} aria-label="Меню чата" data-testid="chat-menu" onClick={() => setOpen((v) => !v)}>
        ⋯
      </button>
      {open ? (
        <div className="chat-menu" role="menu" {...POPUP_LAYER}>
          {item("Переименовать", p.onRename)}
          {item(p.pinned ? "Открепить" : "Закрепить", p.onPin)}
          {p.onSideChat ? item("Новый боковой чат", p.onSideChat, "chat-menu-side-chat") : null}
          {p.canBranch || (p.onMove && p.projects?.length) ? (
            <>
              <div className="model-group">Продолжить в</div>
              {p.canBranch ? item("Новом чате", p.onBranch, "chat-menu-branch") : null}
              {p.onMove
                ? p.projects?.map((project) => (
                    <button
                      key={project.id}
                      type="button"
                      role="menuitem"
                      className="model-row"
                      data-testid="chat-menu-move"
                      data-no-translate
                      onClick={() => {
                        setOpen(false);
                        p.onMove!(project.id);
                      }}
                    >
                      {project.name}
                    </button>
                  ))
                : null}
            </>
          ) : null}
          <div className="model-group">Поделиться</div>
          {item("Файлом Markdown в «Загрузки»", p.onExport, "chat-menu-export", !p.hasMessages)}
          <div className="model-group">Скопировать</div>
          {item("Весь чат в Markdown", p.onCopyChat, undefined, !p.hasMessages)}
          {item("Последний ответ", p.onCopyAnswer, undefined, !p.hasAnswer)}
          {p.onOpenFolder || p.onOpenTerminal ? (
            <>
              <div className="model-group">Открыть в</div>
              {p.onOpenFolder ? item("Файловом менеджере", p.onOpenFolder, "chat-menu-open-folder") : null}
              {p.onOpenTerminal ? item("Терминале", p.onOpenTerminal, "chat-menu-open-terminal") : null}
            </>
          ) : null}
          {item("Архивировать", p.onArchive)}
        </div>
      ) : null}
    </div>
  );
}
