// Before a send, stored originals are copied into the chat's working folder so the agent can read them whole.
import { readAttachmentFile } from "../storage/attachments";
import { member } from "../bridge/bridge";
import type { Attachment } from "./attachment";
import { sha256Hex } from "./attachment";

const STEM_BYTES = 170;

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** A file name that is safe in every file system the program runs on. */
export function safeFileName(name: string): string {
  const clean = name
    .normalize("NFC")
    .replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, "_")
    .trim();
  const dot = clean.lastIndexOf(".");
  const ext = dot > 0 && /^[\p{L}\p{N}]{1,12}$/u.test(clean.slice(dot + 1)) ? clean.slice(dot) : "";
  let stem = ext ? clean.slice(0, dot) : clean;
  // "." and ".." must never be a name of their own
  if (/^\.+$/.test(stem)) stem = stem.replace(/\./g, "_");
  const chars = Array.from(stem);
  while (chars.length && utf8Length(chars.join("") + ext) > STEM_BYTES) chars.pop();
  stem = chars.join("");
  if (!stem) stem = "document";
  return stem + ext;
}

export function base64FromBytes(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  const parts: string[] = [];
  for (let i = 0; i < view.length; i += 32_768) {
    parts.push(String.fromCharCode(...view.subarray(i, i + 32_768)));
  }
  return btoa(parts.join(""));
}

export async function copyRelativePath(storageId: string, name: string, uuid: () => string = () => crypto.randomUUID()): Promise<string> {
  const digest = await sha256Hex(new TextEncoder().encode(storageId).buffer as ArrayBuffer);
  return `attachments/${digest.slice(0, 24)}-${uuid()}-${safeFileName(name)}`;
}

export interface MaterializeOptions {
  account: string | null;
  projectPath: string | null;
  isCurrent: () => boolean;
}

export interface MaterializeDeps {
  read?: typeof readAttachmentFile;
  write?: (folder: string, relative: string, base64: string) => Promise<{ full?: string } | unknown>;
  uuid?: () => string;
}

const CHAT_CHANGED = "Чат изменился. Отправка вложений отменена.";
const ABSOLUTE_HINT = " Для продолжения укажите абсолютный путь к файлу.";

function joinPath(root: string, relative: string): string {
  const sep = root.includes("\\") && !root.includes("/") ? "\\" : "/";
  return root.replace(/[\\/]+$/, "") + sep + relative.split("/").join(sep);
}

/** The attachments with copies of their stored originals in the working folder. */
export async function materializeAttachments(
  attachments: Attachment[],
  options: MaterializeOptions,
  deps: MaterializeDeps = {},
): Promise<Attachment[]> {
  const read = deps.read ?? readAttachmentFile;
  const write =
    deps.write
    ?? ((folder: string, relative: string, base64: string) => {
      const fn = member("projectWriteBytes");
      if (!fn) throw new Error("Не удалось подготовить оригиналы вложений.");
      return fn(folder, relative, base64);
    });
  const out: Attachment[] = [];
  for (const a of attachments) {
    if (!a.storageId || a.kind === "image" || (options.projectPath && a.materializedRoot === options.projectPath)) {
      out.push(a);
      continue;
    }
    if (!options.projectPath) throw new Error("Рабочая папка ещё не готова. Повторите отправку вложения.");
    if (!options.isCurrent()) throw new Error(CHAT_CHANGED);
    const file = await read(options.account, a.storageId);
    if (!options.isCurrent()) throw new Error(CHAT_CHANGED);
    const relative = await copyRelativePath(a.storageId, a.name, deps.uuid);
    const answer = (await write(options.projectPath, relative, base64FromBytes(file.bytes))) as { full?: unknown } | null;
    if (!options.isCurrent()) throw new Error(CHAT_CHANGED);
    const full = typeof answer?.full === "string" ? answer.full : joinPath(options.projectPath, relative);
    const content =
      a.content.replace(ABSOLUTE_HINT, "")
      + `\n\nПолный оригинал сохранён в рабочей папке: ${relative}. Для полного чтения используй document_read path=${JSON.stringify(full)}, `
      + "затем nextOffset и fingerprint; для поиска — document_search. Источник доступен и через source_list. Предпросмотр выше не является полным документом.";
    out.push({ ...a, path: full, originalPath: a.path ?? undefined, materializedRoot: options.projectPath, content });
  }
  return out;
}
