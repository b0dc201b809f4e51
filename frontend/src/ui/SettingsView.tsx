import { chatStore } from "../chat/session/chatStore";
import { useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useAuth, useShell, useSettings, useChatList, useNotices } from "../context/AppContext";
import { member, memberByName, errorText, type MemberName } from "../bridge/bridge";
import { isLocalOnlyEdition } from "../boot/profile";
import { detectPlatform, platformName } from "../platform/environment";
import { inDesktopWindow } from "../platform/shellServices";
import { getSettingPath } from "../settings/settings";
import { buildAccountExport, saveAccountExport } from "./settings/exportData";
import { ALL_SECTIONS, SETTINGS_GROUPS, resolveSection, searchSections } from "../shell/sections";
import { sectionRows } from "./settings/sectionRows";
import { KEYS, allKeys, removeKey } from "../storage/keys";
import { APP_VERSION } from "../boot/site";
import { ArchiveSection } from "./ArchiveSection";
import { Icon } from "../icons/icons";
import { useDesktopPower } from "../effects/DesktopEffects";
import { codeThemeVars } from "../effects/codeThemes";
import { desktopNotifications } from "../notifications/desktopNotifications";
import type { NotificationStatus } from "../notifications/notifications";
import { MailSettings } from "./settings/MailSettings";
import { ProviderSettings } from "./settings/ProviderSettings";
import { Choice, ErrorLine, Toggle } from "./settings/controls";
import { localModelGroups, LocalModelSection } from "./settings/LocalModelSections";
import { ConnectorSettings } from "./settings/ConnectorSettings";
import { AccountRows, BillingRows } from "./settings/AccountSections";
import { PersonalizationRows } from "./settings/PersonalizationSection";
import { ConnectorRows } from "./settings/ConnectorsSection";
import { DeveloperRows } from "./settings/DeveloperSection";

const SHORTCUTS = [
  "none",
  "CommandOrControl+Shift+Space",
  "CommandOrControl+Alt+Space",
  "CommandOrControl+Shift+V",
  "CommandOrControl+Alt+V",
];

export function shortcutLabel(value: string, mac: boolean): string {
  if (value === "none") return "Не назначено";
  const symbols: Record<string, string> = mac
    ? { CommandOrControl: "⌘", Shift: "⇧", Alt: "⌥", Space: "Space" }
    : { CommandOrControl: "Ctrl", Shift: "Shift", Alt: "Alt", Space: "Space" };
  return value
    .split("+")
    .map((p) => symbols[p] ?? p)
    .join(mac ? "" : "+");
}

const LIGHT_THEMES = ["velquin-light", "github-light", "solarized-light"];
const DARK_THEMES = ["velquin-dark", "github-dark", "monokai"];

