import type { ChatSession, Project } from "../chat/session/chatSessions";
import { orderSessions } from "../chat/session/chatSessions";

export const SIDEBAR_DEFAULT_WIDTH = 352;
export const SIDEBAR_MIN = 252;
export const SIDEBAR_MAX = 532;

export const clampWidth = (w: number) =>
  Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Number.isFinite(w) ? Math.round(w) : SIDEBAR_DEFAULT_WIDTH));

export const NARROW_WINDOW = 640;

/** A window this wide collapses the sidebar; 0 is a window not laid out yet, not a narrow one. */
export function isNarrowWindow(width: number, max = NARROW_WINDOW): boolean {
  return Number.isFinite(width) && width > 0 && width <= max;
}

export const sidebarCollapsed = (narrow: boolean, stored: boolean): boolean => narrow || stored;

export function parseStoredWidth(text: string | null): number {
  if (text == null) return SIDEBAR_DEFAULT_WIDTH;
  const n = Number(text);
  return Number.isFinite(n) ? clampWidth(n) : SIDEBAR_DEFAULT_WIDTH;
}

export function projectKey(chat: ChatSession): string {
  if (chat.projectId) return chat.projectId;
  if (chat.projectName) return "name:" + chat.projectName.toLowerCase();
  return "none";
}

export interface SidebarProject {
  id: string;
  name: string;
  path: string | null;
  pinned: boolean;
  stored: boolean;
}

const collator = new Intl.Collator("ru");

export function sidebarProjects(projects: Project[], chats: ChatSession[]): SidebarProject[] {
  const seen = new Set<string>();
  const out: SidebarProject[] = [];
  for (const p of projects) {
    if (seen.has(p.id)) continue;
    seen.add(p.id);
    out.push({ id: p.id, name: p.name, path: p.path, pinned: p.pinned, stored: p.id.startsWith("project-") });
  }
  for (const c of chats) {
    if (c.trashed || !c.projectName) continue;
    if (c.projectId && seen.has(c.projectId)) continue;
    const id = "name:" + c.projectName.toLowerCase();
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: c.projectName, path: null, pinned: false, stored: false });
  }
  return out.sort((a, b) => (a.pinned !== b.pinned ? (a.pinned ? -1 : 1) : collator.compare(a.name, b.name)));
}

export interface DateGroup {
  label: string;
  chats: ChatSession[];
}

export function dateGroupLabel(updatedAt: number, now: Date, locale: string): string {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (updatedAt >= midnight) return "Сегодня";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
  if (updatedAt >= yesterday) return "Вчера";
  const week = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 7).getTime();
  if (updatedAt >= week) return "Последние 7 дней";
  return new Intl.DateTimeFormat(locale, { month: "long", year: "numeric" }).format(new Date(updatedAt));
}

export function groupByDate(chats: ChatSession[], now: Date, locale: string): DateGroup[] {
  const groups: DateGroup[] = [];
  for (const chat of orderSessions(chats)) {
    const label = dateGroupLabel(chat.updatedAt, now, locale);
    const group = groups.find((g) => g.label === label);
    if (group) group.chats.push(chat);
    else groups.push({ label, chats: [chat] });
  }
  return groups;
}

export function searchChats(chats: ChatSession[], query: string): ChatSession[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  return orderSessions(chats.filter((c) => !c.trashed && (c.title ?? "").toLowerCase().includes(q)));
}

export const chatsOfProject = (chats: ChatSession[], id: string) =>
  orderSessions(chats.filter((c) => !c.trashed && !c.archived && projectKey(c) === id));

export const chatsWithoutProject = (chats: ChatSession[]) =>
  chats.filter((c) => !c.trashed && !c.archived && projectKey(c) === "none");

export const unreadBadge = (count: number) => (count > 99 ? "99+" : count > 0 ? String(count) : "");
