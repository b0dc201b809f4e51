// The one way in and out of chat messages: the native store when the bridge offers it, else
// localStorage; recent chats cached, writes serialised per chat, old local histories moved over.
import { member, type Member } from "../../bridge/bridge";
import { KEYS, allKeys, readText, removeKey, writeText } from "../../storage/keys";

export type ChatMessages = Array<Record<string, unknown>>;

export interface ChatStoreBridge {
  chatStoreRead?: Member;
  chatStoreWrite?: Member;
  chatStoreList?: Member;
  chatStoreClear?: Member;
  chatStoreImport?: Member;
}

export const CACHE_LIMIT = 24;
export const IMPORT_BATCH_CHARS = 4 * 1024 * 1024;

export interface NativeKey {
  account: string;
  chatId: string;
}

/** Splits a message key at its last "."; other keys are not the native store's. */
export function nativeKey(key: string): NativeKey | null {
  if (!key.startsWith(KEYS.chatPrefix)) return null;
  const rest = key.slice(KEYS.chatPrefix.length);
  const dot = rest.lastIndexOf(".");
  if (dot <= 0 || dot === rest.length - 1) return null;
  return { account: rest.slice(0, dot), chatId: rest.slice(dot + 1) };
}

export const messageKey = (account: string, chatId: string) => `${KEYS.chatPrefix}${account}.${chatId}`;

function readLocal(key: string): ChatMessages {
  const text = readText(key);
  if (text == null) return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function writeLocal(key: string, messages: ChatMessages): boolean {
  if (!messages.length) {
    removeKey(key);
    return true;
  }
  let text: string;
  try {
    text = JSON.stringify(messages);
  } catch {
    return false;
  }
  return writeText(key, text);
}

interface WriteRecord {
  running: boolean;
  next: ChatMessages | null;
  waiters: Array<(ok: boolean) => void>;
}

export class ChatStore {
  private cache = new Map<string, ChatMessages>();
  private writes = new Map<string, WriteRecord>();
  private migrations = new Map<string, Promise<void>>();
  constructor(private bridge: () => ChatStoreBridge = defaultBridge) {}

  private native(): ChatStoreBridge | null {
    const b = this.bridge();
    return typeof b.chatStoreWrite === "function" ? b : null;
  }

  private remember(key: string, messages: ChatMessages) {
    this.cache.delete(key);
    this.cache.set(key, messages);
    while (this.cache.size > CACHE_LIMIT) this.cache.delete(this.cache.keys().next().value as string);
  }

  private touch(key: string): ChatMessages | undefined {
    const hit = this.cache.get(key);
    if (hit) this.remember(key, hit);
    return hit;
  }

  isCached(key: string) {
    return this.cache.has(key);
  }

  /** The messages when known without waiting; undefined means "not loaded yet". */
  readChatSync(key: string): ChatMessages | undefined {
    const nk = nativeKey(key);
    if (!nk || !this.native()) return readLocal(key);
    return this.touch(key);
  }

  async readChat(key: string, keep = true): Promise<ChatMessages> {
    const nk = nativeKey(key);
    const b = this.native();
    if (!nk || !b) return readLocal(key);
    const hit = this.touch(key);
    if (hit) return hit;
    await this.migrateLocalChats(nk.account);
    let messages: ChatMessages;
    try {
      const value = await b.chatStoreRead!(nk.account, nk.chatId);
      messages = Array.isArray(value) ? value : [];
    } catch {
      messages = readLocal(key);
    }
    if (keep) this.remember(key, messages);
    return messages;
  }

  writeChat(key: string, messages: ChatMessages): Promise<boolean> {
    const nk = nativeKey(key);
    const b = this.native();
    if (!nk || !b) return Promise.resolve(writeLocal(key, messages));
    this.remember(key, messages);
    return new Promise((resolve) => {
      let record = this.writes.get(key);
      if (!record) {
        record = { running: false, next: null, waiters: [] };
        this.writes.set(key, record);
      }
      record.next = messages;
      record.waiters.push(resolve);
      if (!record.running) void this.drain(key, nk, b, record);
    });
  }

  private async drain(key: string, nk: NativeKey, b: ChatStoreBridge, record: WriteRecord) {
    record.running = true;
    while (record.next) {
      const messages = record.next;
      const waiters = record.waiters;
      record.next = null;
      record.waiters = [];
      let ok = false;
      try {
        await this.migrateLocalChats(nk.account);
        await b.chatStoreWrite!(nk.account, nk.chatId, messages);
        ok = true;
      } catch {
        ok = false;
      }
      for (const w of waiters) w(ok);
    }
    record.running = false;
    this.writes.delete(key);
  }

  clearChat(key: string): Promise<boolean> {
    return this.writeChat(key, []);
  }

  async listChats(account: string): Promise<Array<{ chatId: string; updatedAt: number | null; messageCount: number }>> {
    const b = this.native();
    if (!b) {
      const prefix = `${KEYS.chatPrefix}${account}.`;
      return allKeys()
        .filter((k) => k.startsWith(prefix) && !k.slice(prefix.length).includes("."))
        .map((k) => ({ chatId: k.slice(prefix.length), updatedAt: null, messageCount: readLocal(k).length }));
    }
    await this.migrateLocalChats(account);
    try {
      const list = await b.chatStoreList!(account);
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  async clearAllChats(accounts: string[]): Promise<void> {
    for (const key of [...this.cache.keys()]) if (nativeKey(key)) this.cache.delete(key);
    const b = this.native();
    if (!b) return;
    for (const account of new Set(accounts.filter(Boolean))) {
      try {
        await b.chatStoreClear!(account);
      } catch {
        // the native store keeps them; nothing else to do
      }
    }
  }

  migrateLocalChats(account: string): Promise<void> {
    let p = this.migrations.get(account);
    if (!p) {
      p = this.migrate(account);
      this.migrations.set(account, p);
    }
    return p;
  }

  private async migrate(account: string): Promise<void> {
    const b = this.native();
    if (!b || typeof b.chatStoreImport !== "function") return;
    const prefix = `${KEYS.chatPrefix}${account}.`;
    let batch: Array<{ key: string; chatId: string; messages: ChatMessages }> = [];
    let size = 0;
    const send = async () => {
      if (!batch.length) return;
      const sending = batch;
      batch = [];
      size = 0;
      try {
        const ids = await b.chatStoreImport!(account, sending.map(({ chatId, messages }) => ({ chatId, messages })));
        const done = new Set(Array.isArray(ids) ? ids.map(String) : []);
        for (const item of sending) if (done.has(item.chatId)) removeKey(item.key);
      } catch {
        // the keys stay for a later page load
      }
    };
    for (const key of allKeys()) {
      if (!key.startsWith(prefix)) continue;
      const chatId = key.slice(prefix.length);
      if (!chatId || chatId.includes(".")) continue;
      const text = readText(key);
      if (text == null) continue;
      let messages: unknown;
      try {
        messages = JSON.parse(text);
      } catch {
        continue;
      }
      if (!Array.isArray(messages)) continue;
      batch.push({ key, chatId, messages });
      size += text.length;
      if (size >= IMPORT_BATCH_CHARS) await send();
    }
    await send();
  }
}

function defaultBridge(): ChatStoreBridge {
  return {
    chatStoreRead: member("chatStoreRead"),
    chatStoreWrite: member("chatStoreWrite"),
    chatStoreList: member("chatStoreList"),
    chatStoreClear: member("chatStoreClear"),
    chatStoreImport: member("chatStoreImport"),
  };
}

/** Shared by every view for the page's life. */
export const chatStore = new ChatStore();