function useCoreSwitch(path: string, command: MemberName) {
  const app = useSettings();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const value = getSettingPath(app.settings, path) === true;
  const set = async (next: boolean) => {
    const call = memberByName(command);
    setError(null);
    app.updateSetting(path, next);
    if (!call) return;
    setBusy(true);
    try {
      const answer = await call(next);
      app.updateSetting(path, typeof answer === "boolean" ? answer : next);
    } catch (e) {
      app.updateSetting(path, value);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { value, set, error, busy };
}

const STATUS_TEXT: Record<NotificationStatus, string> = {
  granted: "Уведомления разрешены",
  denied: "Уведомления не разрешены",
  unavailable: "Уведомления недоступны",
};

function NotificationCheck() {
  const app = useSettings();
  const [status, setStatus] = useState<NotificationStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<"sent" | "denied" | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void desktopNotifications()
      .status()
      .then((s) => live && setStatus(s));
    return () => {
      live = false;
    };
  }, []);

  const test = async () => {
    const service = desktopNotifications();
    setBusy(true);
    setOutcome(null);
    setError(null);
    try {
      let next = await service.status();
      if (next !== "granted") next = await service.requestPermission();
      setStatus(next);
      // "unavailable" may still be a shell that can show one: its refusal says more than we can
      if (next === "denied") {
        setOutcome("denied");
        return;
      }
      await service.send({ title: "Velquin Desktop", body: app.t("Так будут выглядеть уведомления о готовом ответе.") });
      setOutcome("sent");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="setting-row column" data-testid="notification-check">
      <div className="row spread">
        <span className="muted" data-testid="notification-status">
          {status ? STATUS_TEXT[status] : "Проверяем уведомления…"}
        </span>
        <button className="btn small" disabled={busy} onClick={() => void test()}>
          Проверить уведомление
        </button>
      </div>
      {outcome ? (
        <div className="muted" data-testid="notification-outcome">
          {outcome === "sent" ? "Тестовое уведомление отправлено" : "Система не разрешила показывать уведомления."}
        </div>
      ) : null}
      <ErrorLine text={error} prefix="Не удалось показать уведомление." />
    </div>
  );
}

function GeneralRows({ rows }: { rows: Set<string> }) {
  const app = { ...useAuth(), ...useSettings() };
  const s = app.settings;
  const mac = detectPlatform() === "macos";
  const get = (p: string) => String(getSettingPath(s, p));
  return (
    <>
      {rows.has("language") ? (
        <Choice
          label="Язык"
          value={get("general.language")}
          options={[
            ["ru", "Русский"],
            ["en", "English"],
          ]}
          onChange={(v) => app.updateSetting("general.language", v)}
        />
      ) : null}
      {rows.has("appearance") ? (
        <Choice
          label="Внешний вид"
          value={["light", "dark"].includes(get("appearance")) ? get("appearance") : "system"}
          options={[
            ["system", "Авто"],
            ["light", "Светлая"],
            ["dark", "Тёмная"],
          ]}
          onChange={(v) => app.updateSetting("appearance", v)}
        />
      ) : null}
      {rows.has("dock-icon") ? (
        <Choice
          label={mac ? "Значок в Dock" : "Значок приложения"}
          value={get("dockIcon")}
          options={[
            ["default", "Velquin"],
            ["orb", "Orb"],
            ["quorvanta", "Quorvanta"],
          ]}
          onChange={(v) => app.updateSetting("dockIcon", v)}
        />
      ) : null}
      {rows.has("first-setup") ? (
        <div className="setting-row">
          <span>Первая настройка</span>
          <button className="btn small" onClick={() => app.setStep("setup")}>
            Пройти снова
          </button>
        </div>
      ) : null}
      {rows.has("orb-mode") ? (
        <Choice
          label="Присутствие"
          value={get("orb.mode")}
          options={[
            ["always", "Всегда"],
            ["working", "При работе модели"],
            ["off", "Не отображается"],
          ]}
          onChange={(v) => app.updateSetting("orb.mode", v)}
        />
      ) : null}
      {rows.has("orb-motion") ? (
        <Choice
          label="Движение"
          value={get("orb.motion")}
          options={[
            ["system", "Системное"],
            ["reduced", "Уменьшенное"],
          ]}
          onChange={(v) => app.updateSetting("orb.motion", v)}
        />
      ) : null}
      {rows.has("notifications") ? (
        <Toggle
          label="Работа модели"
          checked={getSettingPath(s, "notifications.responseComplete") === true}
          onChange={(v) => app.updateSetting("notifications.responseComplete", v)}
        />
      ) : null}
      {rows.has("notification-test") ? <NotificationCheck /> : null}
    </>
  );
}

function CapabilityRows({ rows }: { rows: Set<string> }) {
  const app = { ...useAuth(), ...useSettings(), ...useChatList(), ...useNotices() };
  const s = app.settings;
  const on = (p: string) => getSettingPath(s, p) === true;
  const [exporting, setExporting] = useState<{ busy: boolean; done: number; total: number; error: string | null }>({
    busy: false,
    done: 0,
    total: 0,
    error: null,
  });

  const runExport = async () => {
    setExporting({ busy: true, done: 0, total: 0, error: null });
    try {
      const nativeChats = typeof member("chatStoreWrite") === "function";
      const file = await buildAccountExport({
        account: app.accountKey,
        user: app.user,
        settings: s,
        projects: app.projects,
        sessions: app.chatSessions,
        appVersion: APP_VERSION,
        chatStoreList: nativeChats ? member("chatStoreList") : undefined,
        chatStoreRead: nativeChats ? member("chatStoreRead") : undefined,
        notesStoreList: member("notesStoreList"),
        notesStoreRead: member("notesStoreRead"),
        drawStoreList: member("drawStoreList"),
        drawStoreRead: member("drawStoreRead"),
        progress: (done, total) => setExporting((x) => ({ ...x, done, total })),
      });
      await saveAccountExport(file, member("saveExportFile"));
      setExporting({ busy: false, done: 0, total: 0, error: null });
    } catch (e) {
      setExporting({ busy: false, done: 0, total: 0, error: errorText(e) || "Не удалось подготовить экспорт." });
    }
  };

  const reset = async () => {
    if (!window.confirm("Удалить локальные чаты, сохраненные настройки и рабочие данные на этом устройстве? Сессия входа останется.")) return;
    const account = app.accountKey;
    for (const key of allKeys()) {
      if (key.startsWith("velquin-desktop.chat.") || key.startsWith("velquin-quorvanta.chat.")) removeKey(key);
      else if (account && key.startsWith(`${KEYS.materialLibrary}:${encodeURIComponent(account)}:`)) removeKey(key);
    }
    removeKey(KEYS.settings);
    removeKey(KEYS.legacySettings);
    // through the store, so no cached chat comes back after the reset
    if (account) await chatStore.clearAllChats([account]);
    app.resetSettings();
  };

  return (
    <>
      {rows.has("chat-memory") ? (
        <Toggle label="Сохранять историю чатов" checked={on("capabilities.chatMemory")} onChange={(v) => app.updateSetting("capabilities.chatMemory", v)} />
      ) : null}
      {rows.has("network") ? (
        <Toggle label="Облачные модели" checked={on("capabilities.networkAccess")} onChange={(v) => app.updateSetting("capabilities.networkAccess", v)} />
      ) : null}
      {rows.has("local-only") ? (
        <Toggle label="Только на этом устройстве" checked={on("privacy.localStorageOnly")} onChange={(v) => app.updateSetting("privacy.localStorageOnly", v)} />
      ) : null}
      {rows.has("sync-notes") ? (
        <Toggle label="Синхронизация Notes" checked={on("sync.notes")} onChange={(v) => app.updateSetting("sync.notes", v)} />
      ) : null}
      {rows.has("sync-draw") ? (
        <Toggle label="Синхронизация Draw" checked={on("sync.draw")} onChange={(v) => app.updateSetting("sync.draw", v)} />
      ) : null}
      {rows.has("sync-design") ? (
        <Toggle
          label="Синхронизация Design"
          checked={on("design.syncEnabled")}
          onChange={(v) => {
            app.updateSetting("design.syncEnabled", v);
            if (!v) app.updateSetting("design.uploadOnReconnect", false);
          }}
        />
      ) : null}
      {rows.has("upload-design") ? (
        <Toggle
          label="Отправлять изменения Design при подключении"
          checked={on("design.syncEnabled") && on("design.uploadOnReconnect")}
          onChange={(v) => {
            app.updateSetting("design.uploadOnReconnect", v);
            if (v) app.updateSetting("design.syncEnabled", true);
          }}
        />
      ) : null}
      {rows.has("export") ? (
        <div className="setting-row column">
          <div className="row spread">
            <span>Экспорт данных</span>
            <button className="btn small" disabled={exporting.busy} onClick={runExport}>
              {exporting.busy
                ? app.t("Подготовка… {done}/{total}", { done: exporting.done, total: exporting.total })
                : "Экспортировать"}
            </button>
          </div>
          <ErrorLine text={exporting.error} />
        </div>
      ) : null}
      {rows.has("reset") ? (
        <div className="setting-row">
          <span>Удалить локальные данные</span>
          <button className="btn small danger" onClick={reset}>
            Очистить
          </button>
        </div>
      ) : null}
    </>
  );
}

function DesktopRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const mac = detectPlatform() === "macos";
  const platform = platformName(detectPlatform());
  const launch = useCoreSwitch("desktop.launchAtLogin", "setLaunchAtLogin");
  const tray = useCoreSwitch("desktop.menuBar", "setMenuBar");
  const power = useDesktopPower();
  const [shortcutError, setShortcutError] = useState<string | null>(null);
  const quick = String(getSettingPath(app.settings, "desktop.quickAccessShortcut"));
  const voice = String(getSettingPath(app.settings, "desktop.voiceShortcut"));
  // global shortcuts are the desktop window's: in the browser a pick would change nothing
  const desktop = inDesktopWindow();

  const setShortcut = async (which: "quickAccessShortcut" | "voiceShortcut", value: string) => {
    app.updateSetting(`desktop.${which}`, value);
    const payload = { quickAccessShortcut: quick, voiceShortcut: voice, [which]: value };
    setShortcutError(null);
    try {
      await member("setGlobalShortcuts")?.(payload);
    } catch (e) {
      setShortcutError(errorText(e));
    }
  };
  const options = (other: string): Array<[string, string]> =>
    SHORTCUTS.filter((v) => v === "none" || v !== other).map((v) => [v, shortcutLabel(v, mac)]);

  return (
    <>
      {rows.has("launch") ? (
        <div className="setting-row column">
          <Toggle label="Запуск при входе" checked={launch.value} disabled={launch.busy} onChange={launch.set} />
          <ErrorLine text={launch.error} />
        </div>
      ) : null}
      {rows.has("tray") ? (
        <div className="setting-row column">
          <Toggle label={mac ? "Строка меню" : "Системный трей"} checked={tray.value} disabled={tray.busy} onChange={tray.set} />
          <ErrorLine text={tray.error} />
        </div>
      ) : null}
      {rows.has("keep-awake") ? (
        <div className="setting-row column">
          <Toggle
            label={app.t("Не переводить {os} в сон", { os: platform ?? "компьютер" })}
            checked={getSettingPath(app.settings, "desktop.keepAwake") === true}
            disabled={power.pending || !power.available}
            onChange={(v) => app.updateSetting("desktop.keepAwake", v)}
          />
          <ErrorLine text={power.error} prefix="Не удалось изменить защиту от сна." />
        </div>
      ) : null}
      {rows.has("settings-shortcut") ? (
        <div className="setting-row">
          <span>Настройки</span>
          <kbd>{mac ? "⌘," : "Ctrl+,"}</kbd>
        </div>
      ) : null}
      {rows.has("quick") ? (
        <Choice label="Быстрый доступ" value={quick} options={options(voice)} disabled={!desktop} onChange={(v) => setShortcut("quickAccessShortcut", v)} />
      ) : null}
      {rows.has("voice") ? (
        <Choice label="Голосовой ввод" value={voice} options={options(quick)} disabled={!desktop} onChange={(v) => setShortcut("voiceShortcut", v)} />
      ) : null}
      {(rows.has("quick") || rows.has("voice")) && !desktop ? (
        <p className="muted" data-testid="shortcuts-desktop-only">
          Глобальные сочетания клавиш действуют только в окне приложения Velquin Desktop: в браузерной версии их не назначить.
        </p>
      ) : null}
      {rows.has("quick") || rows.has("voice") ? <ErrorLine text={shortcutError} /> : null}
    </>
  );
}

