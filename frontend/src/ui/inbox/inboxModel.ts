// The Inbox's rules without React: folders, what a list item and a message say, the draft of a
// reply or a forward, and what a delivery's status means to the user.

export interface MailboxEntry {
  id: string;
  email: string;
  provider: string;
  canSend: boolean;
  canManage: boolean;
}

export interface ListItem {
  id: string;
  subject: string;
  from: string;
  date: number;
  snippet: string;
  unread: boolean;
  starred: boolean;
}

export interface MailAttachment {
  id: string;
  name: string;
  size: number;
  type: string;
  contentId: string | null;
  inline: boolean;
}

export interface MailMessage {
  id: string;
  threadId: string;
  subject: string;
  from: string;
  to: string;
  replyTo: string;
  messageId: string;
  date: number;
  body: string;
  bodyHtml: string;
  attachments: MailAttachment[];
  unread: boolean;
  starred: boolean;
}

export interface DraftFields {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  inReplyTo: string;
  threadId: string;
}

export const FOLDERS: Array<{ filter: string; label: string }> = [
  { filter: "inbox", label: "Входящие" },
  { filter: "unread", label: "Непрочитанные" },
  { filter: "starred", label: "Избранное" },
  { filter: "sent", label: "Отправленные" },
  { filter: "archive", label: "Архив" },
  { filter: "spam", label: "Спам" },
  { filter: "trash", label: "Удалённые" },
];

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function mailboxesOf(status: unknown): MailboxEntry[] {
  const list = obj(status).mailboxes;
  if (!Array.isArray(list)) return [];
  return list
    .map(obj)
    .filter((m) => text(m.id))
    .map((m) => ({ id: text(m.id), email: text(m.email), provider: text(m.provider), canSend: m.canSend === true, canManage: m.canManage === true }));
}

export function listItemsOf(answer: unknown): { items: ListItem[]; nextCursor: string | null; partial: boolean } {
  const a = obj(answer);
  const items = (Array.isArray(a.items) ? a.items : []).map(obj).map((m) => ({
    id: text(m.id),
    subject: text(m.subject),
    from: text(m.from),
    date: num(m.date),
    snippet: text(m.snippet),
    unread: m.unread === true,
    starred: m.starred === true,
  }));
  const partial = Array.isArray(a.partialErrors) ? a.partialErrors.length > 0 : a.partialErrors === true;
  return { items, nextCursor: typeof a.nextCursor === "string" && a.nextCursor ? a.nextCursor : null, partial };
}

export function messageOf(answer: unknown): MailMessage {
  const m = obj(answer);
  const attachments = (Array.isArray(m.attachments) ? m.attachments : []).map(obj).map((a) => ({
    id: text(a.id),
    name: text(a.name) || "attachment",
    size: num(a.size),
    type: text(a.type),
    contentId: typeof a.contentId === "string" ? a.contentId : null,
    inline: a.inline === true,
  }));
  return {
    id: text(m.id),
    threadId: text(m.threadId),
    subject: text(m.subject),
    from: text(m.from),
    to: text(m.to),
    replyTo: text(m.replyTo),
    messageId: text(m.messageId),
    date: num(m.date),
    body: text(m.body),
    bodyHtml: text(m.bodyHtml),
    attachments,
    unread: m.unread === true,
    starred: m.starred === true,
  };
}

