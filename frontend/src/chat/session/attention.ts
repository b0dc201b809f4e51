// The markers of the chat list: what each chat waits for or has new, live while the page runs and
// from the stored run state otherwise. Error and "new answer" markers go once the chat was seen.
import { readJson, writeJson } from "../../storage/keys";
import type { ChatMessage } from "./history";
import { interrupted, waitsForAnswer, type RunState } from "./runStates";

export type LiveState = "permission" | "input" | "running" | "paused" | "error" | "done";

export interface Live {
  state: LiveState;
  /** Tells two occurrences of one state apart, so a new answer is new again. */
  event: number;
}

export const MARKER_LABELS: Record<LiveState, string> = {
  running: "Модель работает",
  permission: "Ждёт разрешения",
  input: "Ждёт ответа",
  paused: "Остановлено",
  error: "Ошибка ответа",
  done: "Есть новый ответ",
};

export interface Marker {
  kind: LiveState;
  label: string;
  /** Present for the markers that go once seen. */
  seenKey: string | null;
}

/** The live state of a chat whose answer just stopped streaming. */
export function stateAfterAnswer(messages: readonly ChatMessage[]): LiveState {
  const last = messages[messages.length - 1];
  if (!last || last.role !== "assistant") return "done";
  if (last.isError) return "error";
  if (waitsForAnswer(last)) return "input";
  if (interrupted(last)) return "paused";
  return "done";
}

const STORED: Partial<Record<Exclude<RunState, null>, LiveState>> = { needs_input: "input", paused: "paused", failed: "error" };

export function markerOf(live: Live | null, stored: unknown, version: unknown, seen: readonly string[]): Marker | null {
  const kind = live ? live.state : STORED[stored as Exclude<RunState, null>];
  if (!kind) return null;
  const key = live ? `live:${live.state}:${live.event}` : `saved:${String(stored)}:${String(version)}`;
  const seenable = kind === "error" || kind === "done";
  if (seenable && seen.includes(key)) return null;
  return { kind, label: MARKER_LABELS[kind], seenKey: seenable ? key : null };
}

export const SEEN_PREFIX = "velquin-desktop.chat-attention-seen.";
const SEEN_KEPT = 16;

export const attentionChatKey = (account: string | null, chatId: string) => JSON.stringify([account ?? "", chatId]);
const seenStorageKey = (chatKey: string) => SEEN_PREFIX + encodeURIComponent(chatKey);

export function readSeen(chatKey: string): string[] {
  const list = readJson<unknown>(seenStorageKey(chatKey), []);
  return Array.isArray(list) ? list.filter((k): k is string => typeof k === "string") : [];
}

export function markSeen(chatKey: string, key: string): void {
  const list = readSeen(chatKey).filter((k) => k !== key);
  writeJson(seenStorageKey(chatKey), [...list, key].slice(-SEEN_KEPT));
  tracker.touch();
}

// what the screen shows of the chat: a marker drawn before the turn it belongs to costs the page a
// frame of its own while the turn's first requests wait for it
interface Watched {
  subscribeShown(fn: () => void): () => void;
  shownState(): { isStreaming: boolean; messages: ChatMessage[] };
}

/** The live states of the page's chats: their controllers are watched, the approvals told. */
export class AttentionTracker {
  private live = new Map<string, Live>();
  private waiting = new Set<string>();
  private watched = new WeakSet<object>();
  private event = 0;
  private listeners = new Set<() => void>();
  version = 0;

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  getVersion = () => this.version;

  touch() {
    this.version++;
    for (const fn of this.listeners) fn();
  }

  get(chatKey: string): Live | null {
    if (this.waiting.has(chatKey)) return { state: "permission", event: 0 };
    return this.live.get(chatKey) ?? null;
  }

  set(chatKey: string, state: LiveState) {
    this.live.set(chatKey, { state, event: ++this.event });
    this.touch();
  }

  /** The chats one of whose approvals waits now. */
  setWaiting(chatKeys: Iterable<string>) {
    const next = new Set(chatKeys);
    if (next.size === this.waiting.size && [...next].every((k) => this.waiting.has(k))) return;
    this.waiting = next;
    this.touch();
  }

  /** Follows one chat's controller for the page's life. */
  watch(chatKey: string, controller: Watched) {
    if (this.watched.has(controller)) return;
    this.watched.add(controller);
    let streaming = controller.shownState().isStreaming;
    if (streaming) this.set(chatKey, "running");
    controller.subscribeShown(() => {
      const state = controller.shownState();
      if (state.isStreaming === streaming) return;
      streaming = state.isStreaming;
      this.set(chatKey, streaming ? "running" : stateAfterAnswer(state.messages));
    });
  }
}

export const tracker = new AttentionTracker();
