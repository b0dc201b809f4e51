// The per-chat workbench: which tabs the side and bottom panels hold, and how they open and close.
import { slashKey } from "../storage/keys";
import { preferencesKey } from "../storage/keys";

export type TabKind =
  | "newtab" | "changes" | "terminal" | "chat" | "browser" | "files" | "file" | "sources" | "lex"
  | "plan" | "source" | "environment" | "notes" | "note" | "draw" | "board" | "tests";

export interface TabKindInfo {
  label: string;
  shortcut: string;
  single: boolean;
}

export const TAB_KINDS: Record<TabKind, TabKindInfo> = {
  newtab: { label: "Новая вкладка", shortcut: "⌘T", single: false },
  changes: { label: "Изменения", shortcut: "⌃⇧G", single: true },
  terminal: { label: "Терминал", shortcut: "⌃`", single: false },
  chat: { label: "Боковой чат", shortcut: "⌥⌘S", single: false },
  browser: { label: "Браузер", shortcut: "⌥⌘T", single: false },
  files: { label: "Файлы", shortcut: "⌘P", single: true },
  file: { label: "Файл", shortcut: "", single: false },
  sources: { label: "Источники", shortcut: "", single: true },
  lex: { label: "LEX", shortcut: "", single: false },
  plan: { label: "План", shortcut: "", single: false },
  source: { label: "Источник", shortcut: "", single: false },
  environment: { label: "Локальное окружение", shortcut: "", single: false },
  notes: { label: "Заметки", shortcut: "", single: true },
  note: { label: "Заметка", shortcut: "", single: false },
  draw: { label: "Draw", shortcut: "", single: true },
  board: { label: "Доска", shortcut: "", single: false },
  tests: { label: "Тесты", shortcut: "⌃⇧T", single: true },
};

export const BOTTOM_MENU: TabKind[] = ["lex", "notes", "draw", "changes", "terminal", "tests", "chat", "browser", "files"];

export function isTabKind(kind: unknown): kind is TabKind {
  return typeof kind === "string" && Object.prototype.hasOwnProperty.call(TAB_KINDS, kind);
}

export { shortcutText } from "../shell/keyboard";

export interface TabParams {
  projectPath?: string;
  url?: string;
  path?: string;
  noteId?: string;
  boardId?: string;
  projectId?: string;
  planId?: string;
  revisionId?: string;
  runId?: string;
  sourceKind?: string;
  sourceRef?: string;
  sourceResult?: boolean;
  action?: string;
  initialInput?: string;
  title?: string;
  // a LEX or plan tab's direction and the node it was opened on
  orientation?: "TB" | "LR";
  focusNodeId?: string;
}

export interface Tab {
  id: string;
  kind: TabKind;
  title?: string;
  params: TabParams;
}

export interface Layout {
  sideOpen: boolean;
  expanded: boolean;
  bottomOpen: boolean;
  sideWidth: number;
  bottomHeight: number;
  sideTabs: Tab[];
  bottomTabs: Tab[];
  sideActive: string | null;
  bottomActive: string | null;
}

export const SIDE_WIDTH = { initial: 560, min: 320, max: 2400 };
export const BOTTOM_HEIGHT = { initial: 260, min: 140, max: 1200 };

export function defaultLayout(): Layout {
  return {
    sideOpen: false,
    expanded: false,
    bottomOpen: false,
    sideWidth: SIDE_WIDTH.initial,
    bottomHeight: BOTTOM_HEIGHT.initial,
    sideTabs: [],
    bottomTabs: [],
    sideActive: null,
    bottomActive: null,
  };
}

function clamp(value: unknown, range: { initial: number; min: number; max: number }): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return range.initial;
  return Math.min(range.max, Math.max(range.min, Math.round(value)));
}

