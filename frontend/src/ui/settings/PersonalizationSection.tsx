import { useState } from "react";
import { useAuth, useSettings } from "../../context/AppContext";
import { errorText } from "../../bridge/bridge";
import { getSettingPath } from "../../settings/settings";
import { USE_OPTIONS } from "../../settings/uses";
import { clearProfile, deleteItem, memoryItems, readProfile, type MemoryItem } from "../../tools/tools";
import { ErrorLine, Toggle } from "./controls";

const SECTION_LABEL: Record<MemoryItem["section"], string> = {
  preferences: "Предпочтение",
  profile: "О вас",
  topic: "Тема",
};

function MemoryList() {
  const { accountKey } = useAuth();
  const [profile, setProfile] = useState(() => readProfile(accountKey));
  const [error, setError] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const items = memoryItems(profile);
  const change = (work: () => typeof profile) => {
    setError(null);
    try {
      setProfile(work());
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className="setting-row column" data-testid="memory-items">
      {items.length === 0 ? <span className="muted">Память пуста</span> : null}
      {items.length ? (
        <ul className="settings-list">
          {items.map((item) => (
            <li key={`${item.section}-${item.index}`} className="row spread" data-memory-section={item.section}>
              <span>
                <span className="muted">{SECTION_LABEL[item.section]}: </span>
                <span data-no-translate>{item.section === "topic" ? `${item.title} — ${item.text}` : item.text}</span>
              </span>
              <button className="btn small" aria-label="Удалить из памяти" onClick={() => change(() => deleteItem(accountKey, item))}>
                Удалить
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {items.length ? (
        <div className="row">
          <button
            className="btn small danger"
            onClick={() => (confirmClear ? change(() => clearProfile(accountKey)) : setConfirmClear(true))}
            onBlur={() => setConfirmClear(false)}
          >
            {confirmClear ? "Очистить память?" : "Очистить память"}
          </button>
        </div>
      ) : null}
      <ErrorLine text={error} />
    </div>
  );
}

export function PersonalizationRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const s = app.settings;
  const on = (p: string) => getSettingPath(s, p) === true;
  const uses = Array.isArray(getSettingPath(s, "profile.uses")) ? (getSettingPath(s, "profile.uses") as string[]) : [];
  const chatMemory = on("capabilities.chatMemory");
  return (
    <>
      {rows.has("work") ? (
        <label className="setting-row">
          <span>Род занятий</span>
          <input
            className="text-input"
            maxLength={200}
            value={String(getSettingPath(s, "profile.work") ?? "")}
            onChange={(e) => app.updateSetting("profile.work", e.target.value)}
          />
        </label>
      ) : null}
      {rows.has("uses") ? (
        <div className="setting-row column">
          <span>Для чего вы пользуетесь Velquin</span>
          <div className="row wrap">
            {USE_OPTIONS.map((o) => (
              <label key={o.id} className="row">
                <input
                  type="checkbox"
                  checked={uses.includes(o.id)}
                  onChange={(e) => app.updateSetting("profile.uses", e.target.checked ? [...uses, o.id] : uses.filter((u) => u !== o.id))}
                />
                <span>{o.label}</span>
              </label>
            ))}
          </div>
        </div>
      ) : null}
      {rows.has("instructions") ? (
        <label className="setting-row column">
          <span>Постоянные указания</span>
          <textarea
            className="text-input"
            rows={4}
            maxLength={4000}
            placeholder="Например: отвечай кратко, код пиши на TypeScript"
            value={String(getSettingPath(s, "profile.instructions") ?? "")}
            onChange={(e) => app.updateSetting("profile.instructions", e.target.value)}
          />
        </label>
      ) : null}
      {rows.has("generate") ? (
        <Toggle label="Создавать память из чатов" checked={on("memory.generate")} onChange={(v) => app.updateSetting("memory.generate", v)} />
      ) : null}
      {rows.has("search-chats") ? (
        <Toggle
          label="Искать в прошлых чатах"
          checked={chatMemory && on("memory.searchChats")}
          disabled={!chatMemory}
          onChange={(v) => app.updateSetting("memory.searchChats", v)}
        />
      ) : null}
      {rows.has("sensitive") ? (
        <Toggle label="Запоминать личные темы" checked={on("memory.sensitive")} onChange={(v) => app.updateSetting("memory.sensitive", v)} />
      ) : null}
      {rows.has("items") ? <MemoryList /> : null}
    </>
  );
}
