// The notices the assistant figure illustrates: failures to save or export, sync conflicts. The
// page keeps the newest three; a notice with a key replaces the older one with that key.

export type FigureNoticeKind = "conflict" | "save-failed" | "export-failed" | "open-failed" | "saved";

export interface FigureNoticeAction {
  label: string;
  run: () => void;
}

export interface FigureNotice {
  id: string;
  kind: FigureNoticeKind;
  title: string;
  text: string;
  key: string;
  at: number;
  actions?: FigureNoticeAction[];
}

export interface NoticeInput {
  kind: FigureNoticeKind;
  title: string;
  text: string;
  key?: string;
  actions?: FigureNoticeAction[];
}

export const MAX_FIGURE_NOTICES = 3;

type Listener = (list: FigureNotice[]) => void;

export interface FigureNoticeList {
  showNotice(input: NoticeInput): string;
  closeNotice(id: string): void;
  clearNotice(key: string): void;
  current(): FigureNotice[];
  subscribe(listener: Listener): () => void;
}

export function figureNoticeList(now: () => number = Date.now): FigureNoticeList {
  let list: FigureNotice[] = [];
  let counter = 0;
  const listeners = new Set<Listener>();
  const set = (next: FigureNotice[]) => {
    list = next;
    for (const l of listeners) l(list);
  };
  return {
    showNotice(input) {
      counter += 1;
      const id = `notice-${counter}`;
      const key = input.key ?? id;
      const notice: FigureNotice = { id, kind: input.kind, title: input.title, text: input.text, key, at: now(), ...(input.actions ? { actions: input.actions } : {}) };
      set([notice, ...list.filter((n) => n.key !== key)].slice(0, MAX_FIGURE_NOTICES));
      return id;
    },
    closeNotice(id) {
      if (list.some((n) => n.id === id)) set(list.filter((n) => n.id !== id));
    },
    clearNotice(key) {
      if (list.some((n) => n.key === key)) set(list.filter((n) => n.key !== key));
    },
    current: () => list,
    subscribe(listener) {
      listeners.add(listener);
      listener(list);
      return () => listeners.delete(listener);
    },
  };
}

/** The page's one list. */
export const figureNotices = figureNoticeList();
export const { showNotice, closeNotice, clearNotice } = figureNotices;