function normaliseTabs(value: unknown): Tab[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const tabs: Tab[] = [];
  for (const raw of value) {
    if (!raw || typeof raw !== "object") continue;
    const t = raw as Partial<Tab>;
    if (typeof t.id !== "string" || !t.id || seen.has(t.id) || !isTabKind(t.kind)) continue;
    seen.add(t.id);
    const params = t.params && typeof t.params === "object" && !Array.isArray(t.params) ? t.params : {};
    tabs.push({ id: t.id, kind: t.kind, ...(typeof t.title === "string" ? { title: t.title } : {}), params });
  }
  return tabs;
}

function activeOf(active: unknown, tabs: Tab[]): string | null {
  if (typeof active === "string" && tabs.some((t) => t.id === active)) return active;
  return tabs[0]?.id ?? null;
}

export function normaliseLayout(value: unknown): Layout {
  if (!value || typeof value !== "object") return defaultLayout();
  const v = value as Partial<Record<keyof Layout, unknown>>;
  const sideTabs = normaliseTabs(v.sideTabs);
  const bottomTabs = normaliseTabs(v.bottomTabs);
  const sideOpen = v.sideOpen === true && sideTabs.length > 0;
  return {
    sideOpen,
    expanded: v.expanded === true && sideOpen,
    bottomOpen: v.bottomOpen === true && bottomTabs.length > 0,
    sideWidth: clamp(v.sideWidth, SIDE_WIDTH),
    bottomHeight: clamp(v.bottomHeight, BOTTOM_HEIGHT),
    sideTabs,
    bottomTabs,
    sideActive: activeOf(v.sideActive, sideTabs),
    bottomActive: activeOf(v.bottomActive, bottomTabs),
  };
}

export function layoutKey(account: string | null | undefined, chatId: string | null | undefined): string {
  return slashKey("velquin-desktop.workbench.v2", account ?? null, chatId ?? null);
}

export function newTabId(kind: TabKind, now = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `${kind}-${now.toString(36)}-${tail}`;
}

function lastSegment(path: string | undefined): string {
  if (!path) return "";
  const parts = path.replace(/\\/g, "/").split("/").filter(Boolean);
  return parts[parts.length - 1] ?? "";
}

// where the core keeps a chat's own working folder: chat-workspaces/<account>/<chat>/files
const CHAT_OWN_FOLDER = /[\\/]chat-workspaces[\\/][^\\/]+[\\/][^\\/]+[\\/]files[\\/]?$/;

export function tabTitle(tab: Tab): string {
  if (tab.title) return tab.title;
  if (tab.params.title) return tab.params.title;
  const fromPath = lastSegment(tab.params.path);
  if (fromPath) return fromPath;
  // a chat without a project works in a folder of its own, whose name ("files") says nothing
  if (tab.kind === "terminal" && !CHAT_OWN_FOLDER.test(tab.params.projectPath ?? "")) {
    const folder = lastSegment(tab.params.projectPath);
    if (folder) return folder;
  }
  return TAB_KINDS[tab.kind].label;
}

/** The key under which two tabs are the same material, or null when every tab is its own. */
export function materialKey(kind: TabKind, params: TabParams): string | null {
  switch (kind) {
    case "file":
      return JSON.stringify(["file", params.projectPath ?? "", params.path ?? ""]);
    case "browser":
      return params.url ? JSON.stringify(["browser", params.url]) : null;
    case "note":
      return params.noteId ? JSON.stringify(["note", params.noteId]) : null;
    case "board":
      return params.boardId ? JSON.stringify(["board", params.boardId]) : null;
    case "environment":
      return JSON.stringify(["environment", params.projectPath ?? "", params.action ?? ""]);
    case "source":
      return JSON.stringify(["source", params.sourceKind ?? "", params.sourceRef ?? "", !!params.sourceResult]);
    case "files":
    case "changes":
    case "tests":
      return JSON.stringify([kind, params.projectPath ?? ""]);
    case "notes":
    case "draw":
    case "sources":
      return JSON.stringify([kind]);
    case "lex":
    case "plan":
      return JSON.stringify([kind, params.projectPath ?? "", params.planId ?? "", params.revisionId ?? params.runId ?? ""]);
    default:
      return null;
  }
}