// Each preview wears its own theme's colours, whatever the window's mode.
function CodePreview({ font, size, theme, dark }: { font: string; size: number; theme: string; dark: boolean }) {
  const style = { ...codeThemeVars(theme, dark), fontFamily: font, fontSize: size } as CSSProperties;
  return (
    <pre className={`code-preview theme-${theme}`} style={style}>
      <span className="del">- function total(items) {"{"}</span>
      {"\n"}
      <span className="add">+ function total(items, tax = 0) {"{"}</span>
      {"\n"}
      {"    return items.reduce((s, i) => s + i.price, 0) * (1 + tax);\n  }"}
    </pre>
  );
}

function CodeRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const s = app.settings;
  const on = (p: string) => getSettingPath(s, p) === true;
  const font = String(getSettingPath(s, "code.fontFamily") ?? "");
  const size = Number(getSettingPath(s, "code.fontSize")) || 13;
  const light = String(getSettingPath(s, "code.lightTheme"));
  const dark = String(getSettingPath(s, "code.darkTheme"));
  return (
    <>
      {rows.has("font") ? (
        <label className="setting-row">
          <span>Шрифт кода</span>
          <input
            className="text-input"
            placeholder="JetBrains Mono"
            value={font}
            onChange={(e) => app.updateSetting("code.fontFamily", e.target.value)}
          />
        </label>
      ) : null}
      {rows.has("size") ? (
        <Choice
          label="Размер шрифта"
          value={String(size)}
          options={[12, 13, 14, 15].map((n) => [String(n), String(n)])}
          onChange={(v) => app.updateSetting("code.fontSize", Number(v))}
        />
      ) : null}
      {rows.has("wrap") ? <Toggle label="Переносить длинные строки" checked={on("code.wrap")} onChange={(v) => app.updateSetting("code.wrap", v)} /> : null}
      {rows.has("ligatures") ? <Toggle label="Лигатуры" checked={on("code.ligatures")} onChange={(v) => app.updateSetting("code.ligatures", v)} /> : null}
      {rows.has("theme") ? (
        <div className="setting-row column">
          <span>Тема подсветки</span>
          <div className="theme-pair">
            <div>
              <select aria-label="Светлая" value={light} onChange={(e) => app.updateSetting("code.lightTheme", e.target.value)}>
                {LIGHT_THEMES.map((t) => (
                  <option key={t} value={t}>
                    {t}
                  </option>
                ))}
              </select>
              <CodePreview font={font || "JetBrains Mono"} size={size} theme={light} dark={false} />
            </div>
            <div>
              <select aria-label="Тёмная" value={dark} onChange={(e) => app.updateSetting("code.darkTheme", e.target.value)}>
                {DARK_THEMES.map((t) => (
                  <option key={t} value={t}>
                    {t}
                  </option>
                ))}
              </select>
              <CodePreview font={font || "JetBrains Mono"} size={size} theme={dark} dark />
            </div>
          </div>
        </div>
      ) : null}
      {rows.has("classify") ? (
        <Toggle label="Классификация состояний" checked={on("code.classifySessions")} onChange={(v) => app.updateSetting("code.classifySessions", v)} />
      ) : null}
      {rows.has("auto-pr") ? <Toggle label="Готовить pull request" checked={on("code.autoPullRequests")} onChange={(v) => app.updateSetting("code.autoPullRequests", v)} /> : null}
      {rows.has("autofix") ? (
        <Toggle label="Следить за проверками и ревью" checked={on("code.autofixPullRequests")} onChange={(v) => app.updateSetting("code.autofixPullRequests", v)} />
      ) : null}
      {rows.has("auto-archive") ? <Toggle label="Архивировать после merge" checked={on("code.autoArchive")} onChange={(v) => app.updateSetting("code.autoArchive", v)} /> : null}
    </>
  );
}

