// A key or token of the core's secure store: written and removed through the bridge, never shown
// back whole (at most its last four characters, when the field asks for them).
import { useEffect, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { checkProviderKey } from "./providerForm";

export interface SecretTexts {
  label: string;
  saved: string;
  unset: string;
  placeholder: string;
  newPlaceholder: string;
  inputLabel: string;
  save: string;
  remove: string;
  noStore: string;
}

// A short secret is not named at all: four of its few characters would say too much.
export function maskedSecret(value: string): string {
  return value.length >= 12 ? `••••${value.slice(-4)}` : "••••";
}

type State = { kind: "reading" } | { kind: "none" } | { kind: "set"; end: string };

export function SecretField({
  secretKey,
  texts,
  testId,
  stateTestId,
  showEnd = false,
  onChanged,
}: {
  secretKey: string;
  texts: SecretTexts;
  testId: string;
  stateTestId: string;
  showEnd?: boolean;
  onChanged?: () => void;
}) {
  const getSecret = member("getSecret");
  const [state, setState] = useState<State>({ kind: "reading" });
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    if (!getSecret) return;
    Promise.resolve(getSecret(secretKey))
      .then((v: unknown) => live && setState(typeof v === "string" && v ? { kind: "set", end: maskedSecret(v) } : { kind: "none" }))
      .catch((e: unknown) => {
        if (!live) return;
        setState({ kind: "none" });
        setError(errorText(e));
      });
    return () => {
      live = false;
    };
  }, [getSecret, secretKey]);
  if (!getSecret) return <p className="muted">{texts.noStore}</p>;

  const act = async (work: () => Promise<unknown>, next: State) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      setState(next);
      setText("");
      onChanged?.();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const save = () => {
    const checked = checkProviderKey(text);
    if (!checked.ok) return setError(checked.error);
    const set = member("setSecret");
    if (set) void act(() => set(secretKey, checked.value), { kind: "set", end: maskedSecret(checked.value) });
  };
  const remove = () => {
    const del = member("deleteSecret");
    if (del) void act(() => del(secretKey), { kind: "none" });
  };
  return (
    <div className="setting-row column" data-testid={testId}>
      <div className="setting-row">
        <span>{texts.label}</span>
        <span className="muted" data-testid={stateTestId}>
          {state.kind === "reading" ? "Проверяем…" : state.kind === "set" ? texts.saved : texts.unset}
          {state.kind === "set" && showEnd ? <span data-no-translate> {state.end}</span> : null}
        </span>
      </div>
      <div className="row">
        <input
          type="password"
          className="text-input"
          autoComplete="off"
          placeholder={state.kind === "set" ? texts.newPlaceholder : texts.placeholder}
          aria-label={texts.inputLabel}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && save()}
        />
        <button className="btn small" disabled={busy || !text.trim()} onClick={save}>
          {texts.save}
        </button>
        {state.kind === "set" ? (
          <button className="btn small" disabled={busy} onClick={remove}>
            {texts.remove}
          </button>
        ) : null}
      </div>
      {error ? (
        <div className="error-text" role="alert">
          <span data-no-translate>{error}</span>
        </div>
      ) : null}
    </div>
  );
}
