// The model providers of the settings: which sources the chat's list asks, their addresses, the
// cloud providers' keys (kept only in the core's secure store) and the connection check.
import { useEffect, useState } from "react";
import { getSettingPath } from "../../settings/settings";
import { isLocalOnlyEdition } from "../../boot/profile";
import { useSettings } from "../../context/AppContext";
import { forgetProviderKeys, networkAllowed, probeProviders } from "../../chat/composer/useModels";
import type { ProbeResult } from "../../model/probe";
import { ruPlural } from "../../i18n/rules";
import { GIGACHAT_SCOPES, PROVIDER_ROWS, checkProviderAddress, keyName, type ProviderRow } from "./providerForm";
import { ProviderModelVisibility } from "./ModelVisibility";
import { SecretField } from "./SecretField";

function AddressRow({ row, stored, onSave }: { row: ProviderRow; stored: string; onSave: (value: string) => void }) {
  const [text, setText] = useState(stored);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setText(stored), [stored]);
  const commit = () => {
    const checked = checkProviderAddress(row.id, text);
    if (!checked.ok) return setError(checked.error);
    setError(null);
    if (checked.value !== stored) onSave(checked.value);
  };
  return (
    <div className="setting-row column">
      <label className="setting-row">
        <span>Адрес</span>
        <input
          className="text-input"
          data-testid={`provider-address-${row.id}`}
          value={text}
          spellCheck={false}
          onChange={(e) => setText(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => e.key === "Enter" && commit()}
        />
      </label>
      {error ? (
        <div className="error-text" role="alert" data-testid={`provider-address-error-${row.id}`}>
          {error}
        </div>
      ) : null}
    </div>
  );
}

const KEY_TEXTS = {
  label: "Ключ",
  saved: "Ключ сохранён",
  unset: "Ключ не задан",
  placeholder: "Ключ провайдера",
  newPlaceholder: "Новый ключ",
  inputLabel: "Ключ провайдера",
  save: "Сохранить ключ",
  remove: "Удалить ключ",
  noStore: "Ключи хранятся в защищённом хранилище приложения Velquin Desktop.",
};

/** The key is written and removed through the bridge and never read back onto the screen. */
function KeyRow({ row, onChanged }: { row: ProviderRow; onChanged: () => void }) {
  return <SecretField secretKey={keyName(row.id)} texts={KEY_TEXTS} testId={`provider-key-${row.id}`} stateTestId={`provider-key-state-${row.id}`} onChanged={onChanged} />;
}

function ProbeList({ results }: { results: ProbeResult[] }) {
  if (!results.length) return <p className="muted">Нет включённых провайдеров.</p>;
  return (
    <ul className="provider-probe" data-testid="provider-probe">
      {results.map((r) => (
        <li key={r.provider} data-provider={r.provider} data-ok={r.ok ? "true" : "false"}>
          <strong>{r.label}</strong>
          {": "}
          {r.ok ? `${r.count} ${ruPlural(r.count, "модель", "модели", "моделей")}` : <span data-no-translate>{r.error}</span>}
        </li>
      ))}
    </ul>
  );
}

function ConnectionCheck() {
  const { settings, runtimeUrl } = useSettings();
  const [busy, setBusy] = useState(false);
  const [results, setResults] = useState<ProbeResult[] | null>(null);
  const run = async () => {
    setBusy(true);
    try {
      setResults(await probeProviders(runtimeUrl, settings));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="setting-row column">
      <div className="row spread">
        <span>Проверка подключения</span>
        <button className="btn small" data-testid="provider-probe-run" disabled={busy} onClick={() => void run()}>
          {busy ? "Проверяем…" : "Проверить подключение"}
        </button>
      </div>
      {results ? <ProbeList results={results} /> : null}
    </div>
  );
}

function ProviderBlock({ row }: { row: ProviderRow }) {
  const app = useSettings();
  const path = `modelProviders.${row.id}`;
  const enabled = getSettingPath(app.settings, `${path}.enabled`) === true;
  const base = String(getSettingPath(app.settings, `${path}.baseUrl`) ?? "");
  const scope = String(getSettingPath(app.settings, `${path}.scope`) || GIGACHAT_SCOPES[0]);
  return (
    <div className="provider-settings-block" data-provider={row.id}>
      <h3>{row.title}</h3>
      <label className="setting-row">
        <span>{enabled ? "Включён" : "Выключен"}</span>
        <input
          type="checkbox"
          role="switch"
          className="switch"
          data-testid={`provider-enabled-${row.id}`}
          checked={enabled}
          onChange={(e) => app.updateSetting(`${path}.enabled`, e.target.checked)}
        />
      </label>
      {row.address ? <AddressRow row={row} stored={base} onSave={(v) => app.updateSetting(`${path}.baseUrl`, v)} /> : null}
      {row.id === "gigachat" ? (
        <label className="setting-row">
          <span>Тип доступа</span>
          <select aria-label="Тип доступа" value={scope} onChange={(e) => app.updateSetting(`${path}.scope`, e.target.value)}>
            {GIGACHAT_SCOPES.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {row.key ? <KeyRow row={row} onChanged={() => forgetProviderKeys(app.runtimeUrl, app.settings)} /> : null}
    </div>
  );
}

/** The whole providers section of the settings. */
export function ProviderSettings() {
  const { settings } = useSettings();
  const cloud = networkAllowed(settings);
  // the on-premises edition has no cloud providers at all
  const rows = isLocalOnlyEdition() ? PROVIDER_ROWS.filter((r) => !r.cloud) : PROVIDER_ROWS;
  return (
    <div className="provider-settings" data-testid="provider-settings">
      {PROVIDER_ROWS.filter((r) => !r.cloud).map((r) => (
        <ProviderBlock key={r.id} row={r} />
      ))}
      {cloud || rows.length < PROVIDER_ROWS.length ? null : (
        <p className="muted" data-testid="provider-cloud-off">
          Облачные провайдеры и Codex работают, когда в разделе «Возможности» включены «Облачные модели» и выключен режим «Только на этом устройстве».
        </p>
      )}
      {rows.filter((r) => r.cloud).map((r) => (
        <ProviderBlock key={r.id} row={r} />
      ))}
      <ConnectionCheck />
      <h3>Модели в списке</h3>
      <ProviderModelVisibility />
    </div>
  );
}