function SectionBody({ id, rows }: { id: string; rows: Set<string> }): ReactNode {
  switch (id) {
    case "general":
      return <GeneralRows rows={rows} />;
    case "capabilities":
      return <CapabilityRows rows={rows} />;
    case "desktop":
      return <DesktopRows rows={rows} />;
    case "code":
      return <CodeRows rows={rows} />;
    case "archive":
    case "trash":
      return <ArchiveSection kind={id} rows={rows} />;
    case "providers":
      return <ProviderSettings />;
    case "profile":
      return <AccountRows rows={rows} />;
    case "billing":
      return <BillingRows rows={rows} />;
    case "personalization":
      return <PersonalizationRows rows={rows} />;
    case "connectors":
      return (
        <>
          <ConnectorRows rows={rows} />
          {rows.has("servers") || rows.has("add-server") ? <ConnectorSettings rows={rows} /> : null}
        </>
      );
    case "developer":
      return <DeveloperRows rows={rows} />;
    case "mail":
      return <MailSettings rows={rows} />;
    default:
      return localModelGroups(id) ? <LocalModelSection id={id} rows={rows} /> : <p className="muted">Этот раздел пока не готов в этой сборке.</p>;
  }
}

export function SettingsView({
  navCollapsed,
  toggleNav,
  goBack,
}: {
  navCollapsed: boolean;
  toggleNav: () => void;
  goBack: () => void;
}) {
  const app = { ...useAuth(), ...useShell(), ...useSettings() };
  const [query, setQuery] = useState("");
  const scroller = useRef<HTMLDivElement | null>(null);
  const localOnly = isLocalOnlyEdition();
  const mac = detectPlatform() === "macos";
  const os = platformName(detectPlatform()) ?? "компьютер";
  const section = resolveSection(app.settingsSection);
  const ctx = { mac, os, signedIn: !!app.user && !!app.authSession, localOnly };

  // the core holds the real state of launch at login and the tray
  useEffect(() => {
    const s = app.settings;
    // a refusal here shows on the switch itself when the user next turns it
    member("setLaunchAtLogin")?.(getSettingPath(s, "desktop.launchAtLogin") === true)?.catch?.(() => undefined);
    member("setMenuBar")?.(getSettingPath(s, "desktop.menuBar") === true)?.catch?.(() => undefined);
    Promise.resolve(member("getDesktopSettings")?.())
      .then((answer: { launchAtLogin?: unknown; menuBar?: unknown } | undefined) => {
        if (typeof answer?.launchAtLogin === "boolean") app.updateSetting("desktop.launchAtLogin", answer.launchAtLogin);
        if (typeof answer?.menuBar === "boolean") app.updateSetting("desktop.menuBar", answer.menuBar);
      })
      // without the core's answer the stored settings stand
      .catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const sections = useMemo(
    () => ALL_SECTIONS.filter((s) => !(localOnly && (s.id === "profile" || s.id === "billing"))),
    [localOnly],
  );
  const searching = query.trim().length > 0;
  const visible = useMemo(
    () => searchSections(searching ? sections : sections.filter((s) => s.id === section), (id) => sectionRows(id, ctx), query),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [sections, section, query, searching, mac, os, ctx.signedIn, localOnly],
  );
  const visibleIds = new Set(visible.map((v) => v.id));

  const choose = (id: string) => {
    setQuery("");
    app.setSettingsSection(id);
    scroller.current?.scrollTo?.({ top: 0 });
  };

  return (
    <div className="settings">
      <div className="settings-header">
        <button className="btn small" onClick={goBack}>
          <Icon name="back" size={14} /> Вернуться в приложение
        </button>
        <button className="icon-btn" aria-label="Навигация настроек" onClick={toggleNav}>
          <Icon name="sidebar" />
        </button>
        <h1>Настройки</h1>
      </div>
      <div className="settings-body">
        {navCollapsed ? null : (
          <nav className="settings-nav" aria-label="Разделы настроек">
            <input
              type="search"
              className="text-input"
              placeholder="Поиск"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => e.key === "Escape" && setQuery("")}
            />
            {SETTINGS_GROUPS.map((g) => {
              const items = g.sections.filter((s) => sections.includes(s) && (!searching || visibleIds.has(s.id)));
              if (!items.length) return null;
              return (
                <div key={g.label} className="settings-nav-group">
                  <div className="settings-nav-label">{g.label}</div>
                  {items.map((s) => (
                    <button
                      key={s.id}
                      className={!searching && s.id === section ? "settings-nav-item active" : "settings-nav-item"}
                      onClick={() => choose(s.id)}
                      data-section={s.id}
                    >
                      {s.label}
                    </button>
                  ))}
                </div>
              );
            })}
          </nav>
        )}
        <div className="settings-content" ref={scroller}>
          {searching && !visible.length ? <p className="muted">Ничего не найдено</p> : null}
          {visible.map((v) => {
            const info = ALL_SECTIONS.find((s) => s.id === v.id);
            return (
              <section key={v.id} className="settings-section" data-section={v.id}>
                <h2>{info?.label}</h2>
                {v.groups.map((g) => (
                  <div key={g.heading} className="settings-group">
                    {v.id !== "archive" && v.id !== "trash" && g.heading !== info?.label ? <h3>{g.heading}</h3> : null}
                    <SectionBody id={v.id} rows={new Set(g.rows)} />
                  </div>
                ))}
              </section>
            );
          })}
        </div>
      </div>
    </div>
  );
}
