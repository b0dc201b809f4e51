// The switches that choose which cloud models the chat's picker offers.
import { useMemo, useState } from "react";
import { PROVIDER_LABELS, type ModelEntry } from "../../model/modelList";
import { setVisible, visibilityGroups } from "../../chat/composer/modelVisibility";
import { useVisibility } from "../../chat/composer/useVisibility";
import { useModels } from "../../chat/composer/useModels";
import { useAuth, useSettings } from "../../context/AppContext";

export const VISIBILITY_SAVE_ERROR = "Не удалось сохранить выбор моделей: хранилище недоступно.";

export function ModelVisibility({ account, models }: { account: string | null; models: ModelEntry[] }) {
  const store = useVisibility(account);
  const [failed, setFailed] = useState(false);
  const groups = useMemo(() => visibilityGroups(models, store), [models, store]);
  const change = (ids: string[], visible: boolean) => {
    const ok = setVisible(account, models, ids, visible);
    // a saved choice comes back through the visibility event
    setFailed(!ok);
  };
  if (!groups.length) return <p className="muted">Облачные модели появятся здесь, когда провайдер подключён и отвечает.</p>;
  return (
    <div className="model-visibility" data-testid="model-visibility">
      {failed ? (
        <p className="settings-error" role="alert">
          {VISIBILITY_SAVE_ERROR}
        </p>
      ) : null}
      {groups.map((g) => {
        const all = g.models.every((m) => m.visible);
        return (
          <fieldset key={g.key} className="settings-group" data-catalogue={g.key}>
            <legend>
              {PROVIDER_LABELS[g.provider] ?? g.provider} <span className="muted small">{g.address}</span>
            </legend>
            <label className="settings-toggle">
              <input type="checkbox" checked={all} onChange={(e) => change(g.models.filter((m) => m.visible !== e.target.checked).map((m) => m.id), e.target.checked)} />
              Показывать все
            </label>
            {g.models.map((m) => (
              <label key={m.id} className="settings-toggle">
                <input type="checkbox" data-model={m.id} checked={m.visible} onChange={(e) => change([m.id], e.target.checked)} />
                {m.name}
              </label>
            ))}
          </fieldset>
        );
      })}
    </div>
  );
}

/** The switches over the live model list of the signed-in account. */
export function ProviderModelVisibility() {
  const { accountKey } = useAuth();
  const { settings, runtimeUrl } = useSettings();
  const { models } = useModels(runtimeUrl, settings);
  return <ModelVisibility account={accountKey} models={models} />;
}
