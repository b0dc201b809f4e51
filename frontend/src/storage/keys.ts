import { allKeys, readJson, readText, removeKey, writeJson, writeText } from "./local";

export const KEYS = {
  state: "velquin_desktop_state",
  legacyState: "velquin_quorvanta_state",
  settings: "velquin_desktop_settings_v1",
  legacySettings: "velquin_quorvanta_settings_v1",
  modelProviders: "velquin_desktop_model_providers_v1",
  contextAuto: "velquin_desktop_context_auto_v1",
  setup: "velquin-desktop.setup.v1",
  projects: "velquin_desktop_projects_v1",
  chatSessions: "velquin_desktop_chat_sessions_v1",
  legacyChatSessions: "velquin_quorvanta_chat_sessions_v1",
  chatPrefix: "velquin-desktop.chat.",
  legacyChatPrefix: "velquin-quorvanta.chat.",
  chatPreferences: "velquin-desktop.chat-preferences",
  composerDraft: "velquin-desktop.composer-draft.",
  selectedModel: "velquin-desktop.selected-model",
  legacySelectedModel: "velquin-quorvanta.selected-model",
  sidebarSections: "velquin_desktop_sidebar_sections_v1",
  sidebarWidth: "velquin_sidebar_width_v1",
  sidebarFolders: "velquin_desktop_sidebar_folders_v1",
  workShell: "velquin-desktop.work-shell.v1",
  whatsNew: "velquin-desktop.whats-new.v1",
  tabChat: "velquin-desktop.tab-chat",
  tabExecutor: "velquin-desktop.tab-executor",
  localSites: "velquin.localSites",
  notionDocuments: "velquin-desktop.notion.documents.v1",
  designFiles: "velquin-desktop.design.files.v1",
  materialLibrary: "velquin-desktop.material-library.v1",
  lexPlanView: "vq-lex-plan-view",
} as const;

// The account every account-scoped key is bound to; set by the application context.
let storageAccount: string | null = null;

export function setStorageAccount(account: string | null): void {
  storageAccount = account || null;
}

export function getStorageAccount(): string | null {
  return storageAccount;
}

/** Colon form: base + ":" + account; none without an account. */
export function scopedKey(base: string, account: string | null = storageAccount): string | null {
  return account ? `${base}:${account}` : null;
}

export function readScoped<T>(base: string, fallback: T, account: string | null = storageAccount): T {
  const key = scopedKey(base, account);
  return key ? readJson(key, fallback) : fallback;
}

export function writeScoped(base: string, value: unknown, account: string | null = storageAccount): boolean {
  const key = scopedKey(base, account);
  return key ? writeJson(key, value) : false;
}

/** Path forms: the account URL-encoded, "local" standing for none. */
export function accountSegment(account: string | null | undefined): string {
  return encodeURIComponent(account || "local");
}

export function slashKey(prefix: string, account: string | null, chat: string | null): string {
  return `${prefix}.${accountSegment(account)}/${chat ? encodeURIComponent(chat) : "draft"}`;
}

/** Where a chat's own preferences (access mode, model, limits) are kept. */
export const preferencesKey = (account: string | null, chatId: string | null) => slashKey(KEYS.chatPreferences, account, chatId);

export function dotKey(prefix: string, account: string | null, ...parts: string[]): string {
  return [prefix, accountSegment(account), ...parts].join(".");
}

export function colonIdKey(prefix: string, account: string | null, id: string): string {
  return `${prefix}:${accountSegment(account)}:${id}`;
}

/** Moves an old key to a new one when the new one is absent; the old key goes either way. */
export function moveLegacyKey(from: string, to: string): void {
  const old = readText(from);
  if (old == null) return;
  if (readText(to) == null) writeText(to, old);
  removeKey(from);
}

export function moveLegacyKeys(): void {
  moveLegacyKey(KEYS.legacyState, KEYS.state);
  moveLegacyKey(KEYS.legacySettings, KEYS.settings);
  moveLegacyKey(KEYS.legacyChatSessions, KEYS.chatSessions);
  for (const key of allKeys()) {
    if (key.startsWith(KEYS.legacyChatPrefix)) {
      moveLegacyKey(key, KEYS.chatPrefix + key.slice(KEYS.legacyChatPrefix.length));
    }
  }
}

const MESSAGE_KEY = /^velquin-desktop\.chat\.(.+)\.(chat-\d+-[0-9a-z]+)$/;

/**
 * The unscoped lists of older builds go to the account that owns most of their chats' message
 * keys; with no owner found they go to whoever signs in first.
 */
export function adoptUnscopedData(account: string): void {
  if (!account || readText(`${KEYS.chatSessions}:${account}`) != null) return;
  const unscoped = [KEYS.chatSessions, KEYS.projects, KEYS.notionDocuments, KEYS.designFiles];
  if (!unscoped.some((k) => readText(k) != null)) return;
  const legacy = readJson<{ sessions?: Array<{ id?: unknown }> }>(KEYS.chatSessions, {});
  const ids = new Set(
    (Array.isArray(legacy?.sessions) ? legacy.sessions : [])
      .map((s) => (s && typeof s.id === "string" ? s.id : null))
      .filter(Boolean),
  );
  const counts = new Map<string, number>();
  for (const key of allKeys()) {
    const m = MESSAGE_KEY.exec(key);
    if (!m || m[1] === "session" || !ids.has(m[2])) continue;
    counts.set(m[1], (counts.get(m[1]) ?? 0) + 1);
  }
  let owner: string | null = null;
  let best = 0;
  for (const [who, n] of counts) {
    if (n > best) {
      owner = who;
      best = n;
    }
  }
  if (owner !== null && owner !== account) return;
  for (const key of unscoped) moveLegacyKey(key, `${key}:${account}`);
}

export function readSelectedModel(): string | null {
  return readText(KEYS.selectedModel) ?? readText(KEYS.legacySelectedModel);
}

export { readJson, writeJson, readText, writeText, removeKey, allKeys };
export { readTabText, writeTabText } from "./tab";