export interface OpenContext {
  projectPath?: string | null;
  newId?: (kind: TabKind) => string;
}

function withActive(layout: Layout, id: string, background: boolean): Layout {
  if (background) return layout;
  return { ...layout, sideOpen: true, sideActive: id };
}

/** Opening a tab from the chat view's own menus and keys. */
export function openTab(layout: Layout, kind: TabKind, options: { reuse?: boolean } & OpenContext = {}): Layout {
  const makeId = options.newId ?? ((k: TabKind) => newTabId(k));
  const project = options.projectPath ?? undefined;
  const tabs = layout.sideTabs;
  let existing: Tab | undefined;
  if (kind === "changes" || kind === "files" || kind === "tests") {
    existing = tabs.find((t) => t.kind === kind && (t.params.projectPath ?? "") === (project ?? ""));
  } else if (kind === "lex") {
    existing = tabs.find((t) => t.kind === "lex" && (t.params.projectPath ?? "") === (project ?? ""));
  } else if (TAB_KINDS[kind].single || options.reuse) {
    existing = tabs.find((t) => t.kind === kind);
  }
  const expanded = layout.sideOpen && layout.expanded;
  if (existing) {
    // the tab that becomes active takes the chat's folder when it has none
    const folderless = project && existing.kind !== "newtab" && !existing.params.projectPath;
    const sideTabs = folderless ? tabs.map((t) => (t.id === existing!.id ? { ...t, params: { ...t.params, projectPath: project } } : t)) : tabs;
    return normaliseLayout({ ...layout, sideOpen: true, expanded, sideTabs, sideActive: existing.id });
  }
  const params: TabParams = kind !== "newtab" && project ? { projectPath: project } : {};
  const tab: Tab = { id: makeId(kind), kind, params };
  return normaliseLayout({ ...layout, sideOpen: true, expanded, sideTabs: [...tabs, tab], sideActive: tab.id });
}

/** A tab's params changed by its contents (a browser's address, a plan's revision). */
export function updateParams(layout: Layout, id: string, params: TabParams): Layout {
  const change = (tabs: Tab[]) => tabs.map((t) => (t.id === id ? { ...t, params: { ...t.params, ...params } } : t));
  if (!layout.sideTabs.some((t) => t.id === id) && !layout.bottomTabs.some((t) => t.id === id)) return layout;
  return { ...layout, sideTabs: change(layout.sideTabs), bottomTabs: change(layout.bottomTabs) };
}

function decoded(text: string): string | null {
  try {
    return decodeURIComponent(text) || null;
  } catch {
    return null;
  }
}

/**
 * A link to a note or a board of the application's own stores, or null for any other address: the
 * program's scheme, or a page of its own origin naming the material in its query.
 */
