import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useAuth, useShell, useSettings, useChatList, useChatListActions, useChatListPick } from "../context/AppContext";
import { member, errorText } from "../bridge/bridge";
import { ErrorNote } from "./ErrorNote";
import { newChatId, type ChatSession } from "../chat/session/chatSessions";
import { movedToProject } from "../chat/session/chatActions";
import { RUN_STATE_LABELS } from "../chat/session/runStates";
import { useChatMarker } from "../chat/session/useAttention";
import { sameFields } from "../chat/session/useShown";
import { displayLocale, translateText } from "../i18n/translate";
import { KEYS, readJson, readText, removeKey, writeJson, writeText } from "../storage/keys";
import {
  SIDEBAR_DEFAULT_WIDTH,
  chatsOfProject,
  chatsWithoutProject,
  clampWidth,
  groupByDate,
  parseStoredWidth,
  searchChats,
  sidebarProjects,
  type SidebarProject,
} from "../sidebar/sidebarModel";
import { serviceById } from "../shell/workShell";
import { useSidebarSlotRef } from "./sidebarSlot";
import { Icon } from "../icons/icons";
import { useDialog, useDismiss } from "../shell/popup";
import { FolderPathField } from "./FolderPathField";
import { ContextDialog } from "../chat/lex";
import { inDesktopWindow } from "../platform/shellServices";
import { MODAL_LAYER, POPUP_LAYER } from "../shell/modalLayer";

const DRAG_TYPE = "text/velquin-chat";

function useStoredList(key: string): [string[], (id: string) => void] {
  const [list, setList] = useState<string[]>(() => {
    const v = readJson<unknown>(key, []);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  });
  const toggle = (id: string) =>
    setList((l) => {
      const next = l.includes(id) ? l.filter((x) => x !== id) : [...l, id];
      writeJson(key, next);
      return next;
    });
  return [list, toggle];
}

function WidthHandle({ width, setWidth }: { width: number; setWidth: (w: number, store: boolean) => void }) {
  const start = useRef<{ x: number; w: number; dragging: boolean } | null>(null);
  return (
    <div
      className="sidebar-handle"
      role="separator"
      aria-orientation="vertical"
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        (e.target as HTMLElement).setPointerCapture(e.pointerId);
        start.current = { x: e.clientX, w: width, dragging: false };
      }}
      onPointerMove={(e) => {
        const s = start.current;
        if (!s) return;
        const dx = e.clientX - s.x;
        if (!s.dragging && Math.abs(dx) < 3) return;
        s.dragging = true;
        setWidth(clampWidth(s.w + dx), false);
      }}
      onPointerUp={(e) => {
        const s = start.current;
        start.current = null;
        if (s?.dragging) setWidth(clampWidth(s.w + e.clientX - s.x), true);
      }}
      onDoubleClick={() => setWidth(SIDEBAR_DEFAULT_WIDTH, true)}
      onKeyDown={(e) => {
        if (e.key === "ArrowLeft") setWidth(clampWidth(width - 16), true);
        else if (e.key === "ArrowRight") setWidth(clampWidth(width + 16), true);
        else if (e.key === "Home" || e.key === "Enter") setWidth(SIDEBAR_DEFAULT_WIDTH, true);
        else return;
        e.preventDefault();
      }}
    />
  );
}

function RenameField({ value, onDone }: { value: string; onDone: (v: string | null) => void }) {
  const [text, setText] = useState(value);
  return (
    <input
      className="inline-input"
      autoFocus
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") onDone(text);
        else if (e.key === "Escape") onDone(null);
      }}
      onBlur={() => onDone(null)}
    />
  );
}

