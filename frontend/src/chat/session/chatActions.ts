// The chat-level actions: slash commands, branching, the Markdown export and find in chat.
import type { ChatSession } from "./chatSessions";
import { plainAnswer, type ChatMessage } from "./history";
import { base64FromBytes, CONTEXT_CHIPS } from "../../attachments";

export interface SlashCommand {
  name: string;
  label: string;
  /** Text put into the field; absent for commands that act instead. */
  insert?: string;
  /** A skill of the project: chosen, it waits for the next request. */
  skill?: { id: string; name: string; description: string };
}

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  { name: "/plan", label: "Сначала составить план", insert: "Составь пошаговый план и выдели риски: " },
  { name: "/compact", label: "Сжать контекст диалога", insert: "Сожми текущий контекст и оставь только важные решения, риски и следующие шаги." },
  { name: "/review", label: "Проверить код и риски", insert: "Проведи инженерное ревью: найди ошибки, риски, регрессии и недостающие проверки." },
  { name: "/attach", label: "Добавить файл в контекст" },
];

/** The commands offered while the field holds a "/" word at its start, or null when the menu stays shut. */
export function slashMatches(text: string, skills: readonly { id: string; name: string; description: string }[] = []): SlashCommand[] | null {
  const m = /^\/(\S*)$/.exec(text);
  if (!m) return null;
  const typed = m[1].toLowerCase();
  const commands = SLASH_COMMANDS.filter((c) => c.name.slice(1).startsWith(typed));
  // skills after the commands, matched anywhere in their name since names run to several words
  const found = skills.filter((s) => s.name.toLowerCase().includes(typed)).map((skill) => ({ name: skill.name, label: skill.description, skill }));
  return [...commands, ...found];
}

export type ContextChoice = (typeof CONTEXT_CHIPS)[number];

/** The context chips offered while the field ends in an "@" word typed at the start or after a blank. */
export function atMatches(text: string): ContextChoice[] | null {
  const m = /(?:^|\s)@(\S*)$/.exec(text);
  if (!m) return null;
  const typed = m[1].toLowerCase();
  return CONTEXT_CHIPS.filter((c) => c.token.slice(1).startsWith(typed));
}

/** Whether the chat's newest kernel run is paused, so the empty composer offers to continue it. */
export function hasPausedRun(messages: readonly ChatMessage[]): boolean {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role !== "assistant") continue;
    const run = messages[i].agentRun as { state?: unknown; interruption?: { status?: unknown } | null; errorCode?: unknown } | undefined;
    if (!run) return false;
    return run.interruption?.status === "paused" && ["queued", "running", "blocked"].includes(String(run.state)) && run.errorCode !== "outcome_unknown";
  }
  return false;
}

/** The session fields of a chat moved into a project: its own worktree belonged to the old place. */
export function movedToProject(project: { id: string | null; name: string | null }): Partial<ChatSession> {
  return { projectId: project.id, projectName: project.name, worktreePath: null };
}

const BRANCH_DROPPED = new Set(["id", "createdAt", "updatedAt", "state", "pullRequest", "archived"]);

/** A new chat holding the messages up to and including `index`, with the old session's other fields. */
export function branchChat(
  old: ChatSession | null,
  messages: ChatMessage[],
  index: number,
): { fields: Partial<ChatSession>; messages: ChatMessage[] } {
  const fields: Partial<ChatSession> = {};
  if (old) for (const [k, v] of Object.entries(old)) if (!BRANCH_DROPPED.has(k)) fields[k] = v;
  fields.title = (old?.title || "Новый чат") + " · " + "ветка";
  return { fields, messages: messages.slice(0, index + 1) };
}

/** The chat as Markdown: a title, then each message with text under its speaker. */
export function chatMarkdown(title: string, messages: ChatMessage[]): string {
  const parts: string[] = [];
  for (const m of messages) {
    if (m.role !== "user" && m.role !== "assistant") continue;
    const text = m.role === "assistant" ? plainAnswer(m.content) : m.content.trim();
    if (!text) continue;
    parts.push("**" + (m.role === "user" ? "Вы" : "Velquin") + ":**" + "\n\n" + text);
  }
  return "# " + (title.trim() || "Новый чат") + "\n\n" + parts.join("\n\n---\n\n") + (parts.length ? "\n" : "");
}

/** The export's file name: forbidden characters become blanks, at most 80 characters before ".md". */
export function exportFileName(title: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = title.replace(/[<>:"/\\|?*\u0000-\u001f]/g, " ").replace(/\s+/g, " ").trim().slice(0, 80).trim();
  return (cleaned.replace(/^\.+$/, "") || "Чат") + ".md";
}

/**
 * Saves the Markdown export into the user's Downloads folder through the core, which needs no
 * dialog and picks a free name; what the toast names: the saved path, else the folder and name.
 */
export async function saveChatMarkdown(
  name: string,
  markdown: string,
  save: (fileName: string, dataBase64: string) => Promise<unknown>,
): Promise<string> {
  const bytes = new TextEncoder().encode(markdown);
  const path = await save(name, base64FromBytes(bytes.buffer as ArrayBuffer));
  return typeof path === "string" && path ? path : "Загрузки" + " / " + name;
}

/** The last answer's text without markup, or null. */
export function lastAnswer(messages: ChatMessage[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--)
    if (messages[i].role === "assistant" && !messages[i].isError) return plainAnswer(messages[i].content);
  return null;
}

/** Case-insensitive start offsets of `query` in `text`, not overlapping. */
export function textMatches(text: string, query: string): number[] {
  const q = query.toLocaleLowerCase();
  if (!q) return [];
  const t = text.toLocaleLowerCase();
  // lower-casing may change lengths; offsets then stop meaning anything, so such text has no matches
  if (t.length !== text.length) return [];
  const out: number[] = [];
  for (let at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + q.length)) out.push(at);
  return out;
}

const SKIPPED = new Set(["SCRIPT", "STYLE", "TEXTAREA", "INPUT", "SELECT", "NOSCRIPT"]);

/** The ranges of rendered text under `root` that hold the query, skipping what is marked not to search. */
export function findRanges(root: Node, query: string): Range[] {
  const doc = root.ownerDocument ?? (root as Document);
  const walker = doc.createTreeWalker(root, 4 /* SHOW_TEXT */, {
    acceptNode(node) {
      for (let el = node.parentElement; el && el !== root; el = el.parentElement)
        if (SKIPPED.has(el.tagName) || el.hasAttribute("data-no-search")) return 2; /* FILTER_REJECT */
      return 1; /* FILTER_ACCEPT */
    },
  });
  const ranges: Range[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue ?? "";
    for (const at of textMatches(text, query)) {
      const r = doc.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + query.length);
      ranges.push(r);
    }
  }
  return ranges;
}

/** Find opens on Cmd/Ctrl+F, by the key's place, so a Cyrillic layout works too. */
export function isFindShortcut(e: { key: string; code?: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  if (!(e.metaKey || e.ctrlKey) || e.altKey || e.shiftKey) return false;
  return e.code === "KeyF" || e.key.toLowerCase() === "f" || e.key.toLowerCase() === "а";
}