/** The bare addresses of a header text such as `"Ann" <ann@x.org>, bob@y.org`. */
export function addressesIn(header: string): string[] {
  const out: string[] = [];
  for (const part of header.split(/,(?=(?:[^"]*"[^"]*")*[^"]*$)/)) {
    const bracketed = part.match(/<([^<>\s]+@[^<>\s]+)>/);
    const bare = part.trim().match(/^[^\s<>"]+@[^\s<>"]+$/);
    const address = bracketed?.[1] ?? bare?.[0];
    if (address && !out.includes(address)) out.push(address);
  }
  return out;
}

/** The person's name of a header text, else its address. */
export function senderName(header: string): string {
  const named = header.match(/^\s*"?([^"<]*?)"?\s*<[^>]+>/);
  return named?.[1]?.trim() || addressesIn(header)[0] || header.trim();
}

/** What the user typed into an address field, one address per entry. */
export function splitAddresses(field: string): string[] {
  return field
    .split(/[,;\n]/)
    .map((s) => s.trim())
    .filter(Boolean);
}

const bareId = (id: string) => id.trim().replace(/^<|>$/g, "");

function quoted(body: string): string {
  return body
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .map((line) => (line ? "> " + line : ">"))
    .join("\n");
}

function prefixed(prefix: string, subject: string): string {
  const s = subject.trim();
  return new RegExp(`^${prefix}:`, "i").test(s) ? s : `${prefix}: ${s}`;
}

export function formatMailDate(ms: number, locale: string): string {
  if (!ms) return "";
  const d = new Date(ms);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  return d.toLocaleDateString(locale, { day: "numeric", month: "short", year: d.getFullYear() === now.getFullYear() ? undefined : "numeric" });
}

/** A reply to the sender (and, for all, to the other recipients but the mailbox itself). */
export function replyDraft(m: MailMessage, own: string, all = false, locale = "ru-RU"): DraftFields {
  const to = addressesIn(m.replyTo || m.from);
  const others = all ? addressesIn(m.to).filter((a) => a.toLowerCase() !== own.toLowerCase() && !to.includes(a)) : [];
  const header = `${formatMailDate(m.date, locale)}, ${m.from}:`;
  const id = bareId(m.messageId);
  return {
    to: to.join(", "),
    cc: others.join(", "),
    bcc: "",
    subject: prefixed("Re", m.subject),
    body: `\n\n${header}\n${quoted(m.body)}\n`,
    // a reply id the core would refuse is left out rather than blocking the answer
    inReplyTo: /^[\x21-\x7e]+$/.test(id) && id.includes("@") && !/[<>]/.test(id) ? id : "",
    threadId: /^[A-Za-z0-9_-]{1,128}$/.test(m.threadId) ? m.threadId : "",
  };
}

export function forwardDraft(m: MailMessage, locale = "ru-RU"): DraftFields {
  const head = ["---------- Пересланное письмо ----------", `От: ${m.from}`, `Дата: ${formatMailDate(m.date, locale)}`, `Тема: ${m.subject}`, `Кому: ${m.to}`];
  return { to: "", cc: "", bcc: "", subject: prefixed("Fwd", m.subject), body: `\n\n${head.join("\n")}\n\n${m.body.replace(/\r\n?/g, "\n")}\n`, inReplyTo: "", threadId: "" };
}

export const EMPTY_DRAFT: DraftFields = { to: "", cc: "", bcc: "", subject: "", body: "", inReplyTo: "", threadId: "" };

/** The core's draft: each address its own entry, the texts as typed. */
export function draftPayload(d: DraftFields): Record<string, unknown> {
  return {
    to: splitAddresses(d.to),
    cc: splitAddresses(d.cc),
    bcc: splitAddresses(d.bcc),
    subject: d.subject,
    body: d.body,
    ...(d.inReplyTo ? { inReplyTo: d.inReplyTo } : {}),
    ...(d.threadId ? { threadId: d.threadId } : {}),
  };
}

export type SendVerdict = { kind: "sent" | "failed" | "unknown" | "cancelled" | "waiting"; text: string };

/** What a delivery's status tells the user, and whether the draft may be sent again. */
export function sendVerdict(status: string): SendVerdict {
  switch (status) {
    case "accepted":
      return { kind: "sent", text: "Письмо отправлено." };
    case "failed":
      return { kind: "failed", text: "Письмо не отправлено: почта его не приняла. Проверьте адреса и отправьте заново." };
    case "cancelled":
      return { kind: "cancelled", text: "Отправка отменена." };
    case "prepared":
      return { kind: "waiting", text: "Письмо подготовлено и ждёт подтверждения." };
    default:
      return { kind: "unknown", text: "Неизвестно, ушло ли письмо. Проверьте «Отправленные» и не отправляйте его повторно." };
  }
}

/** An unread message opened in a mailbox whose changes the user allowed is marked read at the provider. */
export function marksReadOnOpen(message: MailMessage, mailbox: MailboxEntry | null): boolean {
  return message.unread && mailbox?.canManage === true;
}

/** The list once the message is read: the item keeps its place. */
export function readInList(items: ListItem[], id: string): ListItem[] {
  return items.map((item) => (item.id === id && item.unread ? { ...item, unread: false } : item));
}

export function sizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} КБ`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} МБ`;
}
