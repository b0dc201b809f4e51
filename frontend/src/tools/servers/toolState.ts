import type { Extraction } from "../../documents/limits";
// What a chat's tools remember between calls: the files the model has read and, per run or chat,
// the version of each file it last read whole (a full overwrite may replace only that version).
// Writes to one stored record run one after another, so that no write is built on a read another
// write has already made stale.
export class WriteQueue {
  private tails = new Map<string, Promise<unknown>>();

  run<T>(key: string, task: () => Promise<T>): Promise<T> {
    const result = (this.tails.get(key) ?? Promise.resolve()).then(task, task);
    const tail = result.catch(() => undefined);
    this.tails.set(key, tail);
    void tail.then(() => {
      if (this.tails.get(key) === tail) this.tails.delete(key);
    });
    return result;
  }
}

export class ChatToolState {
  // shared by every chat of the page (see ChatToolStates)
  constructor(readonly recordWrites: WriteQueue = new WriteQueue()) {}
  readonly filesSeen = new Set<string>();
  readonly fileVersions = new Map<string, string>();
  readonly documentCache = new Map<string, Extraction>();
  readonly mailDocuments = new Map<string, unknown>();
  projectWriteAt = 0;
  pageOpenedAt = 0;
  // the chat's browser tab the page tools act on, what it was last asked to show, and its controls then
  browserTab: string | null = null;
  shownUrl: string | null = null;
  pageUrl: string | null = null;
  pageElements: string[] = [];

  static versionKey(scope: string, folder: string, relative: string): string {
    return JSON.stringify([scope, folder, relative]);
  }
}

// One state per account and chat, for as long as the page lives.
export class ChatToolStates {
  private states = new Map<string, ChatToolState>();
  private readonly recordWrites = new WriteQueue();

  // the page's one queue of record writes, for writers that are not a chat's tools (the LEX view)
  get recordQueue(): WriteQueue {
    return this.recordWrites;
  }

  for(account: string | null, chatId: string): ChatToolState {
    const key = JSON.stringify([account ?? "", chatId]);
    let state = this.states.get(key);
    if (!state) {
      state = new ChatToolState(this.recordWrites);
      this.states.set(key, state);
    }
    return state;
  }

  forget(account: string | null, chatId: string): void {
    this.states.delete(JSON.stringify([account ?? "", chatId]));
  }
}
