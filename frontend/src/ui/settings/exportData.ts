import { KEYS, allKeys, readJson } from "../../storage/keys";
import { host } from "../../platform/host";
import type { Settings } from "../../settings/settings";
import type { ChatSession, Project } from "../../chat/session/chatSessions";

type Member = ((...args: unknown[]) => Promise<unknown>) | undefined;

export interface ExportSources {
  account: string | null;
  user: { name?: string; email?: string } | null;
  settings: Settings;
  projects: Project[];
  sessions: ChatSession[];
  appVersion: string;
  chatStoreList: Member;
  chatStoreRead: Member;
  notesStoreList: Member;
  notesStoreRead: Member;
  drawStoreList: Member;
  drawStoreRead: Member;
  progress(done: number, total: number): void;
  now?: Date;
}

const SETTINGS_MEMBERS = ["general", "appearance", "dockIcon", "notifications", "orb", "profile", "memory", "capabilities", "sync"];

export class UnreadableDocument extends Error {
  constructor() {
    super("Один из документов недоступен. Повторите экспорт после загрузки данных.");
  }
}

export const exportFileName = (now: Date) => `velquin-data-${now.toISOString().slice(0, 10)}.json`;

function messageText(m: Record<string, unknown>): string {
  if (typeof m.content === "string") return m.content;
  if (typeof m.text === "string") return m.text;
  return "";
}

function attachmentsOf(m: Record<string, unknown>) {
  const list = Array.isArray(m.attachments) ? m.attachments : [];
  return list.map((a: Record<string, unknown>) => ({
    name: a?.name ?? null,
    type: a?.type ?? a?.mimeType ?? null,
    size: a?.size ?? null,
  }));
}

function localChats(account: string): Array<{ chatId: string }> {
  const prefix = `${KEYS.chatPrefix}${account}.`;
  return allKeys()
    .filter((k) => k.startsWith(prefix) && !k.slice(prefix.length).includes("."))
    .map((k) => ({ chatId: k.slice(prefix.length) }));
}

function idOf(entry: unknown): string | null {
  if (typeof entry === "string") return entry;
  if (entry && typeof entry === "object") {
    const id = (entry as Record<string, unknown>).id;
    return typeof id === "string" ? id : null;
  }
  return null;
}

async function readDocuments(list: Member, read: Member, account: string, step: () => void): Promise<unknown[]> {
  if (!list) return [];
  const entries = (await list(account)) as unknown[];
  const out: unknown[] = [];
  for (const entry of Array.isArray(entries) ? entries : []) {
    const id = idOf(entry);
    let record: unknown = entry;
    if (id && read) {
      try {
        record = await read(account, id);
      } catch {
        throw new UnreadableDocument();
      }
      if (record == null) throw new UnreadableDocument();
    }
    out.push(record);
    step();
  }
  return out;
}

export async function buildAccountExport(src: ExportSources): Promise<{ name: string; text: string }> {
  const account = src.account;
  if (!account) throw new Error("Не выбран аккаунт для экспорта.");
  const now = src.now ?? new Date();
  const chatsList = src.chatStoreList
    ? ((await src.chatStoreList(account)) as Array<{ chatId: string }>)
    : localChats(account);
  const chatEntries = Array.isArray(chatsList) ? chatsList : [];
  let done = 0;
  let total = chatEntries.length;
  const step = () => src.progress(++done, total);
  src.progress(0, total);

  const titles = new Map(src.sessions.map((s) => [s.id, s.title]));
  const chats = [];
  for (const entry of chatEntries) {
    let messages: unknown;
    try {
      messages = src.chatStoreRead
        ? await src.chatStoreRead(account, entry.chatId)
        : readJson(`${KEYS.chatPrefix}${account}.${entry.chatId}`, []);
    } catch {
      throw new UnreadableDocument();
    }
    const list = Array.isArray(messages) ? (messages as Array<Record<string, unknown>>) : [];
    chats.push({
      ...entry,
      title: titles.get(entry.chatId) ?? "",
      messages: list.map((m) => ({
        id: m?.id ?? null,
        role: m?.role ?? null,
        timestamp: m?.timestamp ?? null,
        text: messageText(m ?? {}),
        attachments: attachmentsOf(m ?? {}),
      })),
    });
    step();
  }
  const notesIds = src.notesStoreList ? ((await src.notesStoreList(account)) as unknown[]) : [];
  const boardIds = src.drawStoreList ? ((await src.drawStoreList(account)) as unknown[]) : [];
  total += (Array.isArray(notesIds) ? notesIds.length : 0) + (Array.isArray(boardIds) ? boardIds.length : 0);
  const listed = (ids: unknown[]) => async () => ids;
  const notes = await readDocuments(
    src.notesStoreList && listed(Array.isArray(notesIds) ? notesIds : []),
    src.notesStoreRead,
    account,
    step,
  );
  const boards = await readDocuments(
    src.drawStoreList && listed(Array.isArray(boardIds) ? boardIds : []),
    src.drawStoreRead,
    account,
    step,
  );

  const settings: Record<string, unknown> = {};
  for (const key of SETTINGS_MEMBERS) if (key in src.settings) settings[key] = src.settings[key];

  const file = {
    format: "velquin-account-export",
    formatVersion: 1,
    exportedAt: now.toISOString(),
    appVersion: src.appVersion,
    account: { id: account, name: src.user?.name ?? null, email: src.user?.email ?? null },
    settings,
    projects: src.projects.map((p) => ({ id: p.id, name: p.name, description: p.description ?? null })),
    chats,
    notes,
    boards,
    memory: readJson(`velquin-desktop.memory.${encodeURIComponent(account)}`, null),
    limitations: [
      "Binary attachments and project folder files are not embedded. Attachment names and sizes are included.",
      "Provider keys, sign-in sessions, OAuth tokens and internal agent execution logs are excluded.",
    ],
  };
  return { name: exportFileName(now), text: JSON.stringify(file, null, 2) };
}

export type ExportSaved = "saved" | "cancelled" | "downloaded";

function browserDownload(file: { name: string; text: string }): void {
  const url = URL.createObjectURL(new Blob([file.text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = file.name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/**
 * Saves a built export: the desktop window asks the core for a save dialog (its view takes no
 * downloads); a browser keeps its own download.
 */
export async function saveAccountExport(
  file: { name: string; text: string },
  saveFile: Member,
  download: (file: { name: string; text: string }) => void = browserDownload,
): Promise<ExportSaved> {
  if (host()?.kind !== "desktop" || !saveFile) {
    download(file);
    return "downloaded";
  }
  const path = await saveFile(file.name, file.text);
  return typeof path === "string" && path ? "saved" : "cancelled";
}
