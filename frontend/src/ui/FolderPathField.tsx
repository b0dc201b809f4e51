// Where the host shows no file or folder dialog (the browser host), the path is typed in and
// checked as the dialog's answer would be before it is taken.
import { useState } from "react";
import { errorText, member } from "../bridge/bridge";
import { checkedFolder, type TypedFolder } from "../sidebar/folderPath";

export interface PathFieldProps {
  initial?: string;
  label: string;
  placeholder: string;
  submit?: string;
  /** What the typed text comes to: the path taken, or why it cannot be (the core's checks). */
  check: (text: string) => Promise<TypedFolder>;
  onDone: (path: string | null) => void;
  className?: string;
  testId?: string;
}

export function PathField({ initial = "", label, placeholder, submit = "Подключить", check, onDone, className = "folder-path", testId = "folder-path" }: PathFieldProps) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const take = async () => {
    setChecking(true);
    const answer = await check(text).catch((e: unknown): TypedFolder => ({ error: errorText(e) }));
    setChecking(false);
    if ("error" in answer) setError(answer.error);
    else onDone(answer.path);
  };
  return (
    <form
      className={className}
      data-testid={testId}
      onSubmit={(e) => {
        e.preventDefault();
        void take();
      }}
    >
      <input
        className="inline-input"
        autoFocus
        value={text}
        placeholder={placeholder}
        aria-label={label}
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
          {submit}
        </button>
        <button type="button" className="btn small" onClick={() => onDone(null)}>
          Отмена
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert">
          {error}
        </div>
      ) : null}
    </form>
  );
}

/**
 * A path the core checks and takes (a command given the typed path in place of its dialog): what it
 * answers, or why it refused.
 */
export async function checkedByCore(text: string, take: (path: string) => Promise<string>): Promise<TypedFolder> {
  const path = text.trim();
  if (!path) return { error: "Укажите путь." };
  try {
    return { path: await take(path) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

/** A project's working folder, checked by listing it (the core refuses a missing folder there). */
export function FolderPathField({ initial, onDone }: { initial: string; onDone: (path: string | null) => void }) {
  const list = member("projectListDir") as ((path: string, relative: string) => Promise<unknown>) | undefined;
  return (
    <PathField
      initial={initial}
      label="Путь к рабочей папке"
      placeholder="/home/user/project"
      check={(text) => checkedFolder(text, list, errorText)}
      onDone={onDone}
    />
  );
}
