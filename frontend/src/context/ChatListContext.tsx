import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { member } from "../bridge/bridge";
import {
  commitSession,
  newChatId,
  newProjectId,
  orderSessions,
  removeSession,
  restoreSession,
  trashSession,
  updateSession,
  type ChatSession,
  type Project,
} from "../chat/session/chatSessions";
import { loadAccountLists, readStoredSessions, removeLegacyHistory, saveActiveChat, saveProjects, saveSessions, sessionsKey } from "./sessionStore";
import { mergeChat } from "../chat/session/chatMerge";
import { chatStore, messageKey } from "../chat/session/chatStore";
import { usePicked } from "../chat/session/useShown";
import { useAuth } from "./AuthContext";
import { useShell } from "./ShellContext";
import type { WorkShellStore } from "../shell/workShell";
import { composerDrafts } from "../chat/composer/drafts";
import { bridge } from "../bridge/bridge";

/** What the list holds for the signed-in account, one snapshot per change. */
export interface ChatListView {
  chatSessions: ChatSession[];
  activeChatId: string;
  activeChatSession: ChatSession | null;
  projects: Project[];
}

/** The list's changes; the same functions for as long as the provider lives. */
export interface ChatListActions {
  /** The list as it is now, for handlers that read it at the moment they run. */
  current(): ChatListView;
  createChatSession(): string;
  selectChatSession(id: string): void;
  updateChatSession(id: string, patch: Partial<ChatSession>, options?: { touch?: boolean }): void;
  commitChatSession(id: string, patch?: Partial<ChatSession>): void;
  deleteChatSession(id: string): Promise<void>;
  trashChatSession(id: string): void;
  restoreChatSession(id: string): void;
  createProject(name: string): Project | null;
  updateProject(id: string, patch: Partial<Project>): void;
  renameProject(id: string, name: string): void;
  deleteProject(id: string): void;
}

export type ChatListContextValue = ChatListView & ChatListActions;

interface ChatListHandle {
  store: ListStore;
  actions: ChatListActions;
  // whose lists the screens may see; the handle changes with it alone
  accountKey: string | null;
}

const Ctx = createContext<ChatListHandle | null>(null);

function useHandle(): ChatListHandle {
  const value = useContext(Ctx);
  if (!value) throw new Error("useChatList outside the chat-list provider");
  return value;
}

/** The stable changes alone: a screen that only changes the list never renders again for it. */
export function useChatListActions(): ChatListActions {
  return useHandle().actions;
}

/**
 * One part of the list, picked from each snapshot: the screen renders again only when the part picked
 * changed by `same` (a send moves a chat and renames it; a screen that shows neither stays as it was).
 */
export function useChatListPick<T>(pick: (view: ChatListView) => T, same: (a: T, b: T) => boolean = Object.is): T {
  const { store, accountKey } = useHandle();
  return usePicked(store.subscribe, () => viewOf(store.get(), accountKey), pick, same);
}

/** The whole list with its changes, for the screens that show the list itself. */
export function useChatList(): ChatListContextValue {
  const { actions } = useHandle();
  const view = useChatListPick(wholeView);
  return useMemo(() => ({ ...view, ...actions }), [view, actions]);
}

const wholeView = (view: ChatListView) => view;

interface Lists {
  account: string | null;
  sessions: ChatSession[];
  projects: Project[];
  activeChatId: string;
}

interface ListStore {
  get(): Lists;
  set(fn: (l: Lists) => Lists): void;
  subscribe(listener: () => void): () => void;
}

