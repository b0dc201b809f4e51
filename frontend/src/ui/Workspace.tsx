import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth, useShell, useSettings, useChatListActions, useChatListPick, type ChatListView } from "../context/AppContext";
import { detectPlatform } from "../platform/environment";
import { emptyHistory, goBack, goForward, pushEntry, type HistoryEntry } from "../shell/history";
import { shellCommand } from "../shell/keyboard";
import { serviceById } from "../shell/workShell";
import { Rail } from "./Rail";
import { Sidebar } from "./Sidebar";
import { ViewPlaceholder, AgentsView } from "./Views";
import { ServiceView, useServiceNavigation } from "./ServiceView";
import { ChatView } from "./ChatView";
import { Icon } from "../icons/icons";
import { useFullscreen } from "./useFullscreen";
import { WindowControls, drawsWindowControls } from "./WindowControls";
import { useNarrowWindow } from "./useNarrowWindow";
import { FigureNotices } from "./FigureNotices";
import { OrbFigure } from "../orb/OrbFigure";
import { noticeScene } from "../orb/sceneRules";
import { getSettingPath } from "../settings/settings";
import { desktopNotifications } from "../notifications/desktopNotifications";
import { sidebarCollapsed } from "../sidebar/sidebarModel";
import { lazyView } from "./lazyView";

// the views past the chat load with their first opening: the window's first screen waits for none of them
const SettingsView = lazyView("settings", () => import("./SettingsView").then((m) => m.SettingsView));
const MarketplaceView = lazyView("plugins", () => import("./marketplace/MarketplaceView").then((m) => m.MarketplaceView));
const NotesView = lazyView("notion", () => import("./notes/NotesView").then((m) => m.default));
const DrawView = lazyView("draw", () => import("./draw/DrawView").then((m) => m.default));
const DesignView = lazyView("design", () => import("./design/DesignView").then((m) => m.default));
const ModelsView = lazyView("models", () => import("./models/ModelsView").then((m) => m.default));
const InboxView = lazyView("inbox", () => import("./inbox/InboxView").then((m) => m.default));
const LexView = lazyView("lex", () => import("./lex/LexView").then((m) => m.default));

export function viewTitle(view: string, chatTitle: string | null, service: string, noteTitle?: string | null): string {
  switch (view) {
    case "chat":
      return chatTitle || "Новый чат";
    case "plugins":
      return "Маркетплейс";
    case "models":
      return "Модели";
    case "agents":
      return "Агенты";
    case "notion":
      return noteTitle || "Notes";
    case "draw":
      return "Draw";
    case "lex":
      return "LEX";
    case "design":
      return "Design";
    case "inbox":
      return "Входящие";
    case "settings":
      return "Настройки";
    case "newtab":
      return "Новая вкладка";
    case "web":
      return "Страница";
    case "service":
      return serviceById(service)?.label ?? "Velquin Desktop";
    default:
      return "Velquin Desktop";
  }
}

const pickActiveId = (v: ChatListView) => v.activeChatId;
const pickActiveTitle = (v: ChatListView) => v.activeChatSession?.title ?? null;

