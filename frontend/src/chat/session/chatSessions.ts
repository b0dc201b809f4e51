// The chat session list and the operations of the application context on it.

export interface ChatSession {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  pinned?: boolean;
  trashed?: boolean;
  deletedAt?: number | null;
  archived?: boolean;
  projectId?: string | null;
  projectName?: string | null;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  createdAt: number;
  path: string | null;
  pinned: boolean;
  description?: string;
  icon?: string;
  tags?: string[];
  coverUrl?: string;
  coverPositionY?: number;
}

export const NEW_CHAT_TITLE = "Новый чат";

const base36 = () => Math.random().toString(36).slice(2, 8).padEnd(6, "0");
export const newChatId = (now = Date.now()) => `chat-${now}-${base36()}`;
export const newProjectId = (now = Date.now()) => `project-${now}-${base36()}`;

export function orderSessions<T extends ChatSession>(sessions: T[]): T[] {
  return [...sessions].sort((a, b) => {
    if (!!a.pinned !== !!b.pinned) return a.pinned ? -1 : 1;
    return (b.updatedAt ?? 0) - (a.updatedAt ?? 0);
  });
}

export function updateSession(
  list: ChatSession[],
  id: string,
  patch: Partial<ChatSession>,
  touch = true,
  now = Date.now(),
): ChatSession[] {
  return orderSessions(
    list.map((s) => {
      if (s.id !== id) return s;
      const updatedAt = patch.updatedAt ?? (touch ? now : s.updatedAt);
      return { ...s, ...patch, updatedAt };
    }),
  );
}

export function commitSession(
  list: ChatSession[],
  id: string,
  patch: Partial<ChatSession>,
  now = Date.now(),
): { sessions: ChatSession[]; active: boolean } {
  const existing = list.find((s) => s.id === id);
  if (existing?.trashed) return { sessions: list, active: false };
  if (existing) return { sessions: updateSession(list, id, patch, true, now), active: true };
  const created: ChatSession = {
    id,
    title: NEW_CHAT_TITLE,
    createdAt: now,
    updatedAt: now,
    ...patch,
  };
  if (!patch.title) created.title = NEW_CHAT_TITLE;
  return { sessions: orderSessions([created, ...list]), active: true };
}

const isShown = (s: ChatSession) => !s.trashed && !s.archived;

export function nextActive(list: ChatSession[], now = Date.now()): string {
  return list.find(isShown)?.id ?? newChatId(now);
}

export function trashSession(
  list: ChatSession[],
  id: string,
  activeId: string,
  now = Date.now(),
): { sessions: ChatSession[]; activeId: string } {
  const sessions = orderSessions(
    list.map((s) => (s.id === id ? { ...s, trashed: true, deletedAt: now, pinned: false } : s)),
  );
  return { sessions, activeId: activeId === id ? nextActive(sessions, now) : activeId };
}

export function restoreSession(list: ChatSession[], id: string): ChatSession[] {
  return orderSessions(list.map((s) => (s.id === id ? { ...s, trashed: false, deletedAt: null } : s)));
}

export function removeSession(
  list: ChatSession[],
  id: string,
  activeId: string,
  now = Date.now(),
): { sessions: ChatSession[]; activeId: string } | null {
  const target = list.find((s) => s.id === id);
  if (!target?.trashed) return null;
  const sessions = list.filter((s) => s.id !== id);
  return { sessions, activeId: activeId === id ? nextActive(sessions, now) : activeId };
}

/** Stored sessions as the list shows them; messages decide whether an untitled chat stays. */
export function normaliseStoredSessions(
  raw: unknown,
  hasMessages: (id: string) => boolean | null,
  nativeStore: boolean,
  now = Date.now(),
): ChatSession[] {
  const list = raw && typeof raw === "object" ? (raw as { sessions?: unknown }).sessions : null;
  if (!Array.isArray(list)) return [];
  const out: ChatSession[] = [];
  for (const item of list) {
    if (!item || typeof item !== "object" || typeof item.id !== "string" || !item.id) continue;
    const s = { ...item } as ChatSession;
    if (typeof s.title !== "string" || !s.title.trim()) s.title = NEW_CHAT_TITLE;
    const created = typeof s.createdAt === "number" ? s.createdAt : null;
    const updated = typeof s.updatedAt === "number" ? s.updatedAt : null;
    s.createdAt = created ?? updated ?? now;
    s.updatedAt = updated ?? created ?? now;
    if (s.title === NEW_CHAT_TITLE) {
      const messages = hasMessages(s.id);
      // null: no local message key at all, so only the native store can hold its messages
      if (messages === false || (messages === null && !nativeStore)) continue;
    }
    out.push(s);
  }
  return orderSessions(out);
}

export function normaliseProjects(raw: unknown): Project[] {
  if (!Array.isArray(raw)) return [];
  const out: Project[] = [];
  for (const p of raw) {
    if (!p || typeof p !== "object" || typeof p.id !== "string" || !p.id) continue;
    if (typeof p.name !== "string" || !p.name.trim()) continue;
    const project: Project = {
      id: p.id,
      name: p.name,
      createdAt: typeof p.createdAt === "number" ? p.createdAt : 0,
      path: typeof p.path === "string" ? p.path : null,
      pinned: p.pinned === true,
    };
    if (typeof p.description === "string") project.description = p.description.slice(0, 500);
    if (typeof p.icon === "string") project.icon = p.icon.slice(0, 48);
    if (Array.isArray(p.tags)) {
      const texts: string[] = p.tags.filter((t: unknown): t is string => typeof t === "string").map((t: string) => t.trim());
      const tags = [...new Set(texts)]
        .filter((t) => t.length > 0 && t.length <= 32)
        .slice(0, 8);
      project.tags = tags;
    }
    if (typeof p.coverUrl === "string") project.coverUrl = p.coverUrl;
    if (typeof p.coverPositionY === "number") project.coverPositionY = Math.min(100, Math.max(0, p.coverPositionY));
    out.push(project);
  }
  return out;
}