function listStore(initial: Lists): ListStore {
  let lists = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => lists,
    set(fn) {
      const next = fn(lists);
      if (next === lists) return;
      lists = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const NO_SESSIONS: ChatSession[] = [];
const NO_PROJECTS: Project[] = [];
// one view per snapshot and account, however many screens pick from it
const views = new WeakMap<Lists, { account: string | null; view: ChatListView }>();

/** What the screens see of the lists: nothing of an account other than the signed-in one. */
function viewOf(lists: Lists, accountKey: string | null): ChatListView {
  const known = views.get(lists);
  if (known && known.account === accountKey) return known.view;
  const mine = lists.account === accountKey;
  const sessions = mine ? lists.sessions : NO_SESSIONS;
  const view: ChatListView = {
    chatSessions: orderSessions(sessions),
    activeChatId: lists.activeChatId,
    activeChatSession: sessions.find((s) => s.id === lists.activeChatId) ?? null,
    projects: mine ? lists.projects : NO_PROJECTS,
  };
  views.set(lists, { account: accountKey, view });
  return view;
}

/**
 * The app opens on a new chat, unless a run of the account is still at work (its tab was closed while
 * the answer was written): then on that run's chat, which takes the run back. Only while the new chat
 * is still the one shown; a chat the user opened meanwhile stays.
 */
function openLiveChat(account: string, fresh: string, setLists: (fn: (l: Lists) => Lists) => void): () => void {
  let current = true;
  // the run client comes with the chat's code, which the list's first screen does not wait for
  void import("../agent/kernelRunClient")
    .then(({ kernelRunClientFor }) => kernelRunClientFor(bridge() as Parameters<typeof kernelRunClientFor>[0])?.liveChat({ accountId: account }))
    .then((chatId) => {
      if (!current || !chatId) return;
      setLists((l) => (l.account === account && l.activeChatId === fresh && l.sessions.some((s) => s.id === chatId && !s.trashed) ? { ...l, activeChatId: chatId } : l));
    })
    .catch(() => undefined);
  return () => {
    current = false;
  };
}

/** The list's changes; each goes through `change`, which keeps a change meant for one account off the next. */
function listActions(
  get: () => Lists,
  change: (fn: (l: Lists) => Lists) => void,
  workShell: WorkShellStore,
  viewer: () => string | null,
): ChatListActions {
  const createChatSession = () => {
    const id = newChatId();
    change((l) => ({ ...l, activeChatId: id }));
    workShell.setView("chat");
    return id;
  };

  const selectChatSession = (id: string) => {
    change((l) => (l.sessions.some((s) => s.id === id && !s.trashed) ? { ...l, activeChatId: id } : l));
    workShell.setView("chat");
  };

  const updateChatSession = (id: string, patch: Partial<ChatSession>, options: { touch?: boolean } = {}) =>
    change((l) => ({ ...l, sessions: updateSession(l.sessions, id, patch, options.touch ?? true) }));

  const commitChatSession = (id: string, patch: Partial<ChatSession> = {}) =>
    change((l) => {
      const { sessions, active } = commitSession(l.sessions, id, patch);
      return { ...l, sessions, activeChatId: active ? id : l.activeChatId };
    });

  const trashChatSession = (id: string) => change((l) => ({ ...l, ...trashSession(l.sessions, id, l.activeChatId) }));

  const restoreChatSession = (id: string) => change((l) => ({ ...l, sessions: restoreSession(l.sessions, id) }));

  const deleteChatSession = async (id: string) => {
    const account = viewer();
    const target = get().sessions.find((s) => s.id === id);
    if (!account || !target?.trashed) return;
    // an answer still running in it stops first, so that nothing writes its history again
    const { controllers } = await import("../chat/session/sessionController");
    controllers.forgetChat(id);
    // through the store, so its cache and any queued write of this chat go too
    if (!(await chatStore.clearChat(messageKey(account, id)))) throw new Error("Не удалось удалить историю чата");
    removeLegacyHistory(id);
    composerDrafts.dropChat(account, id);
    change((l) => ({ ...l, ...(removeSession(l.sessions, id, l.activeChatId) ?? l) }));
  };

  const createProject = (name: string): Project | null => {
    const trimmed = name.trim();
    if (!trimmed) return null;
    const project: Project = { id: newProjectId(), name: trimmed, createdAt: Date.now(), path: null, pinned: false };
    change((l) => ({ ...l, projects: [...l.projects, project] }));
    return project;
  };

  const updateProject = (id: string, patch: Partial<Project>) =>
    change((l) => ({ ...l, projects: l.projects.map((p) => (p.id === id ? { ...p, ...patch, id } : p)) }));

  const renameProject = (id: string, name: string) => {
    const trimmed = name.trim();
    if (!trimmed) return;
    change((l) => ({
      ...l,
      projects: l.projects.map((p) => (p.id === id ? { ...p, name: trimmed } : p)),
      sessions: l.sessions.map((s) => (s.projectId === id ? { ...s, projectName: trimmed } : s)),
    }));
  };

  const deleteProject = (id: string) =>
    change((l) => ({
      ...l,
      projects: l.projects.filter((p) => p.id !== id),
      sessions: l.sessions.map((s) => (s.projectId === id ? { ...s, projectId: null, projectName: null } : s)),
    }));

  return {
    current: () => viewOf(get(), viewer()),
    createChatSession,
    selectChatSession,
    updateChatSession,
    commitChatSession,
    deleteChatSession,
    trashChatSession,
    restoreChatSession,
    createProject,
    updateProject,
    renameProject,
    deleteProject,
  };
}

/** The signed-in account's chats and projects; it lives inside the auth and shell providers. */
export function ChatListProvider({ children }: { children: ReactNode }) {
  const { accountKey } = useAuth();
  const { workShell } = useShell();
  const [store] = useState(() => listStore({ account: null, sessions: [], projects: [], activeChatId: newChatId() }));
  // the provider reads the lists only to store them: its children are not rendered again by it
  const lists = useSyncExternalStore(store.subscribe, store.get);
  const setLists = store.set;
  const accountRef = useRef(accountKey);
  accountRef.current = accountKey;

  // the chat list as this tab last wrote it or took it from another tab: what another tab's list is merged onto
  const storedSessions = useRef<{ sessions: ChatSession[]; text: string }>({ sessions: [], text: "" });

  useEffect(() => {
    if (accountKey) {
      const nativeStore = typeof member("chatStoreWrite") === "function";
      const loaded = loadAccountLists(accountKey, nativeStore);
      // written once on loading, which may have moved older histories in
      storedSessions.current = { sessions: loaded.sessions, text: "" };
      setLists(() => ({ account: accountKey, ...loaded }));
      return openLiveChat(accountKey, loaded.activeChatId, setLists);
    } else {
      setLists(() => ({ account: null, sessions: [], projects: [], activeChatId: newChatId() }));
    }
  }, [accountKey, setLists]);

  useEffect(() => {
    if (!lists.account || lists.account !== accountRef.current) return;
    const text = JSON.stringify(lists.sessions);
    // a list taken unchanged from another tab is not written back, or the two would answer each other
    if (text === storedSessions.current.text) saveActiveChat(lists.account, lists.activeChatId);
    else saveSessions(lists.account, lists.activeChatId, lists.sessions);
    storedSessions.current = { sessions: lists.sessions, text };
    saveProjects(lists.account, lists.projects);
  }, [lists]);

  // a change meant for one account never lands on the lists of the next
  const change = useCallback(
    (fn: (l: Lists) => Lists) => setLists((l) => (l.account && l.account === accountRef.current ? fn(l) : l)),
    [setLists],
  );

  // Another tab of the page changed the chat list (it started, renamed or removed a chat): its
  // list is taken with this tab's own changes put onto it, so that neither tab's save drops a chat.
  useEffect(() => {
    if (!accountKey) return;
    const key = sessionsKey(accountKey);
    const heard = (e: StorageEvent) => {
      if (e.key !== key || e.newValue == null) return;
      const theirs = readStoredSessions(accountKey, typeof member("chatStoreWrite") === "function");
      const base = storedSessions.current.sessions;
      storedSessions.current = { sessions: theirs, text: JSON.stringify(theirs) };
      change((l) => ({ ...l, sessions: mergeChat(base, theirs, l.sessions, { keepMissing: true }).messages as ChatSession[] }));
    };
    window.addEventListener("storage", heard);
    return () => window.removeEventListener("storage", heard);
  }, [accountKey, change]);

  const actions = useMemo(() => listActions(store.get, change, workShell, () => accountRef.current), [store, change, workShell]);
  const handle = useMemo(() => ({ store, actions, accountKey }), [store, actions, accountKey]);
  return <Ctx.Provider value={handle}>{children}</Ctx.Provider>;
}