function AddToProject({ chat, projects, onClose }: { chat: ChatSession; projects: SidebarProject[]; onClose: () => void }) {
  const app = { ...useSettings(), ...useChatList() };
  const { t } = app;
  const [query, setQuery] = useState("");
  const q = query.trim().toLowerCase();
  const found = projects.filter((p) => p.name.toLowerCase().includes(q));
  const exists = projects.some((p) => p.name.toLowerCase() === q);
  const move = (p: SidebarProject) => {
    app.updateChatSession(chat.id, movedToProject({ id: p.stored ? p.id : null, name: p.name }), { touch: false });
    onClose();
  };
  return (
    <div className="submenu">
      <input
        className="inline-input"
        autoFocus
        placeholder={t("Search projects")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {found.map((p) => (
        <button key={p.id} className="menu-item" onClick={() => move(p)}>
          {p.name}
        </button>
      ))}
      {!found.length && !q ? <div className="muted">{t("No projects available")}</div> : null}
      {chat.projectId || chat.projectName ? (
        <button
          className="menu-item"
          onClick={() => {
            app.updateChatSession(chat.id, movedToProject({ id: null, name: null }), { touch: false });
            onClose();
          }}
        >
          Без проекта
        </button>
      ) : null}
      {q && !exists ? (
        <button
          className="menu-item"
          onClick={() => {
            const p = app.createProject(query);
            if (p) app.updateChatSession(chat.id, movedToProject(p), { touch: false });
            onClose();
          }}
        >
          Новый проект «{query.trim()}»
        </button>
      ) : null}
    </div>
  );
}

// What the chat waits for or has new; without a marker, its stored run state
function ChatAttention({ chat }: { chat: ChatSession }) {
  const { accountKey } = useAuth();
  const marker = useChatMarker(accountKey, chat);
  if (marker?.kind === "running")
    return <span className="chat-marker running" role="status" aria-label={marker.label} title={marker.label} data-testid="chat-marker" data-kind="running" />;
  if (marker)
    return (
      <span className={`chat-marker ${marker.kind}`} data-testid="chat-marker" data-kind={marker.kind}>
        {marker.label}
      </span>
    );
  const state = chat.state as keyof typeof RUN_STATE_LABELS | null | undefined;
  return state && state in RUN_STATE_LABELS ? (
    <span className="chat-run-state muted" data-testid="chat-run-state">
      {RUN_STATE_LABELS[state]}
    </span>
  ) : null;
}

// a row renders again when its chat, the folders it can move to or whether it is the open one changed,
// not when another chat of the list did (a send moves one chat and touches it)
const ChatRow = memo(function ChatRow({
  chat,
  projects,
  narrow,
  collapse,
}: {
  chat: ChatSession;
  projects: SidebarProject[];
  narrow: boolean;
  collapse: () => void;
}) {
  const app = { ...useShell(), ...useSettings(), ...useChatListActions() };
  const { t } = app;
  const [menu, setMenu] = useState<"none" | "main" | "project">("none");
  const [editing, setEditing] = useState(false);
  const open = useChatListPick((v) => v.activeChatId === chat.id);
  const active = open && app.activeView === "chat";
  const area = useRef<HTMLDivElement | null>(null);
  useDismiss(area, menu !== "none", () => setMenu("none"));

  useEffect(() => {
    if (!active) return;
    const onAction = (e: Event) => {
      const action = (e as CustomEvent).detail?.action;
      if (action === "rename") setEditing(true);
      else if (action === "pin") app.updateChatSession(chat.id, { pinned: !chat.pinned }, { touch: false });
      else if (action === "archive") app.updateChatSession(chat.id, { archived: true, pinned: false }, { touch: false });
    };
    window.addEventListener("velquin:chat-action", onAction);
    return () => window.removeEventListener("velquin:chat-action", onAction);
  }, [active, app, chat.id, chat.pinned]);

  const rename = (value: string | null) => {
    setEditing(false);
    if (value == null) return;
    app.updateChatSession(chat.id, { title: value.trim() || "Новый чат" }, { touch: false });
  };
  return (
    <div
      ref={area}
      className={active ? "chat-row active" : "chat-row"}
      draggable={!editing}
      onDragStart={(e) => e.dataTransfer.setData(DRAG_TYPE, chat.id)}
      data-chat-id={chat.id}
    >
      {editing ? (
        <RenameField value={chat.title} onDone={rename} />
      ) : (
        <button
          className="chat-title"
          onClick={() => {
            app.selectChatSession(chat.id);
            if (narrow) collapse();
          }}
          onDoubleClick={() => setEditing(true)}
        >
          {chat.pinned ? <Icon name="pin" size={12} /> : null}
          <span data-no-translate>{chat.title}</span>
          <ChatAttention chat={chat} />
        </button>
      )}
      <button className="icon-btn row-menu" aria-label="Действия с чатом" onClick={() => setMenu(menu === "none" ? "main" : "none")}>
        <Icon name="more" size={14} />
      </button>
      {menu !== "none" ? (
        <div className="popover row-popover" role="menu" {...POPUP_LAYER} onMouseLeave={() => setMenu("none")}>
          {menu === "main" ? (
            <>
              <button
                className="menu-item"
                onClick={() => {
                  app.updateChatSession(chat.id, { pinned: !chat.pinned }, { touch: false });
                  setMenu("none");
                }}
              >
                {chat.pinned ? t("Unpin") : t("Pin")}
              </button>
              <button
                className="menu-item"
                onClick={() => {
                  setEditing(true);
                  setMenu("none");
                }}
              >
                {t("Rename")}
              </button>
              <button
                className="menu-item"
                onClick={() => {
                  app.updateChatSession(
                    chat.id,
                    chat.archived ? { archived: false } : { archived: true, pinned: false },
                    { touch: false },
                  );
                  setMenu("none");
                }}
              >
                {chat.archived ? "Вернуть из архива" : "Архивировать"}
              </button>
              <button className="menu-item" onClick={() => setMenu("project")}>
                {t("Add to project")}
              </button>
              <button
                className="menu-item danger"
                onClick={() => {
                  app.trashChatSession(chat.id);
                  setMenu("none");
                }}
              >
                {t("Delete")}
              </button>
            </>
          ) : (
            <AddToProject chat={chat} projects={projects} onClose={() => setMenu("none")} />
          )}
        </div>
      ) : null}
    </div>
  );
});

function ProjectFolder({
  project,
  chats,
  collapsed,
  toggle,
  projects,
  narrow,
  collapseSidebar,
}: {
  project: SidebarProject;
  chats: ChatSession[];
  collapsed: boolean;
  toggle: () => void;
  projects: SidebarProject[];
  narrow: boolean;
  collapseSidebar: () => void;
}) {
  const app = useChatList();
  const [menu, setMenu] = useState(false);
  const [editing, setEditing] = useState(false);
  const [typingFolder, setTypingFolder] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [over, setOver] = useState(false);
  const [facts, setFacts] = useState(false);
  const { accountKey } = useAuth();
  const area = useRef<HTMLDivElement | null>(null);
  useDismiss(area, menu, () => setMenu(false));
  const stored = project.stored;

  const chooseFolder = async () => {
    setMenu(false);
    setError(null);
    if (!inDesktopWindow()) return setTypingFolder(true);
    const choose = member("chooseProjectFolder");
    if (!choose) return;
    try {
      // the dialog is the system's: its title is given in the interface's language
      const path = await choose(translateText("Выберите рабочую папку проекта"));
      if (typeof path === "string" && path) app.updateProject(project.id, { path });
    } catch (e) {
      setError(errorText(e));
    }
  };
  const newChat = () => {
    const id = newChatId();
    app.commitChatSession(id, { title: "Новый чат", projectId: project.id, projectName: project.name });
    app.selectChatSession(id);
    if (narrow) collapseSidebar();
  };

  return (
    <div className="project" data-project-id={project.id}>
      <div
        ref={area}
        className={over ? "project-head drop" : "project-head"}
        onDragOver={(e) => {
          if (e.dataTransfer.types.includes(DRAG_TYPE)) {
            e.preventDefault();
            setOver(true);
          }
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          setOver(false);
          const id = e.dataTransfer.getData(DRAG_TYPE);
          if (id) app.updateChatSession(id, movedToProject({ id: stored ? project.id : null, name: project.name }), { touch: false });
        }}
      >
        <button className="icon-btn" aria-expanded={!collapsed} onClick={toggle} aria-label={project.name}>
          <Icon name="folder" size={14} />
        </button>
        {editing ? (
          <RenameField
            value={project.name}
            onDone={(v) => {
              setEditing(false);
              if (v && v.trim()) app.renameProject(project.id, v);
            }}
          />
        ) : (
          <span className="project-name" data-no-translate onDoubleClick={() => stored && setEditing(true)}>
            {project.name}
          </span>
        )}
        <button className="icon-btn" title="Дополнить факты и материалы проекта" aria-label="Дополнить факты и материалы проекта" onClick={() => setFacts(true)}>
          <Icon name="add-facts" size={14} />
        </button>
        {facts ? <ContextDialog account={accountKey} folder={project.path ?? null} projectName={project.name} onClose={() => setFacts(false)} /> : null}
        {stored ? (
          <>
            <button className="icon-btn" aria-label="Новый чат в проекте" title="Новый чат в проекте" onClick={newChat}>
              <Icon name="plus" size={14} />
            </button>
            <button className="icon-btn" aria-label="Действия с проектом" onClick={() => setMenu((m) => !m)}>
              <Icon name="more" size={14} />
            </button>
          </>
        ) : null}
        {menu ? (
          <div className="popover row-popover" role="menu" {...POPUP_LAYER} onMouseLeave={() => setMenu(false)}>
            <button className="menu-item" onClick={() => { setMenu(false); newChat(); }}>
              Новый чат в проекте
            </button>
            <button
              className="menu-item"
              onClick={() => {
                app.updateProject(project.id, { pinned: !project.pinned });
                setMenu(false);
              }}
            >
              {project.pinned ? "Открепить проект" : "Закрепить проект"}
            </button>
            <button className="menu-item" onClick={() => { setMenu(false); setEditing(true); }}>
              Переименовать проект
            </button>
            <button className="menu-item" onClick={chooseFolder}>
              {project.path ? "Изменить рабочую папку" : "Выбрать рабочую папку"}
            </button>
            {project.path ? (
              <button className="menu-item" onClick={() => { app.updateProject(project.id, { path: null }); setMenu(false); }}>
                Убрать рабочую папку
              </button>
            ) : null}
            <button className="menu-item danger" onClick={() => { app.deleteProject(project.id); setMenu(false); }}>
              Удалить проект
            </button>
          </div>
        ) : null}
      </div>
      {typingFolder ? (
        <FolderPathField
          initial={project.path ?? ""}
          onDone={(path) => {
            setTypingFolder(false);
            if (path) app.updateProject(project.id, { path });
          }}
        />
      ) : null}
      <ErrorNote text={error} />
      {collapsed ? null : chats.length ? (
        chats.map((c) => <ChatRow key={c.id} chat={c} projects={projects} narrow={narrow} collapse={collapseSidebar} />)
      ) : (
        <div className="muted drop-hint">Перетащите чат сюда</div>
      )}
    </div>
  );
}

function CreateProjectDialog({ onClose, onCreated }: { onClose: () => void; onCreated: () => void }) {
  const app = useChatList();
  const [name, setName] = useState("");
  const ref = useRef<HTMLDivElement | null>(null);
  useDialog(ref, onClose);
  const save = () => {
    if (!name.trim()) return;
    app.createProject(name);
    onCreated();
    onClose();
  };
  return (
    <div className="backdrop" {...MODAL_LAYER} onClick={onClose}>
      <div
        ref={ref}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Создать проект"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <h3>Создать проект</h3>
        <label className="field">
          <span>Название проекта</span>
          <input
            autoFocus
            placeholder="Введите название папки"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") save();
            }}
          />
        </label>
        <div className="row end">
          <button className="btn" onClick={onClose}>
            Отмена
          </button>
          <button className="btn primary" onClick={save} disabled={!name.trim()}>
            Сохранить
          </button>
        </div>
      </div>
    </div>
  );
}

