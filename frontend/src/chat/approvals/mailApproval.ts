// What the user sees before a mail is changed or sent: the chosen letter or the prepared delivery,
// read back from the mailbox, so that the dialog never shows only what the model claims.
import { mailRequest } from "../../tools/servers/mailServer";

export const MAIL_UPDATE_LABELS: Record<string, string> = {
  mark_read: "Отметить прочитанным",
  mark_unread: "Отметить непрочитанным",
  star: "Добавить в избранное",
  unstar: "Убрать из избранного",
  archive: "Перенести в архив",
  spam: "Перенести в спам",
  restore_inbox: "Вернуть во входящие",
  trash: "Перенести в удалённые",
};

export interface MailChangePreview {
  action: string;
  label: string;
  subject: string;
  from: string;
}

export interface MailSendPreview {
  from: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
}

export type MailRequest = (payload: unknown) => Promise<unknown>;

const NOT_CONFIRMED = "Не удалось подтвердить выбранное письмо";
const NOT_PREPARED = "Письмо уже отправлено, срок черновика истёк или результат неизвестен. Проверьте mail_send_status.";

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function address(v: unknown): string {
  if (typeof v === "string") return v;
  const o = obj(v);
  const email = text(o.email ?? o.address);
  const name = text(o.name);
  return name && email ? `${name} <${email}>` : email || name;
}

const addresses = (v: unknown): string[] => (Array.isArray(v) ? v.map(address).filter(Boolean) : typeof v === "string" && v ? [v] : []);
const textArg = (args: Json, ...names: string[]) => names.map((n) => args[n]).find((v): v is string => typeof v === "string" && v.trim() !== "");

/** The letter a mail_update would change, read back by its id; a text is the refusal. */
export async function mailChangePreview(request: MailRequest, account: string | null, args: Json): Promise<MailChangePreview | string> {
  const action = textArg(args, "action");
  if (!action || !(action in MAIL_UPDATE_LABELS)) return "Неизвестное изменение письма";
  const messageId = textArg(args, "messageId", "message_id");
  const read = mailRequest(account, "mail_read", { ...args, limit: 1 });
  if (typeof read === "string" || !messageId) return NOT_CONFIRMED;
  let answer: Json;
  try {
    answer = obj(await request(read));
  } catch {
    return NOT_CONFIRMED;
  }
  const message = Object.keys(obj(answer.message)).length ? obj(answer.message) : answer;
  if (message.id !== messageId && message.messageId !== messageId) return NOT_CONFIRMED;
  return { action, label: MAIL_UPDATE_LABELS[action], subject: text(message.subject), from: address(message.from ?? message.sender) };
}

/** The prepared delivery a mail_send would send, as the mailbox keeps it; a text is the refusal. */
export async function mailSendPreview(request: MailRequest, account: string | null, args: Json): Promise<MailSendPreview | string> {
  const status = mailRequest(account, "mail_send_status", args);
  if (typeof status === "string") return NOT_PREPARED;
  let answer: Json;
  try {
    answer = obj(await request(status));
  } catch {
    return NOT_PREPARED;
  }
  const preview = obj(answer.preview);
  if (answer.status !== "prepared" || !Object.keys(preview).length) return NOT_PREPARED;
  return {
    from: address(preview.from),
    to: addresses(preview.to),
    cc: addresses(preview.cc),
    bcc: addresses(preview.bcc),
    subject: text(preview.subject),
    body: text(preview.body ?? preview.text),
  };
}

/**
 * "Разрешить в этом чате" for mail: kept per chat view for the page's life, and only for the
 * account, provider, model and model address it was given with.
 */
export class MailGrants {
  private grants = new Map<string, string>();

  // a grant seen under another binding is gone, also when the first one comes back
  has(chat: string, binding: string): boolean {
    const given = this.grants.get(chat);
    if (given !== undefined && given !== binding) this.grants.delete(chat);
    return given === binding;
  }

  grant(chat: string, binding: string): void {
    this.grants.set(chat, binding);
  }
}
