import { useEffect, useState, type ReactNode } from "react";
import { extractDocument } from "../../tools/tools";
import { documentView, type DocumentView } from "./documentView";
import { PdfPages } from "./PdfPages";
import { PresentationSlides } from "./PresentationSlides";

type ReadState = { phase: "reading" } | { phase: "error"; message: string } | { phase: "ready"; view: DocumentView };

/** A PDF, Word, sheet or presentation file, read by the isolated document reader and shown as text. */
export function ReadDocumentView({
  viewerId,
  name,
  bytes,
  onPartial,
}: {
  viewerId: "pdf" | "docx" | "office" | "presentation";
  name: string;
  bytes: ArrayBuffer;
  onPartial?: (partial: boolean) => void;
}) {
  const [state, setState] = useState<ReadState>({ phase: "reading" });
  useEffect(() => {
    const abort = new AbortController();
    setState({ phase: "reading" });
    extractDocument({ bytes, name, signal: abort.signal }).then((extraction) => {
      if (abort.signal.aborted) return;
      try {
        const view = documentView(viewerId, extraction);
        setState({ phase: "ready", view });
        onPartial?.(view.partial);
      } catch (error) {
        setState({ phase: "error", message: error instanceof Error ? error.message : String(error) });
      }
    });
    return () => abort.abort();
    // a new read only for other bytes or another viewer
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [viewerId, name, bytes]);
  if (state.phase === "reading") return <div className="muted">Открываю файл…</div>;
  if (state.phase === "error")
    return (
      <div className="error-text" role="alert">
        Не удалось открыть файл: {state.message}
      </div>
    );
  const view = state.view;
  if (view.kind === "pdf")
    return <DrawnOrText label="Страницы" drawn={<PdfPages bytes={bytes} pageCount={view.pageCount} fallback={<DocumentBody view={view} />} />} view={view} />;
  if (view.kind === "slides" && view.slides.length)
    return <DrawnOrText label="Слайды" drawn={<PresentationSlides bytes={bytes} fallback={<DocumentBody view={view} />} />} view={view} />;
  return <DocumentBody view={view} />;
}

/** The drawn pages or slides, or the document's text, one at a time. */
function DrawnOrText({ label, drawn, view }: { label: string; drawn: ReactNode; view: DocumentView }) {
  const [shown, setShown] = useState<"drawn" | "text">("drawn");
  return (
    <div className="doc-pdf">
      <div className="doc-sheet-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={shown === "drawn"} className={shown === "drawn" ? "active" : ""} onClick={() => setShown("drawn")}>
          {label}
        </button>
        <button type="button" role="tab" aria-selected={shown === "text"} className={shown === "text" ? "active" : ""} onClick={() => setShown("text")}>
          Текст
        </button>
      </div>
      {/* what is drawn stays while the text is looked at */}
      <div hidden={shown !== "drawn"}>{drawn}</div>
      {shown === "text" ? <DocumentBody view={view} /> : null}
    </div>
  );
}

function Empty() {
  return <div className="muted">В файле нет текста, который можно показать.</div>;
}

function DocumentBody({ view }: { view: DocumentView }) {
  switch (view.kind) {
    case "pdf":
      if (!view.pages.length) return <Empty />;
      return (
        <div className="doc-pages" data-testid="viewer-pdf" data-no-translate>
          {view.pages.map((p) => (
            <section key={p.page} className="doc-page">
              <div className="doc-page-no muted">
                <span>Страница</span> {p.page} / {view.pageCount}
              </div>
              <div className="doc-page-text">{p.text}</div>
            </section>
          ))}
        </div>
      );
    case "docx":
      if (!view.paragraphs.length) return <Empty />;
      return (
        <div className="doc-word" data-testid="viewer-docx" data-no-translate>
          {view.paragraphs.map((text, i) => (
            <p key={i}>{text}</p>
          ))}
        </div>
      );
    case "sheet":
      return <SheetBody sheets={view.sheets} />;
    case "slides":
      if (!view.slides.length) return <Empty />;
      return (
        <div className="doc-slides" data-testid="viewer-presentation">
          {view.slides.map((s) => (
            <section key={s.slide} className="doc-slide">
              <div className="doc-page-no muted">
                <span>Слайд</span> {s.slide}
              </div>
              <div className="doc-slide-text" data-no-translate>{s.text}</div>
              {s.notes ? <div className="doc-slide-notes muted" data-no-translate>{s.notes}</div> : null}
            </section>
          ))}
        </div>
      );
  }
}

function SheetBody({ sheets }: { sheets: Extract<DocumentView, { kind: "sheet" }>["sheets"] }) {
  const [current, setCurrent] = useState(() => Math.max(0, sheets.findIndex((s) => !s.hidden)));
  const sheet = sheets[current];
  if (!sheet) return <Empty />;
  const width = sheet.rows[0]?.length ?? 0;
  return (
    <div className="doc-sheet" data-testid="viewer-sheet">
      {sheets.length > 1 ? (
        <div className="doc-sheet-tabs" role="tablist">
          {sheets.map((s, i) => (
            <button key={s.name + i} type="button" role="tab" aria-selected={i === current} className={i === current ? "active" : ""} onClick={() => setCurrent(i)} data-no-translate>
              {s.name}
            </button>
          ))}
        </div>
      ) : null}
      {sheet.rows.length ? (
        <table className="doc-sheet-grid" data-no-translate>
          <thead>
            <tr>
              <th />
              {Array.from({ length: width }, (_, c) => (
                <th key={c}>{columnLetters(c)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {sheet.rows.map((row, r) => (
              <tr key={r}>
                <th>{r + 1}</th>
                {row.map((cell, c) => (
                  <td key={c}>{cell}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <Empty />
      )}
    </div>
  );
}

function columnLetters(index: number): string {
  let n = index + 1;
  let out = "";
  while (n > 0) {
    const r = (n - 1) % 26;
    out = String.fromCharCode(65 + r) + out;
    n = Math.floor((n - 1) / 26);
  }
  return out;
}
