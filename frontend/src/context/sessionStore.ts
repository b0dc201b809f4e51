// Loading and saving the chat session list and the project list of an account.
import { KEYS, adoptUnscopedData, allKeys, moveLegacyKeys, readJson, readScoped, writeScoped } from "../storage/keys";
import { normaliseProjects, normaliseStoredSessions, newChatId, type ChatSession, type Project } from "./chatSessions";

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

export function loadAccountLists(account: string, nativeStore: boolean) {
  moveLegacyKeys();
  adoptUnscopedData(account);
  const stored = readScoped<unknown>(KEYS.chatSessions, null, account);
  const sessions = normaliseStoredSessions(stored, localMessages, nativeStore);
  const projects = normaliseProjects(readScoped<unknown>(KEYS.projects, [], account));
  // a new, empty chat is shown at start
  return { sessions, projects, activeChatId: newChatId() };
}

export function saveSessions(account: string | null, activeChatId: string, sessions: ChatSession[]): void {
  if (account) writeScoped(KEYS.chatSessions, { activeChatId, sessions }, account);
}

export function saveProjects(account: string | null, projects: Project[]): void {
  if (account) writeScoped(KEYS.projects, projects, account);
}