function ServiceSidebar({ service }: { service: string }) {
  const info = serviceById(service);
  const label = info?.label ?? service;
  const slotRef = useSidebarSlotRef();
  return (
    <aside className="sidebar service-sidebar" aria-label={label}>
      <div className="sidebar-section-title">{label}</div>
      {/* a built view puts its own navigation here; a web service's page has its own */}
      <div className="service-sidebar-slot" ref={slotRef} />
      {info?.view ? null : <p className="muted pad">Навигация этого сервиса пока не готова в этой сборке.</p>}
    </aside>
  );
}

/** The folders as last shown while none of them changed: a chat's move leaves them, and so the rows, as they were. */
function useSameProjects(projects: SidebarProject[]): SidebarProject[] {
  const last = useRef(projects);
  const prev = last.current;
  const same = prev.length === projects.length && prev.every((p, i) => sameFields(p, projects[i]));
  if (!same) last.current = projects;
  return last.current;
}

export function Sidebar({ searchRef, narrow }: { searchRef: RefObject<HTMLInputElement | null>; narrow: boolean }) {
  const app = { ...useAuth(), ...useShell(), ...useChatList() };
  const { shell, workShell } = app;
  const [width, setWidthState] = useState(() => parseStoredWidth(readText(KEYS.sidebarWidth)));
  const [query, setQuery] = useState("");
  const [sections, toggleSection] = useStoredList(KEYS.sidebarSections);
  const [folders, toggleFolder] = useStoredList(KEYS.sidebarFolders);
  const [dialog, setDialog] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [dropChats, setDropChats] = useState(false);
  const collapse = useCallback(() => workShell.setInnerCollapsed(true), [workShell]);

  const setWidth = (w: number, store: boolean) => {
    setWidthState(w);
    if (!store) return;
    if (w === SIDEBAR_DEFAULT_WIDTH) removeKey(KEYS.sidebarWidth);
    else writeText(KEYS.sidebarWidth, String(w));
  };

  // the application menu's "search" finds chats in this list
  useEffect(() => {
    const onCommand = (e: Event) => {
      if ((e as CustomEvent).detail === "search") searchRef.current?.focus();
    };
    window.addEventListener("velquin:menu-command", onCommand);
    return () => window.removeEventListener("velquin:menu-command", onCommand);
  }, [searchRef]);

  useEffect(() => {
    const start = (e: DragEvent) => e.dataTransfer?.types.includes(DRAG_TYPE) && setDragging(true);
    const end = () => setDragging(false);
    window.addEventListener("dragstart", start);
    window.addEventListener("dragend", end);
    window.addEventListener("drop", end);
    return () => {
      window.removeEventListener("dragstart", start);
      window.removeEventListener("dragend", end);
      window.removeEventListener("drop", end);
    };
  }, []);

  const chats = app.chatSessions;
  const projects = useSameProjects(useMemo(() => sidebarProjects(app.projects, chats), [app.projects, chats]));
  const loose = chatsWithoutProject(chats);
  const groups = groupByDate(loose, new Date(), displayLocale());
  const results = searchChats(chats, query);

  // the Inbox draws its mailboxes and folders itself
  if (shell.service === "inbox") return null;
  if (shell.service !== "quorvanta") return <ServiceSidebar service={shell.service} />;

  const projectsCollapsed = sections.includes("projects");
  const chatsCollapsed = sections.includes("chats");

  return (
    <aside className="sidebar" style={{ width }} aria-label="Чаты и проекты">
      <div className="sidebar-search">
        <Icon name="search" size={14} />
        <input
          ref={searchRef}
          type="search"
          placeholder="Поиск"
          title="Ctrl+K"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              setQuery("");
              (e.target as HTMLInputElement).blur();
            }
          }}
        />
      </div>
      {query.trim() ? (
        <div className="sidebar-results">
          {results.length ? (
            <>
              <div className="sidebar-section-title">Найдено: {results.length}</div>
              {results.map((c) => (
                <ChatRow key={c.id} chat={c} projects={projects} narrow={narrow} collapse={collapse} />
              ))}
            </>
          ) : (
            <p className="muted pad">Ничего не найдено</p>
          )}
        </div>
      ) : (
        <div className="sidebar-body">
          <button
            className="sidebar-entry"
            onClick={() => {
              app.createChatSession();
              if (narrow) collapse();
            }}
          >
            <Icon name="plus" size={14} /> Новый чат <span className="hint">Ctrl+N</span>
          </button>
          <button
            className={shell.view === "lex" ? "sidebar-entry active" : "sidebar-entry"}
            onClick={() => {
              workShell.setView("lex");
              if (narrow) collapse();
            }}
          >
            LEX
          </button>
          {app.mode === "advanced" ? (
            <button className="sidebar-entry" onClick={() => workShell.setView("agents")}>
              Агенты
            </button>
          ) : null}

          <div className="sidebar-section">
            <div className="sidebar-section-head">
              <button className="sidebar-section-title" aria-expanded={!projectsCollapsed} onClick={() => toggleSection("projects")}>
                Проекты
              </button>
              <button className="icon-btn" aria-label="Создать проект" title="Создать проект" onClick={() => setDialog(true)}>
                <Icon name="plus" size={14} />
              </button>
            </div>
            {projectsCollapsed
              ? null
              : projects.map((p) => (
                  <ProjectFolder
                    key={p.id}
                    project={p}
                    chats={chatsOfProject(chats, p.id)}
                    collapsed={folders.includes(p.id)}
                    toggle={() => toggleFolder(p.id)}
                    projects={projects}
                    narrow={narrow}
                    collapseSidebar={collapse}
                  />
                ))}
          </div>

          <div
            className={dropChats ? "sidebar-section drop" : "sidebar-section"}
            data-testid="chat-section"
            onDragOver={(e) => {
              if (e.dataTransfer.types.includes(DRAG_TYPE)) {
                e.preventDefault();
                setDropChats(true);
              }
            }}
            onDragLeave={() => setDropChats(false)}
            onDrop={(e) => {
              setDropChats(false);
              const id = e.dataTransfer.getData(DRAG_TYPE);
              if (id) app.updateChatSession(id, movedToProject({ id: null, name: null }), { touch: false });
            }}
          >
            <div className="sidebar-section-head">
              <button className="sidebar-section-title" aria-expanded={!chatsCollapsed} onClick={() => toggleSection("chats")}>
                {dragging ? "Без проекта" : "Чаты"}
              </button>
              <button className="icon-btn" aria-label="Новый чат" title="Новый чат" onClick={() => app.createChatSession()}>
                <Icon name="plus" size={14} />
              </button>
            </div>
            {chatsCollapsed ? null : groups.length ? (
              groups.map((g) => (
                <div key={g.label} className="date-group">
                  <div className="date-label">{g.label}</div>
                  {g.chats.map((c) => (
                    <ChatRow key={c.id} chat={c} projects={projects} narrow={narrow} collapse={collapse} />
                  ))}
                </div>
              ))
            ) : !projects.length ? (
              <p className="muted pad">Новые чаты появятся здесь после первого сообщения</p>
            ) : null}
          </div>
        </div>
      )}
      <WidthHandle width={width} setWidth={setWidth} />
      {dialog ? (
        <CreateProjectDialog
          onClose={() => setDialog(false)}
          onCreated={() => projectsCollapsed && toggleSection("projects")}
        />
      ) : null}
    </aside>
  );
}
