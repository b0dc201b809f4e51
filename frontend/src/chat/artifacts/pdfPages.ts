// Which PDF pages the viewer has drawn and which it asks for next.

export interface DrawnPage {
  page: number;
  width: number;
  height: number;
  url: string;
}

export interface PagesState {
  pageCount: number | null;
  pages: DrawnPage[];
  loading: boolean;
  error: string | null;
}

export const initialPages: PagesState = { pageCount: null, pages: [], loading: false, error: null };

// the same limit the reader keeps for text: pages past it are neither read nor drawn
export const DRAWN_PAGE_LIMIT = 500;

/** The first page of the next request, or null when every page that may be drawn is there. */
export function nextPage(s: PagesState, retry = false): number | null {
  if (s.loading || (s.error && !retry)) return null;
  const next = (s.pages[s.pages.length - 1]?.page ?? 0) + 1;
  if (s.pageCount !== null && next > Math.min(s.pageCount, DRAWN_PAGE_LIMIT)) return null;
  return next;
}

export type PagesEvent =
  | { type: "request" }
  | { type: "drawn"; pageCount: number; pages: DrawnPage[] }
  | { type: "failed"; message: string };

export function pagesReducer(s: PagesState, e: PagesEvent): PagesState {
  switch (e.type) {
    case "request":
      return { ...s, loading: true, error: null };
    case "drawn": {
      const known = new Set(s.pages.map((p) => p.page));
      const fresh = e.pages.filter((p) => !known.has(p.page));
      // an answer with no new page ends the drawing: asking again would ask for the same pages
      const pageCount = fresh.length ? e.pageCount : Math.min(e.pageCount, s.pages[s.pages.length - 1]?.page ?? 0);
      return { pageCount, pages: [...s.pages, ...fresh].sort((a, b) => a.page - b.page), loading: false, error: null };
    }
    case "failed":
      return { ...s, loading: false, error: e.message };
  }
}

/** The note under a document longer than may be drawn, else null. */
export function pagesNote(s: PagesState): string | null {
  if (s.pageCount === null || s.pageCount <= DRAWN_PAGE_LIMIT) return null;
  return `Показаны первые ${DRAWN_PAGE_LIMIT} из ${s.pageCount} страниц.`;
}
