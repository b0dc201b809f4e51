// The one way in and out of chat messages: the native store when the bridge offers it, else
// localStorage; recent chats cached, writes serialised per chat, old local histories moved over.
// Several pages or windows may show one chat: each save names the revision its copy grew from, a
// save refused for being stale is merged onto the stored chat, and a notice of another page's save
// brings the shown copy up to date.
import { member, rawErrorText, type Member } from "../../bridge/bridge";
import { listenEvent } from "../../platform/shellServices";
import { mergeChat, type Merged } from "./chatMerge";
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

/** What the native store holds of a chat as far as this page knows: the copy its own one grew from. */
interface Stored {
  messages: ChatMessages;
  /** null where the store names none */
  revision: number | null;
}

/** Told that the chat moved from `from` (the copy the page's own grew from) to `to` (what is stored now). */
export type Rebase = (from: ChatMessages, to: ChatMessages) => void;

/** Subscribes to the core's notice of a changed chat; the result ends the subscription. */
export type ChangeListen = (handler: (payload: unknown) => void) => Promise<() => unknown>;

const CONFLICT = "chat_conflict:";
// a page that keeps losing the race to another writer gives up saving for now, and says so
const WRITE_ATTEMPTS = 8;

interface WriteRecord {
  running: boolean;
  next: ChatMessages | null;
  // the next write replaces whatever is stored (a deleted chat stays deleted)
  force: boolean;
  refresh: boolean;
  // the newest revision the notices heard meanwhile named; null when one named none
  heard?: number | null;
  waiters: Array<(ok: boolean) => void>;
}

export class ChatStore {
  private cache = new Map<string, ChatMessages>();
  private stored = new Map<string, Stored>();
  private writes = new Map<string, WriteRecord>();
  private watchers = new Map<string, Set<Rebase>>();
  private migrations = new Map<string, Promise<void>>();
  private listening = false;
  constructor(
    private bridge: () => ChatStoreBridge = defaultBridge,
    private listen: ChangeListen | null = defaultListen,
  ) {}

  private native(): ChatStoreBridge | null {
    const b = this.bridge();
    if (typeof b.chatStoreWrite !== "function") return null;
    this.startListening();
    return b;
  }

