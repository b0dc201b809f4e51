import { useState } from "react";
import { changedFilesHeader, splitPath, type ChangedFile } from "./liveStatus";

const SHOWN = 3;

function DiffView({ file, onClose }: { file: ChangedFile; onClose: () => void }) {
  return (
    <div className="diff-view" role="dialog" aria-label="Просмотр изменений" data-testid="change-diff">
      <div className="diff-head">
        <strong>Просмотр изменений</strong> <span data-no-translate>{file.path}</span>
        <button type="button" className="btn small" onClick={onClose}>
          Закрыть
        </button>
      </div>
      {file.lines.length ? (
        <table className="diff-lines" data-no-translate>
          <tbody>
            {file.lines.map((l, i) => (
              <tr key={i} className={`diff-${l.type}`}>
                <td className="diff-no">{l.oldNo ?? ""}</td>
                <td className="diff-no">{l.newNo ?? ""}</td>
                <td className="diff-sign">{l.type === "added" ? "+" : l.type === "removed" ? "−" : " "}</td>
                <td className="diff-text">{l.text}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : file.more ? null : (
        <div className="muted">Различий в тексте нет.</div>
      )}
      {file.more ? <div className="muted">{`… и ещё ${file.more} строк`}</div> : null}
    </div>
  );
}

/** "Изменённые файлы": what the finished work changed, each file opening its changed lines. */
export function ChangedFiles({ files }: { files: ChangedFile[] }) {
  const [all, setAll] = useState(false);
  const [open, setOpen] = useState<string | null>(null);
  if (!files.length) return null;
  const viewed = files.find((f) => f.path === open) ?? null;
  return (
    <div className="changed-files" data-testid="changed-files">
      <div className="changed-head">
        <span>{changedFilesHeader(files)}</span>
      </div>
      <ul>
        {(all ? files : files.slice(0, SHOWN)).map((f) => {
          const { dir, name } = splitPath(f.path);
          return (
            <li key={f.path}>
              <button type="button" className="changed-file" onClick={() => setOpen(open === f.path ? null : f.path)}>
                <span className="muted" data-no-translate>{dir}</span>
                <span data-no-translate>{name}</span>
                {f.isNew ? <span className="badge">новый</span> : null}
                <span className="muted" title={f.added === null ? "Полная статистика строк недоступна" : undefined} data-no-translate>
                  {f.added === null ? "—" : `+${f.added} −${f.removed ?? 0}`}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {files.length > SHOWN ? (
        <button type="button" className="btn small" onClick={() => setAll(!all)}>
          {all ? "Свернуть" : "Показать все"}
        </button>
      ) : null}
      {viewed ? <DiffView file={viewed} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}
