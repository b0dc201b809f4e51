// The chat list's run states and markers, fed from the chat view and read by the sidebar.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import type { ChatSession } from "./chatSessions";
import type { ApprovalQueue } from "../approvals/queue";
import { attentionChatKey, markerOf, markSeen, readSeen, tracker, type Marker } from "./attention";
import { chatStore, messageKey } from "./chatStore";
import type { ChatMessage } from "./history";
import { classifyRun, unclassified } from "./runStates";

type Watched = Parameters<typeof tracker.watch>[1];

/** The marker a chat of the list shows now. */
export function useChatMarker(account: string | null, session: ChatSession): Marker | null {
  useSyncExternalStore(tracker.subscribe, tracker.getVersion);
  const key = attentionChatKey(account, session.id);
  return markerOf(tracker.get(key), session.state, session.updatedAt, readSeen(key));
}

/** The open chat: its controller is followed, and a marker that goes once seen goes when it is. */
export function useOpenChatAttention(
  account: string | null,
  session: ChatSession | null,
  chatId: string,
  controller: Watched,
  ready: boolean,
): void {
  const key = attentionChatKey(account, chatId);
  tracker.watch(key, controller);
  const version = useSyncExternalStore(tracker.subscribe, tracker.getVersion);
  // what was seen changes only through markSeen, which moves the version: read once per version,
  // not on every streamed frame of the chat
  const seen = useMemo(() => readSeen(key), [key, version]);
  const marker = markerOf(tracker.get(key), session?.state, session?.updatedAt, seen);
  const seenKey = marker?.seenKey ?? null;
  useEffect(() => {
    if (!seenKey || !ready) return;
    const see = () => {
      if (document.hasFocus()) markSeen(key, seenKey);
    };
    see();
    window.addEventListener("focus", see);
    return () => window.removeEventListener("focus", see);
  }, [key, seenKey, ready, version]);
}

/** Tells the list which chats wait for one of their approvals. */
export function useApprovalWaiting(queue: ApprovalQueue<{ account: string; chatId: string }>): void {
  useEffect(() => {
    const update = () => tracker.setWaiting(queue.payloads().map((p) => attentionChatKey(p.account || null, p.chatId)));
    update();
    return queue.subscribe(update);
  }, [queue]);
}

const classifiedAccounts = new Set<string>();

/** Once per account and page: chats without a stored run state get one from their stored messages. */
export function useStartClassification(
  account: string | null,
  sessions: readonly ChatSession[],
  enabled: boolean,
  update: (id: string, patch: Partial<ChatSession>) => void,
  read: (key: string) => Promise<unknown[]> = (key) => chatStore.readChat(key),
): void {
  const hasSessions = sessions.length > 0;
  useEffect(() => {
    if (!enabled || !account || !hasSessions || classifiedAccounts.has(account)) return;
    classifiedAccounts.add(account);
    let live = true;
    let done = false;
    void (async () => {
      for (const s of unclassified(sessions)) {
        let messages: unknown[];
        try {
          messages = await read(messageKey(account, s.id));
        } catch {
          continue;
        }
        if (!live) return;
        update(s.id, { state: classifyRun(messages as ChatMessage[]) });
      }
      done = true;
    })();
    return () => {
      live = false;
      // an interrupted pass runs again with the next view
      if (!done) classifiedAccounts.delete(account);
    };
    // the list is read once, as it was when the account's chats came
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [account, enabled, hasSessions]);
}
