import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth, useShell, useSettings, useNotices } from "../context/AppContext";
import { isLocalOnlyEdition } from "../boot/profile";
import { SERVICES } from "../shell/workShell";
import { unreadBadge } from "../sidebar/sidebarModel";
import { displayLocale } from "../i18n/translate";
import { KEYS, readText, writeText } from "../storage/keys";
import { RELEASES, releaseMarker, releasesFrom, releaseSummary, type Release } from "./releases";
import { APP_VERSION } from "../boot/site";
import { openSitePage } from "./sitePage";
import { AppIcon, Icon } from "../icons/icons";
import { useAppUpdate } from "./useAppUpdate";
import { mayInstall, updateButtonLabel } from "../shell/appUpdate";
import { useDialog, useDismiss } from "../shell/popup";
import { useNarrowWindow } from "./useNarrowWindow";
import { MAIL_CHANGED, useMailAsk } from "./inbox/mailApi";
import { MODAL_LAYER, POPUP_LAYER } from "../shell/modalLayer";

function useUnreadCount(): number {
  const [count, setCount] = useState(0);
  const mail = useMailAsk();
  useEffect(() => {
    if (!mail) {
      setCount(0);
      return;
    }
    let running = false;
    let again = false;
    const ask = async () => {
      if (document.hidden) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        const answer = await mail("unread_count");
        const n = typeof answer === "number" ? answer : Number((answer as { count?: unknown })?.count ?? 0);
        setCount(Number.isFinite(n) ? n : 0);
      } catch {
        // the badge keeps its last value
      } finally {
        running = false;
        if (again) {
          again = false;
          void ask();
        }
      }
    };
    void ask();
    const timer = setInterval(ask, 120_000);
    const onVisible = () => !document.hidden && void ask();
    window.addEventListener(MAIL_CHANGED, ask);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener(MAIL_CHANGED, ask);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [mail]);
  return count;
}

function formatDay(date: string): string {
  const d = new Date(date);
  if (Number.isNaN(d.getTime())) return date;
  return new Intl.DateTimeFormat(displayLocale(), { day: "numeric", month: "short" }).format(d);
}

