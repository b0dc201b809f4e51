import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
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
import { useAuth } from "./AuthContext";
import { useShell } from "./ShellContext";
import { composerDrafts } from "../chat/composer/drafts";
import { bridge } from "../bridge/bridge";

export interface ChatListContextValue {
  chatSessions: ChatSession[];
  activeChatId: string;
  activeChatSession: ChatSession | null;
  createChatSession(): string;
  selectChatSession(id: string): void;
  updateChatSession(id: string, patch: Partial<ChatSession>, options?: { touch?: boolean }): void;
  commitChatSession(id: string, patch?: Partial<ChatSession>): void;
  deleteChatSession(id: string): Promise<void>;
  trashChatSession(id: string): void;
  restoreChatSession(id: string): void;
  projects: Project[];
  createProject(name: string): Project | null;
  updateProject(id: string, patch: Partial<Project>): void;
  renameProject(id: string, name: string): void;
  deleteProject(id: string): void;
}

const Ctx = createContext<ChatListContextValue | null>(null);

export function useChatList(): ChatListContextValue {
  const value = useContext(Ctx);
  if (!value) throw new Error("useChatList outside the chat-list provider");
  return value;
}

interface Lists {
  account: string | null;
  sessions: ChatSession[];
  projects: Project[];
  activeChatId: string;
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

/** The signed-in account's chats and projects; it lives inside the auth and shell providers. */
export function ChatListProvider({ children }: { children: ReactNode }) {
  const { accountKey } = useAuth();
  const { workShell } = useShell();
  const [lists, setLists] = useState<Lists>({ account: null, sessions: [], projects: [], activeChatId: newChatId() });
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
      setLists({ account: accountKey, ...loaded });
      return openLiveChat(accountKey, loaded.activeChatId, setLists);
    } else {
      setLists({ account: null, sessions: [], projects: [], activeChatId: newChatId() });
    }
  }, [accountKey]);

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
    [],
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

  const createChatSession = useCallback(() => {
    const id = newChatId();
    change((l) => ({ ...l, activeChatId: id }));
    workShell.setView("chat");
    return id;
  }, [change, workShell]);

  const selectChatSession = useCallback(
    (id: string) => {
      change((l) => (l.sessions.some((s) => s.id === id && !s.trashed) ? { ...l, activeChatId: id } : l));
      workShell.setView("chat");
    },
    [change, workShell],
  );

  const updateChatSession = useCallback(
    (id: string, patch: Partial<ChatSession>, options: { touch?: boolean } = {}) =>
      change((l) => ({ ...l, sessions: updateSession(l.sessions, id, patch, options.touch ?? true) })),
    [change],
  );

  const commitChatSession = useCallback(
    (id: string, patch: Partial<ChatSession> = {}) =>
      change((l) => {
        const { sessions, active } = commitSession(l.sessions, id, patch);
        return { ...l, sessions, activeChatId: active ? id : l.activeChatId };
      }),
    [change],
  );

  const trashChatSession = useCallback(
    (id: string) => change((l) => ({ ...l, ...trashSession(l.sessions, id, l.activeChatId) })),
    [change],
  );

  const restoreChatSession = useCallback(
    (id: string) => change((l) => ({ ...l, sessions: restoreSession(l.sessions, id) })),
    [change],
  );

  const deleteChatSession = useCallback(
    async (id: string) => {
      const account = accountRef.current;
      const target = lists.sessions.find((s) => s.id === id);
      if (!account || !target?.trashed) return;
      // an answer still running in it stops first, so that nothing writes its history again
      const { controllers } = await import("../chat/session/sessionController");
      controllers.forgetChat(id);
      // through the store, so its cache and any queued write of this chat go too
      if (!(await chatStore.clearChat(messageKey(account, id)))) throw new Error("Не удалось удалить историю чата");
      removeLegacyHistory(id);
      composerDrafts.dropChat(account, id);
      change((l) => ({ ...l, ...(removeSession(l.sessions, id, l.activeChatId) ?? l) }));
    },
    [lists.sessions, change],
  );

  const createProject = useCallback(
    (name: string): Project | null => {
      const trimmed = name.trim();
      if (!trimmed) return null;
      const project: Project = { id: newProjectId(), name: trimmed, createdAt: Date.now(), path: null, pinned: false };
      change((l) => ({ ...l, projects: [...l.projects, project] }));
      return project;
    },
    [change],
  );

  const updateProject = useCallback(
    (id: string, patch: Partial<Project>) =>
      change((l) => ({ ...l, projects: l.projects.map((p) => (p.id === id ? { ...p, ...patch, id } : p)) })),
    [change],
  );

  const renameProject = useCallback(
    (id: string, name: string) => {
      const trimmed = name.trim();
      if (!trimmed) return;
      change((l) => ({
        ...l,
        projects: l.projects.map((p) => (p.id === id ? { ...p, name: trimmed } : p)),
        sessions: l.sessions.map((s) => (s.projectId === id ? { ...s, projectName: trimmed } : s)),
      }));
    },
    [change],
  );

  const deleteProject = useCallback(
    (id: string) =>
      change((l) => ({
        ...l,
        projects: l.projects.filter((p) => p.id !== id),
        sessions: l.sessions.map((s) => (s.projectId === id ? { ...s, projectId: null, projectName: null } : s)),
      })),
    [change],
  );

  const listsForAccount = lists.account === accountKey ? lists : null;
  const activeChatId = listsForAccount?.activeChatId ?? lists.activeChatId;
  const value = useMemo(() => {
    const sessions = listsForAccount?.sessions ?? [];
    return {
      chatSessions: orderSessions(sessions),
      activeChatId,
      activeChatSession: sessions.find((s) => s.id === activeChatId) ?? null,
      createChatSession,
      selectChatSession,
      updateChatSession,
      commitChatSession,
      deleteChatSession,
      trashChatSession,
      restoreChatSession,
      projects: listsForAccount?.projects ?? [],
      createProject,
      updateProject,
      renameProject,
      deleteProject,
    };
  }, [
    listsForAccount,
    activeChatId,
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
  ]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
