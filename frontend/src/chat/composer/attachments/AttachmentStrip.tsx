import { useRef, type ClipboardEvent, type DragEvent } from "react";
import { useState } from "react";
import { CONTEXT_CHIPS, documentStatusLabel, shownErrors, type Attachment } from "../../../attachments/attachment";
import "./attachments.css";
import { POPUP_LAYER } from "../../../shell/modalLayer";

export interface AttachmentStripProps {
  attachments: Attachment[];
  errors: string[];
  busy?: boolean;
  /** Names of the files being read now. */
  reading?: string[];
  onAdd: (files: File[]) => void;
  onRemove: (id: string) => void;
  onClearErrors: () => void;
  onOpen?: (attachment: Attachment) => void;
  onChip?: (id: (typeof CONTEXT_CHIPS)[number]["id"]) => void;
  skills?: readonly { id: string; name: string; description: string }[];
  onSkill?: (skill: { id: string; name: string; description: string }) => void;
  /** Opens the plugins; absent where they cannot be shown. */
  onPlugins?: () => void;
}

/** The composer's row of attached files and images, its add button and its error list. */
export function AttachmentStrip({ attachments, errors, busy, reading = [], onAdd, onRemove, onClearErrors, onOpen, onChip, skills, onSkill, onPlugins }: AttachmentStripProps) {
  const input = useRef<HTMLInputElement>(null);
  const [menu, setMenu] = useState(false);
  const shown = shownErrors(errors);
  const choose = (run: () => void) => {
    setMenu(false);
    run();
  };
  return (
    <div className="attach-strip" data-testid="attachments">
      <input
        ref={input}
        type="file"
        multiple
        hidden
        data-testid="attach-input"
        onChange={(e) => {
          const files = Array.from(e.currentTarget.files ?? []);
          e.currentTarget.value = "";
          if (files.length) onAdd(files);
        }}
      />
      <span className="attach-menu">
        <button type="button" className="attach-add" title="Добавить" aria-label="Добавить" aria-haspopup="menu" aria-expanded={menu} data-testid="attach-menu" onClick={() => setMenu(!menu)}>
          +
        </button>
        {menu ? (
          <span className="attach-menu-list" role="menu" {...POPUP_LAYER}>
            <button type="button" role="menuitem" disabled={busy} onClick={() => choose(() => input.current?.click())}>
              Прикрепить файлы
            </button>
            {onChip ? <span className="attach-menu-group muted">Контекст</span> : null}
            {onChip
              ? CONTEXT_CHIPS.map((c) => (
                  <button key={c.id} type="button" role="menuitem" onClick={() => choose(() => onChip(c.id))}>
                    {c.title} <span className="muted">{c.token}</span>
                  </button>
                ))
              : null}
            {skills?.length && onSkill ? <span className="attach-menu-group muted">Навыки</span> : null}
            {onSkill
              ? skills?.map((skill) => (
                  <button key={skill.id} type="button" role="menuitem" title={skill.description} onClick={() => choose(() => onSkill(skill))}>
                    <span data-no-translate>{skill.name}</span>
                  </button>
                ))
              : null}
            {onPlugins ? (
              <button type="button" role="menuitem" onClick={() => choose(onPlugins)}>
                Плагины
              </button>
            ) : null}
          </span>
        ) : null}
      </span>
      {attachments.map((a) => (
        <div key={a.id} className={`attach-chip ${a.kind}`} data-testid="attachment-chip">
          {a.kind === "image" && a.previewUrl ? <img className="attach-thumb" src={a.previewUrl} alt="" /> : null}
          <button type="button" className="attach-name" title={cardPreview(a)} onClick={() => onOpen?.(a)} data-no-translate>
            {a.name}
          </button>
          {a.sizeLabel ? <span className="attach-size muted">{a.sizeLabel}</span> : null}
          {documentStatusLabel(a.documentStatus) ? (
            <span className="attach-status" data-testid="attachment-status" title={a.documentStatus}>
              {documentStatusLabel(a.documentStatus)}
            </span>
          ) : null}
          <button type="button" className="attach-remove" aria-label="Убрать" onClick={() => onRemove(a.id)}>
            ×
          </button>
        </div>
      ))}
      {reading.map((name, i) => (
        <div key={`${name}-${i}`} className="attach-chip reading" data-testid="attachment-reading" aria-busy="true">
          <span className="attach-name" data-no-translate>
            {name}
          </span>
          <span className="attach-size muted">читается…</span>
        </div>
      ))}
      {shown.length ? (
        <div className="attach-errors" role="alert" data-testid="attach-errors">
          {shown.map((e) => (
            <div key={e}>{e}</div>
          ))}
          <button type="button" className="attach-errors-clear" aria-label="Скрыть" onClick={onClearErrors}>
            ×
          </button>
        </div>
      ) : null}
    </div>
  );
}

// what the card shows of a read document: its first cells or its first lines
function cardPreview(a: Attachment): string | undefined {
  if (a.sheetPreview) return [a.sheetPreview.sheet, ...a.sheetPreview.rows.map((row) => row.join("\t").trimEnd())].join("\n");
  return a.documentPreview;
}

/** Files from a paste into the composer. */
export function pastedFiles(event: ClipboardEvent): File[] {
  return Array.from(event.clipboardData?.files ?? []);
}

/** Drop handling for the chat area: the overlay while dragging and the files on drop. */
export function dropHandlers(onFiles: (files: File[]) => void, setOver: (over: boolean) => void) {
  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
  return {
    onDragOver: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setOver(true);
    },
    onDragLeave: () => setOver(false),
    onDrop: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setOver(false);
      const files = Array.from(e.dataTransfer.files ?? []);
      if (files.length) onFiles(files);
    },
  };
}

export function DropOverlay({ over }: { over: boolean }) {
  return over ? <div className="drop-overlay">Перетащите файлы сюда</div> : null;
}
