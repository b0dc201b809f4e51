export interface HistoryEntry {
  view: string;
  chatId?: string | null;
}

export interface NavHistory {
  entries: HistoryEntry[];
  index: number;
}

const LIMIT = 50;

export const emptyHistory = (): NavHistory => ({ entries: [], index: -1 });

const same = (a: HistoryEntry | undefined, b: HistoryEntry) =>
  !!a && a.view === b.view && (a.chatId ?? null) === (b.chatId ?? null);

export function pushEntry(h: NavHistory, view: string, chatId?: string | null): NavHistory {
  const entry: HistoryEntry = view === "chat" ? { view, chatId: chatId ?? null } : { view };
  if (same(h.entries[h.index], entry)) return h;
  const entries = [...h.entries.slice(0, h.index + 1), entry];
  const overflow = Math.max(0, entries.length - LIMIT);
  return { entries: entries.slice(overflow), index: entries.length - 1 - overflow };
}

export function goBack(h: NavHistory): { history: NavHistory; entry: HistoryEntry } | null {
  if (h.index <= 0) return null;
  return { history: { ...h, index: h.index - 1 }, entry: h.entries[h.index - 1] };
}

export function goForward(h: NavHistory): { history: NavHistory; entry: HistoryEntry } | null {
  if (h.index >= h.entries.length - 1) return null;
  return { history: { ...h, index: h.index + 1 }, entry: h.entries[h.index + 1] };
}
