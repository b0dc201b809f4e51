import { useEffect, useReducer, useRef, type ReactNode } from "react";
import { renderPageImages } from "../../tools/tools";
import { initialPages, nextPage, pagesNote, pagesReducer } from "./pdfPages";

/**
 * A PDF's pages as pictures, drawn by the isolated reader a few at a time as the reader scrolls on.
 * When pages cannot be drawn the extracted text (`fallback`) is shown instead.
 */
export function PdfPages({ bytes, pageCount, fallback }: { bytes: ArrayBuffer; pageCount: number; fallback: ReactNode }) {
  const [state, dispatch] = useReducer(pagesReducer, { ...initialPages, pageCount: pageCount > 0 ? pageCount : null });
  const box = useRef<HTMLDivElement>(null);
  const abort = useRef<AbortController | null>(null);
  const urls = useRef<string[]>([]);
  // one request at a time, even when the observer fires twice before the next render
  const busy = useRef(false);

  useEffect(
    () => () => {
      abort.current?.abort();
      for (const u of urls.current) URL.revokeObjectURL(u);
      urls.current = [];
    },
    [],
  );

  const more = (retry = false) => {
    const first = nextPage(state, retry);
    if (first === null || busy.current) return;
    busy.current = true;
    dispatch({ type: "request" });
    const controller = new AbortController();
    abort.current = controller;
    // drawn for the width the viewer has, not for the few pages drawn so far
    const host = box.current?.closest(".viewer-body") ?? box.current;
    const width = Math.min(1600, Math.ceil((host?.clientWidth || 800) * (window.devicePixelRatio || 1)));
    void renderPageImages({ bytes, first, width, signal: controller.signal }).then((result) => {
      busy.current = false;
      if (controller.signal.aborted) return;
      if (!result.ok) return dispatch({ type: "failed", message: result.message });
      const pages = result.pages.map((p) => {
        const url = URL.createObjectURL(p.image);
        urls.current.push(url);
        return { page: p.page, width: p.width, height: p.height, url };
      });
      dispatch({ type: "drawn", pageCount: result.pageCount, pages });
    });
  };

  // the first pages at once, the next ones once the last drawn page comes into view: the viewer's
  // own scrolling clips what an observer sees, so a margin around the window would not help
  useEffect(() => {
    if (nextPage(state) === null) return;
    if (!state.pages.length) return more();
    const figures = box.current?.querySelectorAll("figure");
    const target = figures?.[figures.length - 1];
    if (!target || typeof IntersectionObserver === "undefined") return;
    const seen = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && more());
    seen.observe(target);
    return () => seen.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  if (state.error && !state.pages.length)
    return (
      <>
        <div className="viewer-warning muted" role="status">Страницы не удалось нарисовать: {state.error}</div>
        {fallback}
      </>
    );
  const note = pagesNote(state);
  const left = nextPage(state);
  return (
    <div ref={box} className="doc-pages" data-testid="viewer-pdf-pages">
      {state.pages.map((p) => (
        <figure key={p.page} className="doc-page-image" data-testid="pdf-page">
          <img src={p.url} width={p.width} height={p.height} alt={`Страница ${p.page}`} />
          <figcaption className="doc-page-no muted">
            <span>Страница</span> {p.page} / {state.pageCount ?? "—"}
          </figcaption>
        </figure>
      ))}
      {state.loading ? <div className="muted">Рисую страницы…</div> : null}
      {state.error ? (
        <div className="error-text" role="alert">
          Страницы не удалось нарисовать: {state.error}{" "}
          <button type="button" onClick={() => more(true)}>Повторить</button>
        </div>
      ) : null}
      {left !== null && !state.loading ? (
        <button type="button" className="doc-more" onClick={() => more()}>Показать ещё страницы</button>
      ) : null}
      {note ? <div className="muted">{note}</div> : null}
    </div>
  );
}