export function materialLink(url: string, origin: string | null = typeof location === "undefined" ? null : location.origin): { kind: "note" | "board"; id: string } | null {
  const own = !!origin && origin !== "null" && url.startsWith(origin + "/");
  const found = /^velquin(?:-desktop)?:\/\/(note|board)s?\/([^/?#]+)/i.exec(url) ?? (own ? /[?&#](note|board)=([^&#]+)/.exec(url) : null);
  const id = found ? decoded(found[2]) : null;
  return found && id ? { kind: found[1].toLowerCase() as "note" | "board", id } : null;
}

/** Opening a material from tools and tab contents, deduplicated by what it shows. */
export function openMaterial(
  layout: Layout,
  kind: string,
  params: TabParams,
  options: { replaceId?: string | null; background?: boolean } & OpenContext = {},
): Layout {
  if (!isTabKind(kind)) return layout;
  const makeId = options.newId ?? ((k: TabKind) => newTabId(k));
  const p: TabParams = { ...params };
  if ((kind === "lex" || kind === "plan") && !p.projectPath && options.projectPath) p.projectPath = options.projectPath;
  const key = materialKey(kind, p);
  const tabs = layout.sideTabs;
  const replace = options.replaceId ? tabs.find((t) => t.id === options.replaceId && t.kind === "newtab") : undefined;
  const existing = key ? tabs.find((t) => materialKey(t.kind, t.params) === key) : undefined;
  if (existing) {
    let merged = tabs.map((t) => (t.id === existing.id && (kind === "lex" || kind === "plan") ? { ...t, params: { ...t.params, ...p } } : t));
    if (replace && replace.id !== existing.id) merged = merged.filter((t) => t.id !== replace.id);
    const next = { ...layout, sideTabs: merged };
    return normaliseLayout(withActive(next, existing.id, !!options.background));
  }
  const tab: Tab = { id: makeId(kind), kind, params: p };
  const sideTabs = replace ? tabs.map((t) => (t.id === replace.id ? tab : t)) : [...tabs, tab];
  const next = { ...layout, sideTabs };
  return normaliseLayout(withActive(next, tab.id, !!options.background));
}

/** Removing a tab once its close rules allowed it; the tab now at its place becomes active. */
export function removeTab(layout: Layout, id: string): Layout {
  for (const side of ["side", "bottom"] as const) {
    const tabs = side === "side" ? layout.sideTabs : layout.bottomTabs;
    const index = tabs.findIndex((t) => t.id === id);
    if (index < 0) continue;
    const rest = tabs.filter((t) => t.id !== id);
    const activeKey = side === "side" ? "sideActive" : "bottomActive";
    const wasActive = layout[activeKey] === id;
    const active = wasActive ? (rest[Math.min(index, rest.length - 1)]?.id ?? null) : layout[activeKey];
    const next: Layout = { ...layout, [side === "side" ? "sideTabs" : "bottomTabs"]: rest, [activeKey]: active };
    if (side === "side" && rest.length === 0) {
      next.sideOpen = false;
      next.expanded = false;
    }
    return normaliseLayout(next);
  }
  return layout;
}

/** Bottom panel toggle: opens it with a terminal when it has no tab, or closes it. */
export function toggleBottom(layout: Layout, options: OpenContext = {}): Layout {
  if (layout.bottomOpen) return { ...layout, bottomOpen: false };
  if (layout.bottomTabs.length) return normaliseLayout({ ...layout, bottomOpen: true });
  const makeId = options.newId ?? ((k: TabKind) => newTabId(k));
  const tab: Tab = { id: makeId("terminal"), kind: "terminal", params: options.projectPath ? { projectPath: options.projectPath } : {} };
  return normaliseLayout({ ...layout, bottomOpen: true, bottomTabs: [tab], bottomActive: tab.id });
}

export function bottomMenu(layout: Layout): TabKind[] {
  return BOTTOM_MENU.filter((k) => !(TAB_KINDS[k].single && layout.bottomTabs.some((t) => t.kind === k)));
}

/** Side width from a drag: start width plus the movement to the left, within the workbench. */
/**
 * What the chat keeps beside the side panel and above the bottom panel (its bar, some messages and
 * the composer, with the panel bar and the resizer), whatever size the panels were left at.
 */
export const CHAT_ROOM = { width: 320, height: 340 };

/** The side panel's width as drawn: the stored width, narrowed where the chat would lose its room. */
export function shownSideWidth(stored: number, workbenchWidth: number): number {
  if (!(workbenchWidth > 0)) return stored;
  return Math.max(SIDE_WIDTH.min, Math.min(stored, workbenchWidth - CHAT_ROOM.width));
}

/** The bottom panel's height as drawn, likewise. */
export function shownBottomHeight(stored: number, areaHeight: number): number {
  if (!(areaHeight > 0)) return stored;
  return Math.max(BOTTOM_HEIGHT.min, Math.min(stored, areaHeight - CHAT_ROOM.height));
}

export function dragWidth(start: number, movedLeft: number, workbenchWidth: number): number {
  const max = Math.max(SIDE_WIDTH.min, Math.min(SIDE_WIDTH.max, workbenchWidth - CHAT_ROOM.width));
  return Math.min(max, Math.max(SIDE_WIDTH.min, Math.round(start + movedLeft)));
}

export function dragHeight(start: number, movedUp: number, areaHeight: number): number {
  const max = Math.max(BOTTOM_HEIGHT.min, Math.floor(areaHeight * 0.75));
  return Math.min(max, Math.max(BOTTOM_HEIGHT.min, Math.round(start + movedUp)));
}

/** Ctrl+Tab order: the next (or previous) tab, wrapping. */
export function cycleTab(layout: Layout, back: boolean): string | null {
  const tabs = layout.sideTabs;
  if (!tabs.length) return null;
  const at = Math.max(0, tabs.findIndex((t) => t.id === layout.sideActive));
  return tabs[(at + (back ? tabs.length - 1 : 1)) % tabs.length].id;
}

/** Cmd/Ctrl+1..8 the n-th tab, 9 the last. */
export function tabByNumber(layout: Layout, n: number): string | null {
  const tabs = layout.sideTabs;
  if (n === 9) return tabs[tabs.length - 1]?.id ?? null;
  return tabs[n - 1]?.id ?? null;
}

/** What closing this tab must ask first, or null. */
export function closeQuestion(tab: Tab, dirty: boolean): { title: string; text: string } | null {
  if (tab.kind === "terminal")
    return {
      title: "Закрыть терминал?",
      text: "Сеанс терминала будет завершён. Чтобы оставить его работающим, переключите вкладку или скройте панель.",
    };
  if (dirty)
    return {
      title: "Закрыть несохранённый файл?",
      text: "Несохранённые изменения будут потеряны. Вернитесь к файлу, чтобы сохранить их.",
    };
  return null;
}

/** A side chat's own id, from its tab. */
export const sideChatId = (tabId: string) => "side-" + tabId;

/** Where a side chat's messages are kept while chat memory is on. */
export const sideChatKey = (account: string | null, tabId: string) => `velquin-desktop.side-chat.${account || "local"}.${tabId}`;

/** Storage that belongs to a tab and goes with it. */
export function tabStorageKeys(tab: Tab, account: string | null): string[] {
  // a side chat's limits live in the preferences of its own id
  if (tab.kind === "chat") return [sideChatKey(account, tab.id), preferencesKey(account, sideChatId(tab.id))];
  if (tab.kind === "browser") return [`velquin-desktop.workbench.browser.${tab.id}`];
  return [];
}

/**
 * Where a source of the chat opens: a web page or document with an http(s) address in a browser
 * tab, a project file in a file tab (made relative to the project), anything else in a source tab.
 */
export function sourceTarget(
  s: { kind: string; ref: string; path?: string; projectPath?: string; result?: boolean },
  projectPath: string | null,
): { kind: TabKind; params: TabParams } {
  if (/^https?:\/\//i.test(s.ref)) return { kind: "browser", params: { url: s.ref } };
  if (s.projectPath && s.path && !s.path.startsWith("/")) return { kind: "file", params: { projectPath: s.projectPath, path: s.path } };
  const path = s.path ?? s.ref;
  const root = projectPath?.replace(/\/+$/, "");
  if (root && path.startsWith(root + "/")) return { kind: "file", params: { projectPath: root, path: path.slice(root.length + 1) } };
  if (root && s.kind === "file" && !path.startsWith("/") && !/^[a-z][a-z0-9+.-]*:/i.test(path)) return { kind: "file", params: { projectPath: root, path } };
  return { kind: "source", params: { sourceKind: s.kind, sourceRef: s.ref, ...(s.result ? { sourceResult: true } : {}) } };
}