export function Workspace() {
  const app = { ...useAuth(), ...useShell(), ...useSettings(), ...useChatListActions() };
  // the list's moves and a chat's own changes leave the frame alone: it shows only which chat is open and its title
  const activeChatId = useChatListPick(pickActiveId);
  const chatTitle = useChatListPick(pickActiveTitle);
  const { shell, workShell } = app;
  const narrow = useNarrowWindow();
  const collapsed = sidebarCollapsed(narrow, shell.innerCollapsed);
  const [settingsNavCollapsed, setSettingsNavCollapsed] = useState(false);
  const [history, setHistory] = useState(emptyHistory);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const mac = detectPlatform() === "macos";
  const windowControls = drawsWindowControls();
  const screen = useFullscreen();
  const notifyOnCompletion = getSettingPath(app.settings, "notifications.responseComplete") === true;
  useServiceNavigation(workShell);

  useEffect(() => {
    if (notifyOnCompletion) void desktopNotifications().requestPermissionOnce();
  }, [notifyOnCompletion]);

  // replaying an entry lands on the entry already current, which adds nothing
  useEffect(() => {
    setHistory((h) => pushEntry(h, shell.view, activeChatId));
  }, [shell.view, activeChatId]);

  const apply = useCallback(
    (entry: HistoryEntry) => {
      if (entry.view === "chat" && entry.chatId) app.selectChatSession(entry.chatId);
      else workShell.setView(entry.view);
    },
    [app, workShell],
  );

  const back = useCallback(() => {
    const r = goBack(history);
    if (!r) return;
    setHistory(r.history);
    apply(r.entry);
  }, [history, apply]);

  const forward = useCallback(() => {
    const r = goForward(history);
    if (!r) return;
    setHistory(r.history);
    apply(r.entry);
  }, [history, apply]);

  const toggleSidebar = useCallback(() => {
    if (shell.view === "settings") setSettingsNavCollapsed((v) => !v);
    else workShell.setInnerCollapsed(!shell.innerCollapsed);
  }, [shell.view, shell.innerCollapsed, workShell]);

  const openSettings = useCallback(
    (section = "general") => {
      app.setSettingsSection(section);
      workShell.setView("settings");
    },
    [app, workShell],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const command = shellCommand(e, mac);
      if (!command) return;
      const target = e.target as HTMLElement | null;
      const editable = !!target?.isContentEditable;
      // a terminal's keys are its program's (Ctrl+N is the shell's next line)
      const ownKeys = !!target?.closest?.("[data-own-keys]");
      const chat = app.current().activeChatSession;
      switch (command) {
        case "back":
          back();
          break;
        case "forward":
          forward();
          break;
        case "toggle-sidebar":
          if (editable) return;
          toggleSidebar();
          break;
        case "new-chat":
          // the composer, where the focus nearly always is, takes no Ctrl+N of its own
          if (ownKeys) return;
          app.createChatSession();
          break;
        case "settings":
          openSettings();
          break;
        case "rename-chat":
        case "pin-chat":
        case "archive-chat":
          if (shell.view !== "chat" || !chat) return;
          if (command === "pin-chat") app.updateChatSession(chat.id, { pinned: !chat.pinned }, { touch: false });
          else if (command === "archive-chat")
            app.updateChatSession(chat.id, { archived: true, pinned: false }, { touch: false });
          else window.dispatchEvent(new CustomEvent("velquin:chat-action", { detail: { action: "rename" } }));
          break;
        case "search-chats":
          if (shell.view !== "chat") return;
          if (shell.innerCollapsed) workShell.setInnerCollapsed(false);
          requestAnimationFrame(() => searchRef.current?.focus());
          break;
      }
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [mac, app, back, forward, toggleSidebar, openSettings, shell.view, shell.innerCollapsed, workShell]);

  const [noteTitle, setNoteTitle] = useState<string | null>(null);
  const title = viewTitle(shell.view, chatTitle, shell.service, noteTitle);
  const showSidebar = !collapsed && shell.view !== "settings";

  return (
    <div
      className="workspace"
      data-view={shell.view}
      data-fullscreen={screen.fullscreen ? "true" : undefined}
      data-fullscreen-transition={screen.transitioning ? "true" : undefined}
    >
      <Rail openSettings={openSettings} narrow={narrow} />
      {showSidebar ? <Sidebar searchRef={searchRef} narrow={narrow} /> : null}
      <main className="surface">
        <header className="topbar" data-drag-region={windowControls ? "" : undefined}>
          <div className="topbar-nav">
            {shell.view !== "settings" ? (
              <button
                className="icon-btn"
                aria-label={collapsed ? "Показать боковую панель" : "Скрыть боковую панель"}
                onClick={toggleSidebar}
              >
                <Icon name="sidebar" />
              </button>
            ) : null}
            <button className="icon-btn" aria-label="Назад" onClick={back} disabled={history.index <= 0}>
              <Icon name="back" />
            </button>
            <button
              className="icon-btn"
              aria-label="Вперёд"
              onClick={forward}
              disabled={history.index >= history.entries.length - 1}
            >
              <Icon name="forward" />
            </button>
          </div>
          <div className="topbar-title" data-testid="view-title">
            {title}
          </div>
          {windowControls ? <WindowControls /> : null}
        </header>
        {app.authExpired ? (
          <div className="banner" role="alert">
            Сессия Velquin ID истекла: Заметки, Draw и Design не синхронизируются с сервером.
            <button className="btn small" onClick={() => app.setStep("signin")}>
              Войти снова
            </button>
          </div>
        ) : null}
        <section className="view" aria-label={title}>
          {shell.view === "settings" ? (
            <SettingsView
              navCollapsed={settingsNavCollapsed}
              toggleNav={() => setSettingsNavCollapsed((v) => !v)}
              goBack={() => (history.index > 0 ? back() : workShell.setView("chat"))}
            />
          ) : shell.view === "agents" ? (
            <AgentsView />
          ) : shell.view === "service" ? (
            <ServiceView />
          ) : shell.view === "chat" ? (
            <ChatView />
          ) : shell.view === "notion" ? (
            <NotesView onTitle={setNoteTitle} />
          ) : shell.view === "draw" ? (
            <DrawView />
          ) : shell.view === "design" ? (
            <DesignView />
          ) : shell.view === "models" ? (
            <ModelsView />
          ) : shell.view === "plugins" ? (
            <MarketplaceView />
          ) : shell.view === "lex" ? (
            <LexView />
          ) : shell.view === "inbox" ? (
            <InboxView />
          ) : (
            <ViewPlaceholder view={shell.view} />
          )}
        </section>
      </main>
      <FigureNotices
        figure={(n) => {
          const scene = getSettingPath(app.settings, "orb.mode") === "off" ? null : noticeScene(n.kind, n.id);
          return scene ? <OrbFigure scene={scene} placement="inline" compact motion={getSettingPath(app.settings, "orb.motion") === "reduced" ? "reduced" : "system"} /> : null;
        }}
      />
    </div>
  );
}
