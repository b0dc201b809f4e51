// Original bytes of attachments, kept in the page's IndexedDB per account.

const DB_NAME = "velquin-attachment-files-v1";
const STORE = "files";
export const ATTACHMENT_FILE_LIMIT = 16 * 1024 * 1024;

export interface AttachmentFile {
  bytes: ArrayBuffer;
  name: string;
  mimeType: string;
}

let opening: Promise<IDBDatabase> | null = null;

function openDatabase(): Promise<IDBDatabase> {
  if (opening) return opening;
  const attempt = new Promise<IDBDatabase>((resolve, reject) => {
    if (typeof indexedDB === "undefined") {
      reject(new Error("Локальное хранилище файлов недоступно."));
      return;
    }
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
    };
    request.onblocked = () =>
      reject(new Error("Закройте другие окна приложения и повторите добавление файла."));
    request.onerror = () => reject(request.error ?? new Error("Локальное хранилище файлов недоступно."));
    request.onsuccess = () => {
      const db = request.result;
      // another page upgraded the database: reopen on next use
      db.onversionchange = () => {
        db.close();
        opening = null;
      };
      resolve(db);
    };
  });
  opening = attempt;
  attempt.catch(() => {
    if (opening === attempt) opening = null;
  });
  return attempt;
}

export function attachmentKey(account: string | null, id: string): string {
  return JSON.stringify([account || "local", id]);
}

function toBuffer(bytes: unknown): ArrayBuffer | null {
  if (bytes instanceof ArrayBuffer) return bytes.slice(0);
  if (ArrayBuffer.isView(bytes)) {
    const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    return view.slice().buffer;
  }
  return null;
}

function checkFile(id: string, bytes: unknown): ArrayBuffer {
  if (!id) throw new Error("Не указан файл вложения.");
  const buffer = toBuffer(bytes);
  if (!buffer || buffer.byteLength > ATTACHMENT_FILE_LIMIT) throw new Error("Файл больше 16 MB.");
  return buffer;
}

function done(tx: IDBTransaction, fallback: string): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error(fallback));
    tx.onabort = () => reject(tx.error ?? new Error(fallback));
  });
}

export async function saveAttachmentFile(
  account: string | null,
  id: string,
  file: { bytes: unknown; name: string; mimeType: string },
): Promise<string> {
  const bytes = checkFile(id, file.bytes);
  const db = await openDatabase();
  const tx = db.transaction(STORE, "readwrite");
  tx.objectStore(STORE).put({ bytes, name: file.name, mimeType: file.mimeType }, attachmentKey(account, id));
  await done(tx, "Не удалось сохранить оригинал файла.");
  return id;
}

export async function readAttachmentFile(account: string | null, id: string): Promise<AttachmentFile> {
  if (!id) throw new Error("Не указан файл вложения.");
  const db = await openDatabase();
  const tx = db.transaction(STORE, "readonly");
  const request = tx.objectStore(STORE).get(attachmentKey(account, id));
  await done(tx, "Не удалось сохранить оригинал файла.");
  const record = request.result as AttachmentFile | undefined;
  if (!record) throw new Error("Оригинал вложения недоступен. Прикрепите файл заново.");
  return record;
}

export const __testing = { checkFile };
