// Where the host shows no folder dialog (the browser host), the project's folder is typed in and
// checked as the dialog's answer would be before it is taken.
import { useState } from "react";
import { errorText, member } from "../bridge/bridge";
import { checkedFolder } from "../sidebar/folderPath";

export function FolderPathField({ initial, onDone }: { initial: string; onDone: (path: string | null) => void }) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const submit = async () => {
    setChecking(true);
    const list = member("projectListDir") as ((path: string, relative: string) => Promise<unknown>) | undefined;
    const answer = await checkedFolder(text, list, errorText);
    setChecking(false);
    if ("error" in answer) setError(answer.error);
    else onDone(answer.path);
  };
  return (
    <form
      className="folder-path"
      data-testid="folder-path"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input
        className="inline-input"
        autoFocus
        value={text}
        placeholder="/home/user/project"
        aria-label="Путь к рабочей папке"
        aria-invalid={error ? true : undefined}
        data-no-translate
        onChange={(e) => {
          setText(e.target.value);
          setError(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") onDone(null);
        }}
      />
      <div className="folder-path-actions">
        <button type="submit" className="btn small primary" disabled={checking}>
          Подключить
        </button>
        <button type="button" className="btn small" onClick={() => onDone(null)}>
          Отмена
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert" data-no-translate>
          {error}
        </div>
      ) : null}
    </form>
  );
}
