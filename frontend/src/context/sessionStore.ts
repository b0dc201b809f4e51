// Loading and saving the chat session list and the project list of an account.
import { KEYS, adoptUnscopedData, allKeys, moveLegacyKeys, readJson, readScoped, readTabText, removeKey, scopedKey, writeJson, writeScoped, writeTabText } from "../storage/keys";
import { messageKey } from "../chat/session/chatStore";
import { titleFrom, type ChatMessage } from "../chat/session/history";
import { normaliseProjects, normaliseStoredSessions, newChatId, type ChatSession, type Project } from "../chat/session/chatSessions";

function localMessages(id: string): boolean | null {
  let seen = false;
  for (const key of allKeys()) {
    const ours =
      (key.startsWith(KEYS.chatPrefix) || key.startsWith(KEYS.legacyChatPrefix)) &&
      (key.endsWith("." + id) || key.endsWith(".session." + id));
    if (!ours) continue;
    seen = true;
    const value = readJson<unknown>(key, []);
    if (Array.isArray(value) && value.length > 0) return true;
  }
  return seen ? false : null;
}

const CURRENT_MESSAGE_KEY = /\.chat-\d+-[0-9a-z]+$/;
export const IMPORTED_CHAT_TITLE = "Импортированный чат";

const messagesIn = (key: string): ChatMessage[] => {
  const value = readJson<unknown>(key, null);
  return Array.isArray(value) ? (value as ChatMessage[]) : [];
};

/**
 * This account's histories kept under a key of an older form (the account alone, or a chat id of
 * another shape) become chats of their own: each gets a session and its history the key of one.
 */
export function importOrphanHistories(account: string, now = Date.now()): ChatSession[] {
  const found: ChatSession[] = [];
  for (const key of allKeys()) {
    if (!key.startsWith(KEYS.chatPrefix)) continue;
    const rest = key.slice(KEYS.chatPrefix.length);
    if (rest.startsWith("session.") || CURRENT_MESSAGE_KEY.test(rest)) continue;
    if (rest !== account && !(rest.startsWith(account + ".") && !rest.slice(account.length + 1).includes("."))) continue;
    const messages = messagesIn(key);
    if (!messages.length) continue;
    const id = newChatId(now + found.length);
    // the old key goes only once the history is safe under its new one
    if (!writeJson(messageKey(account, id), messages)) continue;
    removeKey(key);
    const times = messages.map((m) => m?.timestamp).filter((t): t is number => typeof t === "number" && Number.isFinite(t));
    const newest = times.length ? Math.max(...times) : now;
    const first = messages.find((m) => m?.role === "user" && typeof m.content === "string" && m.content.trim());
    found.push({
      id,
      title: first ? titleFrom(first.content) : IMPORTED_CHAT_TITLE,
      createdAt: typeof messages[0]?.timestamp === "number" ? messages[0].timestamp : newest,
      updatedAt: Math.max(newest, now),
    });
  }
  return found;
}

/** The keys an older build may have kept a chat's history under. */
export function removeLegacyHistory(id: string): void {
  for (const key of allKeys()) {
    if ((key.startsWith(KEYS.chatPrefix) || key.startsWith(KEYS.legacyChatPrefix)) && key.endsWith("." + id)) removeKey(key);
  }
}

export function loadAccountLists(account: string, nativeStore: boolean) {
  moveLegacyKeys();
  adoptUnscopedData(account);
  const orphans = importOrphanHistories(account);
  const stored = readScoped<{ sessions?: unknown } | null>(KEYS.chatSessions, null, account);
  const kept = stored && typeof stored === "object" && Array.isArray(stored.sessions) ? stored.sessions : [];
  const sessions = normaliseStoredSessions(orphans.length ? { ...stored, sessions: [...kept, ...orphans] } : stored, localMessages, nativeStore);
  const projects = normaliseProjects(readScoped<unknown>(KEYS.projects, [], account));
  // a new, empty chat is shown at start; a window that only reloaded shows the chat it had open
  const open = readTabText(scopedKey(KEYS.tabChat, account) ?? "");
  const reopened = sessions.find((s) => s.id === open && !s.trashed);
  return { sessions, projects, activeChatId: reopened?.id ?? newChatId() };
}

export function saveSessions(account: string | null, activeChatId: string, sessions: ChatSession[]): void {
  if (!account) return;
  writeScoped(KEYS.chatSessions, { activeChatId, sessions }, account);
  saveActiveChat(account, activeChatId);
}

/** The chat this tab has open, which a reload of the tab opens again. */
export function saveActiveChat(account: string | null, activeChatId: string): void {
  if (account) writeTabText(scopedKey(KEYS.tabChat, account) ?? "", activeChatId);
}

/** The storage key of the account's chat list, which every tab of the page writes. */
export const sessionsKey = (account: string) => scopedKey(KEYS.chatSessions, account);

/** The account's chat list as another tab stored it. */
export function readStoredSessions(account: string, nativeStore: boolean): ChatSession[] {
  return normaliseStoredSessions(readScoped<unknown>(KEYS.chatSessions, null, account), localMessages, nativeStore);
}

export function saveProjects(account: string | null, projects: Project[]): void {
  if (account) writeScoped(KEYS.projects, projects, account);
}