function NotificationPanel() {
  const { language } = useSettings();
  const tabs = ["Все", "Обновления", "Сообщения"] as const;
  const [tab, setTab] = useState(0);
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const items = tab === 2 ? [] : releasesFrom(APP_VERSION);
  const onKey = (e: React.KeyboardEvent) => {
    let next = tab;
    if (e.key === "ArrowRight") next = (tab + 1) % tabs.length;
    else if (e.key === "ArrowLeft") next = (tab + tabs.length - 1) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    else return;
    e.preventDefault();
    setTab(next);
    refs.current[next]?.focus();
  };
  return (
    <div className="popover notifications" role="dialog" aria-label="Уведомления" {...POPUP_LAYER}>
      <div className="tabs" role="tablist" onKeyDown={onKey}>
        {tabs.map((label, i) => (
          <button
            key={label}
            ref={(el) => {
              refs.current[i] = el;
            }}
            role="tab"
            aria-selected={i === tab}
            tabIndex={i === tab ? 0 : -1}
            className={i === tab ? "tab active" : "tab"}
            onClick={() => setTab(i)}
          >
            {label}
          </button>
        ))}
      </div>
      {items.length ? (
        <ul className="notification-list">
          {items.map((r) => (
            <li key={r.version}>
              <div className="notification-head">
                <strong>Velquin Desktop {r.version}</strong>
                <span className="muted">{formatDay(r.date)}</span>
              </div>
              <div data-no-translate>{releaseSummary(r, language)}</div>
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">Уведомлений пока нет</p>
      )}
    </div>
  );
}

export function ReleaseNotes({ release, onClose }: { release: Release; onClose: () => void }) {
  const { language } = useSettings();
  const ref = useRef<HTMLDivElement | null>(null);
  useDialog(ref, onClose);
  return (
    <div className="backdrop" {...MODAL_LAYER} onClick={onClose}>
      <div
        ref={ref}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Что нового"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <h2>Что нового</h2>
        <div className="muted">Velquin Desktop {release.version}</div>
        <ul data-no-translate>
          {release.highlights[language].map((h, i) => (
            <li key={i}>
              <strong>{h.title}</strong>
              {h.title && h.text !== h.title ? ` — ${h.text}` : null}
            </li>
          ))}
        </ul>
        <button className="btn primary" onClick={onClose}>
          Закрыть
        </button>
      </div>
    </div>
  );
}

function ProfileMenu({ openSettings, onClose }: { openSettings: (section: string) => void; onClose: () => void }) {
  const app = useAuth();
  const { notify } = useNotices();
  const openPage = (path: string) => openSitePage(path, notify);
  const localOnly = isLocalOnlyEdition();
  const plan = localOnly ? "On-premise" : "Free";
  const name = app.user?.name || app.user?.login || app.user?.email || "User";
  const [workspaces, setWorkspaces] = useState(false);
  const narrow = useNarrowWindow(767);
  const act = (fn: () => void) => () => {
    onClose();
    fn();
  };
  if (workspaces && narrow) {
    return (
      <div className="popover profile-menu" role="menu" {...POPUP_LAYER}>
        <button className="menu-item" role="menuitem" onClick={() => setWorkspaces(false)}>
          Назад
        </button>
        <div className="menu-item static">Личное</div>
        <button className="menu-item" role="menuitem" disabled>
          Создать команду <span className="badge">soon</span>
        </button>
      </div>
    );
  }
  return (
    <div className="popover profile-menu" role="menu" {...POPUP_LAYER}>
      <div className="menu-head">
        <div className="menu-name" data-no-translate>
          {name}
        </div>
        <div className="muted">Личное</div>
      </div>
      <button className="menu-item" role="menuitem" aria-haspopup="menu" onClick={() => setWorkspaces((v) => !v)}>
        Личное <Icon name="chevron" size={14} />
      </button>
      {workspaces && !narrow ? (
        <div className="submenu" role="menu">
          <div className="menu-item static">Личное</div>
          <button className="menu-item" role="menuitem" disabled>
            Создать команду <span className="badge">soon</span>
          </button>
        </div>
      ) : null}
      <div className="menu-item static">
        {plan}
        {plan === "Free" ? (
          <button className="btn small" disabled>
            Повысить тариф <span className="badge">soon</span>
          </button>
        ) : null}
      </div>
      <button className="menu-item" role="menuitem" disabled>
        Кредиты <span className="badge">soon</span>
      </button>
      <div className="menu-sep" />
      <button className="menu-item" role="menuitem" onClick={act(() => openSettings("profile"))}>
        Аккаунт
      </button>
      <button className="menu-item" role="menuitem" onClick={act(() => openSettings("general"))}>
        Настройки <span className="hint">Ctrl+,</span>
      </button>
      <div className="menu-sep" />
      {!localOnly ? (
        <>
          <button className="menu-item" role="menuitem" onClick={act(() => openPage("/product/quorvanta"))}>
            Главная страница
          </button>
          <button className="menu-item" role="menuitem" onClick={act(() => openPage("/support"))}>
            Помощь
          </button>
        </>
      ) : null}
      <button className="menu-item" role="menuitem" onClick={act(() => openPage("/docs/"))}>
        Документация
      </button>
      <button
        className="menu-item"
        role="menuitem"
        onClick={act(() => window.dispatchEvent(new CustomEvent("velquin:menu-command", { detail: "whats-new" })))}
      >
        Что нового
      </button>
      {!localOnly ? (
        <>
          <div className="menu-sep" />
          <button className="menu-item" role="menuitem" onClick={act(app.signOut)}>
            Выйти
          </button>
        </>
      ) : null}
    </div>
  );
}

export function Rail({ openSettings, narrow }: { openSettings: (section: string) => void; narrow: boolean }) {
  const app = { ...useAuth(), ...useShell(), ...useSettings() };
  const { shell, workShell } = app;
  const unread = useUnreadCount();
  const [panel, setPanel] = useState<"none" | "notifications" | "profile">("none");
  const closePanel = useCallback(() => setPanel("none"), []);
  const notificationsArea = useRef<HTMLDivElement | null>(null);
  const profileArea = useRef<HTMLDivElement | null>(null);
  useDismiss(notificationsArea, panel === "notifications", closePanel);
  useDismiss(profileArea, panel === "profile", closePanel);
  const [notes, setNotes] = useState<Release | null>(null);
  const current = RELEASES.find((r) => r.version === APP_VERSION) ?? null;

  useEffect(() => setPanel("none"), [app.accountKey]);

  useEffect(() => {
    if (!current) return;
    const marker = releaseMarker(current);
    if (readText(KEYS.whatsNew) === marker) return;
    writeText(KEYS.whatsNew, marker);
    const timer = setTimeout(() => setNotes(current), 900);
    return () => clearTimeout(timer);
  }, [current]);

  useEffect(() => {
    const onCommand = (e: Event) => {
      if ((e as CustomEvent).detail === "whats-new" && current) setNotes(current);
    };
    window.addEventListener("velquin:menu-command", onCommand);
    return () => window.removeEventListener("velquin:menu-command", onCommand);
  }, [current]);

  const choose = useCallback(
    (id: string) => {
      workShell.setService(id);
      if (id === "plugins" || id === "models") workShell.setInnerCollapsed(true);
      else if (workShell.get().innerCollapsed && !narrow) workShell.setInnerCollapsed(false);
    },
    [workShell, narrow],
  );

  const update = useAppUpdate();
  const updateLabel = updateButtonLabel(update.state, app.t);

  const initials = (app.user?.name || app.user?.email || "U").slice(0, 1).toUpperCase();
  const plan = isLocalOnlyEdition() ? "On-premise" : "Free";

  return (
    <nav className="rail" aria-label="Сервисы">
      <div className="rail-mark">
        <AppIcon size={28} />
      </div>
      {SERVICES.filter((s) => s.rail).map((s) => (
        <button
          key={s.id}
          className={s.id === shell.service && shell.view !== "settings" ? "rail-item active" : "rail-item"}
          aria-label={s.label}
          title={s.label}
          aria-disabled={s.soon ? true : undefined}
          onClick={() => (s.soon ? undefined : choose(s.id))}
          data-service={s.id}
        >
          <Icon name={s.id} />
          {s.soon ? <span className="badge">Soon</span> : null}
          {s.id === "inbox" && unreadBadge(unread) ? <span className="count">{unreadBadge(unread)}</span> : null}
        </button>
      ))}
      <div className="rail-spacer" />
      {update.controller && updateLabel ? (
        <button
          className="rail-update"
          data-phase={update.state.phase}
          title={updateLabel}
          disabled={!mayInstall(update.state)}
          onClick={() => void update.controller?.install()}
        >
          {updateLabel}
        </button>
      ) : null}
      <div className="rail-anchor" ref={notificationsArea}>
        <button
          className="rail-item"
          aria-label="Уведомления"
          title="Уведомления"
          onClick={() => setPanel((p) => (p === "notifications" ? "none" : "notifications"))}
        >
          <Icon name="bell" />
        </button>
        {panel === "notifications" ? <NotificationPanel /> : null}
      </div>
      <div className="rail-anchor" ref={profileArea}>
        <button
          className="avatar"
          title={`${app.user?.name || app.user?.email || "User"} · ${plan}`}
          aria-label="Профиль"
          onClick={() => setPanel((p) => (p === "profile" ? "none" : "profile"))}
        >
          {initials}
        </button>
        {panel === "profile" ? <ProfileMenu openSettings={openSettings} onClose={closePanel} /> : null}
      </div>
      {notes ? <ReleaseNotes release={notes} onClose={() => setNotes(null)} /> : null}
    </nav>
  );
}
