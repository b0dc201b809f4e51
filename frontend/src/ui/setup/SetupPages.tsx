import { useEffect, useState, type ReactNode } from "react";
import { errorText, member, memberByName, type MemberName } from "../../bridge/bridge";
import { useSettings } from "../../context/AppContext";
import type { PlatformId } from "../../platform/environment";
import { inDesktopWindow } from "../../platform/shellServices";
import { ALL_SECTIONS } from "../../shell/sections";
import { getSettingPath } from "../../settings/settings";
import { acceleratorKeys, trayLabel } from "./desktopText";
import { laterHint, localSummary, type LocalProvider, type Recommendation } from "./modelPage";
import { SOURCE_OPTIONS, USE_OPTIONS, WORK_OPTIONS, formatSize, toggleMany, toggleSingle, type ModelChoice } from "./pages";

function useSetting<T>(path: string): T {
  return getSettingPath(useSettings().settings, path) as T;
}

function Choice({ selected, onClick, children, className = "" }: { selected: boolean; onClick(): void; children: ReactNode; className?: string }) {
  return (
    <button
      type="button"
      className={`setup-choice ${className}${selected ? " selected" : ""}`}
      aria-pressed={selected}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function Switch({
  label,
  hint,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(value: boolean): void;
}) {
  return (
    <label className="setup-switch">
      <span>
        <span className="setup-switch-label">{label}</span>
        {hint ? <span className="setup-switch-hint">{hint}</span> : null}
      </span>
      <input
        type="checkbox"
        className="switch"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
    </label>
  );
}

// --- theme --------------------------------------------------------------------------------

const THEMES = [
  { value: "system", label: "Как в системе" },
  { value: "light", label: "Светлая" },
  { value: "dark", label: "Тёмная" },
] as const;

function Preview({ mode }: { mode: "light" | "dark" | "system" }) {
  if (mode === "system") {
    return (
      <span className="theme-preview split" aria-hidden="true">
        <Preview mode="light" />
        <Preview mode="dark" />
      </span>
    );
  }
  return (
    <span className={`theme-preview ${mode}`} aria-hidden="true">
      <span className="tp-side" />
      <span className="tp-main">
        <span className="tp-line" />
        <span className="tp-line short" />
        <span className="tp-input" />
      </span>
    </span>
  );
}

export function ThemePage() {
  const app = useSettings();
  const current = String(useSetting("appearance"));
  const selected = current === "light" || current === "dark" ? current : "system";
  return (
    <div className="setup-grid three">
      {THEMES.map((t) => (
        <Choice key={t.value} selected={selected === t.value} onClick={() => app.updateSetting("appearance", t.value)}>
          <Preview mode={t.value} />
          <span className="setup-choice-label">{t.label}</span>
        </Choice>
      ))}
    </div>
  );
}

// --- profile, work, uses, source ----------------------------------------------------------

export function ProfilePage({ name, setName }: { name: string; setName(v: string): void }) {
  return (
    <input
      className="text-input setup-name"
      placeholder="Имя"
      aria-label="Имя"
      maxLength={60}
      autoFocus
      value={name}
      onChange={(e) => setName(e.target.value.slice(0, 60))}
    />
  );
}

export function WorkPage() {
  const app = useSettings();
  const work = String(useSetting("profile.work") ?? "");
  return (
    <div className="setup-chips">
      {WORK_OPTIONS.map((o) => (
        <Choice
          key={o.value}
          className="chip"
          selected={work === o.value}
          onClick={() => app.updateSetting("profile.work", toggleSingle(work, o.value))}
        >
          {o.label}
        </Choice>
      ))}
    </div>
  );
}

export function UsesPage() {
  const app = useSettings();
  const uses = useSetting<string[] | undefined>("profile.uses") ?? [];
  return (
    <div className="setup-grid two">
      {USE_OPTIONS.map((o) => (
        <Choice key={o.id} selected={uses.includes(o.id)} onClick={() => app.updateSetting("profile.uses", toggleMany(uses, o.id))}>
          <span className="setup-choice-label">{o.label}</span>
          <span className="setup-choice-hint">{o.hint}</span>
        </Choice>
      ))}
    </div>
  );
}

export function SourcePage({ source, setSource }: { source: string; setSource(v: string): void }) {
  return (
    <div className="setup-chips">
      {SOURCE_OPTIONS.map((o) => (
        <Choice key={o.id} className="chip" selected={source === o.id} onClick={() => setSource(toggleSingle(source, o.id))}>
          {o.label}
        </Choice>
      ))}
    </div>
  );
}

// --- model --------------------------------------------------------------------------------

export function ModelPage({
  locals,
  recommendations,
  choice,
  onChoose,
}: {
  locals: LocalProvider[];
  recommendations: Recommendation[] | null;
  choice: ModelChoice;
  onChoose(choice: ModelChoice): void;
}) {
  const app = useSettings();
  const network = useSetting("capabilities.networkAccess") === true;
  return (
    <>
      <div className="setup-segment" role="group">
        <Choice selected={!network} onClick={() => app.updateSetting("capabilities.networkAccess", false)}>
          Только на компьютере
        </Choice>
        <Choice selected={network} onClick={() => app.updateSetting("capabilities.networkAccess", true)}>
          Компьютер и облако
        </Choice>
      </div>
      <div className="setup-models">
        {locals.map((p) => {
          const summary = localSummary(p.models);
          return (
            <Choice
              key={p.id}
              className="model"
              selected={choice.kind === "local" && choice.provider === p.id}
              onClick={() => onChoose({ kind: "local", provider: p.id })}
            >
              <span className="setup-choice-label">
                {app.t("Модели из {label}", { label: p.label })} <span className="badge">Уже на компьютере</span>
              </span>
              <span className="setup-choice-hint">
                <span data-no-translate>{summary.names}</span>
                {summary.more ? " " + app.t("и ещё {count}", { count: summary.more }) : null}
              </span>
            </Choice>
          );
        })}
        {recommendations === null
          ? [0, 1, 2].map((i) => <div key={i} className="setup-choice model skeleton-row" aria-hidden="true" />)
          : recommendations.map((r) => (
              <Choice
                key={r.variant.id}
                className="model"
                selected={choice.kind === "catalog" && choice.id === r.variant.id}
                onClick={() => onChoose({ kind: "catalog", id: r.variant.id, sizeBytes: r.variant.sizeBytes })}
              >
                <span className="setup-choice-label">
                  <span data-no-translate>{r.variant.name}</span>
                  {r.reason ? <span className="badge">{r.reason}</span> : null}
                </span>
                <span className="setup-choice-hint">{r.variant.sizeBytes ? formatSize(r.variant.sizeBytes) : ""}</span>
              </Choice>
            ))}
        <Choice className="model" selected={choice.kind === "later"} onClick={() => onChoose({ kind: "later" })}>
          <span className="setup-choice-label">Выберу позже</span>
          <span className="setup-choice-hint">{laterHint(network)}</span>
        </Choice>
      </div>
    </>
  );
}

// --- shortcut -----------------------------------------------------------------------------

/** A switch whose truth is the core's answer; it goes back when the call fails. */
function useCoreSwitch(path: string, memberName: MemberName) {
  const app = useSettings();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const value = getSettingPath(app.settings, path) === true;
  const set = async (next: boolean) => {
    app.updateSetting(path, next);
    const fn = memberByName(memberName);
    if (!fn) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await fn(next);
      app.updateSetting(path, typeof answer === "boolean" ? answer : next);
    } catch (e) {
      app.updateSetting(path, !next);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { value, busy, error, set };
}

// the settings section where the shortcuts are chosen
const SHORTCUT_SECTION = ALL_SECTIONS.find((s) => s.id === "desktop")?.label ?? "Приложение";

export function ShortcutPage({ platform }: { platform: PlatformId }) {
  const app = useSettings();
  const quick = String(useSetting("desktop.quickAccessShortcut") ?? "");
  const voice = String(useSetting("desktop.voiceShortcut") ?? "none");
  const launch = useCoreSwitch("desktop.launchAtLogin", "setLaunchAtLogin");
  const tray = useCoreSwitch("desktop.menuBar", "setMenuBar");
  const [shortcutError, setShortcutError] = useState<string | null>(null);
  // without the desktop window none of this page can be honoured: it says so once, not as errors
  const desktop = inDesktopWindow();

  // the shortcut the page shows is the one that works from now on
  useEffect(() => {
    const send = member("setGlobalShortcuts");
    if (!send || !desktop) return;
    let live = true;
    Promise.resolve(send({ quickAccessShortcut: quick, voiceShortcut: voice })).catch(
      (e: unknown) => live && setShortcutError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [quick, voice, desktop]);

  return (
    <>
      <div className="setup-keys" aria-label={quick}>
        {acceleratorKeys(quick, platform).map((k, i) => (
          <kbd key={i}>{k}</kbd>
        ))}
      </div>
      <p className="muted setup-caption">{app.t("Сочетание меняется в Настройках → {section}", { section: app.t(SHORTCUT_SECTION) })}</p>
      {!desktop ? (
        <p className="muted setup-caption" data-testid="setup-desktop-only">
          В браузерной версии сочетание, запуск при входе и значок в трее не работают: они действуют в окне приложения Velquin Desktop.
        </p>
      ) : null}
      {shortcutError ? (
        <p className="error-text" role="alert">
          {app.t("Сочетание не зарегистрировано: {error}", { error: shortcutError })}
        </p>
      ) : null}
      <div className="setup-switches">
        <Switch label="Открывать при входе в систему" checked={launch.value} disabled={!desktop || launch.busy} onChange={launch.set} />
        {launch.error ? <p className="error-text">{launch.error}</p> : null}
        <Switch
          label={trayLabel(platform)}
          hint="Быстрый доступ и состояние моделей"
          checked={tray.value}
          disabled={!desktop || tray.busy}
          onChange={tray.set}
        />
        {tray.error ? <p className="error-text">{tray.error}</p> : null}
      </div>
    </>
  );
}

// --- memory -------------------------------------------------------------------------------

export function MemoryPage() {
  const app = useSettings();
  const generate = useSetting("memory.generate") === true;
  const settings = app.settings;
  const chatMemory = getSettingPath(settings, "capabilities.chatMemory") !== false;
  const search = chatMemory && getSettingPath(settings, "memory.searchChats") === true;
  const sync = getSettingPath(settings, "sync.notes") === true && getSettingPath(settings, "sync.draw") === true;
  return (
    <>
      <div className="setup-switches">
        <Switch
          label="Создавать память из чатов"
          hint="Запоминать важное о вас и учитывать это в новых чатах"
          checked={generate}
          onChange={(v) => app.updateSetting("memory.generate", v)}
        />
        <Switch
          label="Искать в прошлых чатах"
          hint="Находить нужное в старых чатах, заметках и досках"
          checked={search}
          disabled={!chatMemory}
          onChange={(v) => app.updateSetting("memory.searchChats", v)}
        />
        <Switch
          label="Синхронизировать Notes и Draw"
          checked={sync}
          onChange={(v) => {
            app.updateSetting("sync.notes", v);
            app.updateSetting("sync.draw", v);
          }}
        />
      </div>
      <p className="muted setup-caption">
        Velquin отправляет анонимную статистику использования — без переписки и файлов. Отключается режимом «Только на
        этом устройстве» в настройках.
      </p>
    </>
  );
}
