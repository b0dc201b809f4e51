import { SecretField } from "./SecretField";

export const GITHUB_TOKEN_SECRET = "integrations.github.token";

const TEXTS = {
  label: "Токен GitHub",
  saved: "Токен сохранён",
  unset: "Токен не задан",
  placeholder: "ghp_…",
  newPlaceholder: "Новый токен",
  inputLabel: "Токен GitHub",
  save: "Сохранить токен",
  remove: "Удалить токен",
  noStore: "Токены хранятся в защищённом хранилище приложения Velquin Desktop.",
};

export function ConnectorRows({ rows }: { rows: Set<string> }) {
  if (!rows.has("github")) return null;
  return (
    <>
      <SecretField secretKey={GITHUB_TOKEN_SECRET} texts={TEXTS} testId="github-token" stateTestId="github-token-state" showEnd />
      <span className="muted">Нужен для pull requests: github.com → Settings → Developer settings → Personal access tokens</span>
    </>
  );
}