  private remember(key: string, messages: ChatMessages) {
    this.cache.delete(key);
    this.cache.set(key, messages);
    if (this.cache.size <= CACHE_LIMIT) return;
    for (const old of this.cache.keys()) {
      if (this.cache.size <= CACHE_LIMIT) break;
      if (this.watchers.has(old) || this.writes.has(old)) continue;
      this.cache.delete(old);
      this.stored.delete(old);
    }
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
      const read = await readStored(b, nk);
      messages = read.messages;
      if (keep) this.stored.set(key, read);
    } catch {
      messages = readLocal(key);
    }
    if (keep) this.remember(key, messages);
    return messages;
  }

  /**
   * Hears what another page or window stores for the chat: the page's copy is to be put onto it.
   * The result ends the watch.
   */
  watch(key: string, fn: Rebase): () => void {
    let set = this.watchers.get(key);
    if (!set) {
      set = new Set();
      this.watchers.set(key, set);
    }
    set.add(fn);
    return () => {
      set.delete(fn);
      if (!set.size && this.watchers.get(key) === set) this.watchers.delete(key);
    };
  }

  writeChat(key: string, messages: ChatMessages, force = false): Promise<boolean> {
    const nk = nativeKey(key);
    const b = this.native();
    if (!nk || !b) return Promise.resolve(writeLocal(key, messages));
    this.remember(key, messages);
    return new Promise((resolve) => {
      const record = this.record(key);
      record.next = messages;
      record.force = force;
      record.waiters.push(resolve);
      void this.drain(key, nk, b, record);
    });
  }

  private record(key: string): WriteRecord {
    let record = this.writes.get(key);
    if (!record) {
      record = { running: false, next: null, force: false, refresh: false, waiters: [] };
      this.writes.set(key, record);
    }
    return record;
  }

  // One chat's reads and writes go one at a time: a notice read between a write and its answer
  // would otherwise take the page's own save for another page's.
  private async drain(key: string, nk: NativeKey, b: ChatStoreBridge, record: WriteRecord) {
    if (record.running) return;
    record.running = true;
    while (record.refresh || record.next) {
      if (record.refresh) {
        record.refresh = false;
        const heard = record.heard;
        record.heard = undefined;
        // a notice of the page's own save, heard before the save's answer, needs no read
        const known = this.stored.get(key)?.revision;
        if (typeof heard === "number" && typeof known === "number" && heard <= known) continue;
        await this.refresh(key, nk, b);
        continue;
      }
      const messages = record.next!;
      const force = record.force;
      const waiters = record.waiters;
      record.next = null;
      record.force = false;
      record.waiters = [];
      let ok = false;
      try {
        await this.migrateLocalChats(nk.account);
        ok = await this.save(key, nk, b, messages, force);
      } catch {
        ok = false;
      }
      for (const w of waiters) w(ok);
    }
    record.running = false;
    this.writes.delete(key);
  }

  /**
   * Writes onto the revision the page's copy grew from. Refused because another page saved first,
   * the page's changes are put onto what that page stored and written again.
   */
  private async save(key: string, nk: NativeKey, b: ChatStoreBridge, messages: ChatMessages, force: boolean): Promise<boolean> {
    let list = messages;
    for (let attempt = 0; attempt < WRITE_ATTEMPTS; attempt++) {
      const base = this.stored.get(key);
      // a chat this page never read is expected not to be stored yet
      const expected = force ? undefined : base ? (base.revision ?? undefined) : 0;
      try {
        const answer = (await b.chatStoreWrite!(nk.account, nk.chatId, list, expected)) as { revision?: unknown } | null;
        const revision = typeof answer?.revision === "number" ? answer.revision : null;
        this.stored.set(key, { messages: list, revision });
        return true;
      } catch (e) {
        if (!rawErrorText(e).startsWith(CONFLICT)) return false;
      }
      const theirs = await readStored(b, nk);
      const merged = this.rebase(key, theirs, list);
      if (!merged.own) return true;
      list = merged.messages;
    }
    return false;
  }

  /** The store moved on under the page: the page's copy, its queued write and its watchers follow. */
  private rebase(key: string, theirs: Stored, list: ChatMessages): Merged {
    const from = this.stored.get(key)?.messages ?? [];
    this.stored.set(key, theirs);
    const cached = this.cache.get(key);
    if (cached) this.remember(key, mergeChat(from, theirs.messages, cached).messages);
    const record = this.writes.get(key);
    if (record?.next && !record.force) record.next = mergeChat(from, theirs.messages, record.next).messages;
    for (const fn of [...(this.watchers.get(key) ?? [])]) fn(from, theirs.messages);
    return mergeChat(from, theirs.messages, list);
  }

  private async refresh(key: string, nk: NativeKey, b: ChatStoreBridge) {
    let theirs: Stored;
    try {
      theirs = await readStored(b, nk);
    } catch {
      return;
    }
    const base = this.stored.get(key);
    if (base && theirs.revision !== null && base.revision === theirs.revision) return;
    this.rebase(key, theirs, []);
  }

  /** Another page or window changed a chat (chatId null: any chat of the account). */
  private heard(payload: unknown) {
    const p = payload && typeof payload === "object" ? (payload as Record<string, unknown>) : {};
    if (typeof p.account !== "string") return;
    const keys = typeof p.chatId === "string" ? [messageKey(p.account, p.chatId)] : this.keysOf(p.account);
    for (const key of keys) this.changed(key, typeof p.revision === "number" && typeof p.chatId === "string" ? p.revision : null);
  }

  private keysOf(account: string): string[] {
    const keys = new Set([...this.cache.keys(), ...this.watchers.keys()]);
    return [...keys].filter((k) => nativeKey(k)?.account === account);
  }

  private changed(key: string, revision: number | null) {
    // the page's own save, already answered
    if (revision !== null && this.stored.get(key)?.revision === revision) return;
    const nk = nativeKey(key);
    const b = this.native();
    if (!nk || !b) return;
    if (!this.watchers.has(key) && !this.writes.has(key)) {
      // nothing shows it: the next opening reads it anew
      this.cache.delete(key);
      this.stored.delete(key);
      return;
    }
    const record = this.record(key);
    record.refresh = true;
    record.heard = revision === null || record.heard === null ? null : Math.max(record.heard ?? revision, revision);
    void this.drain(key, nk, b, record);
  }

  private startListening() {
    if (this.listening || !this.listen) return;
    this.listening = true;
    this.listen((payload) => this.heard(payload)).catch(() => undefined);
    // a writer in another program (the desktop window beside the browser host) sends no notice here
    if (typeof document !== "undefined" && typeof window !== "undefined") {
      const look = () => {
        if (document.visibilityState === "hidden") return;
        for (const key of this.watchers.keys()) this.changed(key, null);
      };
      document.addEventListener("visibilitychange", look);
      window.addEventListener("focus", look);
    }
  }

  /** Deletes the chat whatever another page stored in it meanwhile. */
  clearChat(key: string): Promise<boolean> {
    return this.writeChat(key, [], true);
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

async function readStored(b: ChatStoreBridge, nk: NativeKey): Promise<Stored> {
  const value = await b.chatStoreRead!(nk.account, nk.chatId, true);
  if (Array.isArray(value)) return { messages: value, revision: null };
  const v = value && typeof value === "object" ? (value as { messages?: unknown; revision?: unknown }) : {};
  return {
    messages: Array.isArray(v.messages) ? (v.messages as ChatMessages) : [],
    revision: typeof v.revision === "number" ? v.revision : null,
  };
}

const defaultListen: ChangeListen = (handler) => listenEvent("chat-store-changed", handler);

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
