import { useEffect, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { checkProviderKey } from "./providerForm";
import { ErrorLine } from "./controls";

export const GITHUB_TOKEN_SECRET = "integrations.github.token";

// A stored token is named by its last four characters only; a short one is not named at all.
export function maskedSecret(value: string): string {
  return value.length >= 12 ? `••••${value.slice(-4)}` : "••••";
}

type TokenState = { kind: "reading" } | { kind: "none" } | { kind: "set"; masked: string };

function GithubToken() {
  const getSecret = member("getSecret");
  const [state, setState] = useState<TokenState>({ kind: "reading" });
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    if (!getSecret) return;
    Promise.resolve(getSecret(GITHUB_TOKEN_SECRET))
      .then((v: unknown) => live && setState(typeof v === "string" && v ? { kind: "set", masked: maskedSecret(v) } : { kind: "none" }))
      .catch((e: unknown) => {
        if (!live) return;
        setState({ kind: "none" });
        setError(errorText(e));
      });
    return () => {
      live = false;
    };
  }, [getSecret]);
  if (!getSecret) return <p className="muted">Токены хранятся в защищённом хранилище приложения Velquin Desktop.</p>;

  const act = async (work: () => Promise<unknown>, next: TokenState) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      setState(next);
      setText("");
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
    if (set) void act(() => set(GITHUB_TOKEN_SECRET, checked.value), { kind: "set", masked: maskedSecret(checked.value) });
  };
  const remove = () => {
    const del = member("deleteSecret");
    if (del) void act(() => del(GITHUB_TOKEN_SECRET), { kind: "none" });
  };
  return (
    <div className="setting-row column" data-testid="github-token">
      <div className="setting-row">
        <span>Токен GitHub</span>
        <span className="muted" data-testid="github-token-state">
          {state.kind === "reading" ? "Проверяем…" : state.kind === "set" ? "Токен сохранён" : "Токен не задан"}
          {state.kind === "set" ? <span data-no-translate> {state.masked}</span> : null}
        </span>
      </div>
      <div className="row">
        <input
          type="password"
          className="text-input"
          autoComplete="off"
          placeholder={state.kind === "set" ? "Новый токен" : "ghp_…"}
          aria-label="Токен GitHub"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && save()}
        />
        <button className="btn small" disabled={busy || !text.trim()} onClick={save}>
          Сохранить токен
        </button>
        {state.kind === "set" ? (
          <button className="btn small" disabled={busy} onClick={remove}>
            Удалить токен
          </button>
        ) : null}
      </div>
      <span className="muted">Нужен для pull requests: github.com → Settings → Developer settings → Personal access tokens</span>
      <ErrorLine text={error} />
    </div>
  );
}

export function ConnectorRows({ rows }: { rows: Set<string> }) {
  return rows.has("github") ? <GithubToken /> : null;
}
