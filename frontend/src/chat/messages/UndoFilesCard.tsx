// Undo of the file edits a finished kernel run made: asked once, then the kernel restores what it
// can and the card shows how far it got and which files it left alone.
import { useState } from "react";
import { canUndoFiles } from "../../agent/agent";

interface CheckpointFile {
  path: string;
  restored?: boolean;
}

interface CheckpointView {
  status: string;
  fileCount: number;
  restoredCount: number;
  files: CheckpointFile[];
}

function checkpointView(run: unknown): CheckpointView | null {
  const c = (run as { fileCheckpoint?: Record<string, unknown> | null } | null | undefined)?.fileCheckpoint;
  if (!c || typeof c.id !== "string" || !c.id) return null;
  const files = Array.isArray(c.files) ? (c.files as CheckpointFile[]).filter((f) => f && typeof f.path === "string") : [];
  const fileCount = Number.isSafeInteger(c.fileCount) ? (c.fileCount as number) : files.length;
  const restoredCount = Number.isSafeInteger(c.restoredCount) ? (c.restoredCount as number) : files.filter((f) => f.restored).length;
  return { status: String(c.status ?? ""), fileCount, restoredCount, files };
}

/** Whether the answer has anything to show here: an undo to offer, or one that was done. */
export function hasUndoCard(run: unknown): boolean {
  return canUndoFiles(run as Record<string, unknown> | null) || checkpointView(run)?.status === "undone";
}

export function UndoFilesCard({ run, onUndo }: { run: unknown; onUndo?: () => Promise<boolean> }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const c = checkpointView(run);
  if (!c) return null;
  if (c.status === "undone")
    return (
      <div className="chat-undo muted small" data-testid="undo-files" data-status="undone">
        Правки файлов отменены
      </div>
    );
  if (!onUndo || !canUndoFiles(run as Record<string, unknown>)) return null;
  const undo = async () => {
    setBusy(true);
    try {
      if (await onUndo()) setAsking(false);
    } finally {
      setBusy(false);
    }
  };
  const partial = c.status === "undoing";
  const left = c.files.filter((f) => !f.restored);
  return (
    <div className="chat-undo" data-testid="undo-files" data-status={c.status}>
      {partial ? (
        <>
          <div className="small">{`Восстановлено ${c.restoredCount} из ${c.fileCount} файлов.`}</div>
          {left.length ? (
            <div className="small" role="status">
              <div>Отмена остановлена: эти файлы изменились или требуют проверки. Они не перезаписаны.</div>
              <ul data-testid="undo-conflicts">
                {left.map((f) => (
                  <li key={f.path} data-no-translate>
                    {f.path}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </>
      ) : null}
      {asking ? (
        <div className="chat-undo-confirm" role="dialog" aria-label="Отменить правки файлов">
          <div>Вернуть файлы к состоянию до этого ответа? Новые файлы будут удалены. Более поздние правки защищены проверкой.</div>
          <div className="muted small">
            {`Только встроенные файловые правки · ${c.fileCount}. Команды, внешние действия и созданные папки не отменяются.`}
          </div>
          <div className="chat-actions">
            <button type="button" className="btn small" disabled={busy} onClick={() => setAsking(false)}>
              Назад
            </button>
            <button type="button" className="btn small primary" data-testid="undo-files-confirm" disabled={busy} onClick={() => void undo()}>
              {busy ? "Восстанавливаем…" : "Отменить правки файлов"}
            </button>
          </div>
        </div>
      ) : (
        <button type="button" className="btn small" data-testid="undo-files-open" onClick={() => setAsking(true)}>
          {partial ? "Продолжить отмену" : "Отменить"}
        </button>
      )}
    </div>
  );
}
