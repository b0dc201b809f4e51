import { useEffect, useRef, useState, type ReactNode } from "react";
import { openPresentationFrame, THUMBNAIL_TIMEOUT_MS, within } from "./presentationFrame";

type Drawn = { phase: "drawing" } | { phase: "ready"; count: number } | { phase: "failed"; message: string };

const MAX_FRAME_PX = 1_000_000;

const visible = (frame: HTMLIFrameElement) => {
  frame.className = "doc-slides-frame";
  frame.setAttribute("data-testid", "presentation-frame");
};

/** Draws every slide in the presentation frame; the text (`fallback`) is shown when that fails. */
export function PresentationSlides({ bytes, fallback }: { bytes: ArrayBuffer; fallback: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState<Drawn>({ phase: "drawing" });
  useEffect(() => {
    const host = box.current;
    if (!host) return;
    const stop = new AbortController();
    setDrawn({ phase: "drawing" });
    const width = Math.max(320, Math.min(1600, Math.round(host.clientWidth || 960)));
    const work = (async (): Promise<Drawn> => {
      const link = await openPresentationFrame(host, visible, stop.signal);
      const copy = bytes.slice(0);
      const answer = await link.ask({ type: "slides", bytes: copy, width }, [copy]);
      if (answer.type === "error") return { phase: "failed", message: typeof answer.message === "string" ? answer.message : "Thumbnail unavailable" };
      if (answer.type !== "slides" || typeof answer.height !== "number" || typeof answer.count !== "number") return { phase: "failed", message: "Invalid thumbnail" };
      link.frame.style.height = `${Math.max(1, Math.min(MAX_FRAME_PX, Math.ceil(answer.height)))}px`;
      return { phase: "ready", count: answer.count };
    })();
    const failed = (message: string): Drawn => ({ phase: "failed", message });
    void within(work, THUMBNAIL_TIMEOUT_MS, failed("Thumbnail timed out"), failed("Thumbnail unavailable"), stop.signal).then((result) => {
      if (stop.signal.aborted) return;
      // a frame that failed is taken away; the text shows instead
      if (result.phase === "failed") stop.abort();
      setDrawn(result);
    });
    return () => stop.abort();
  }, [bytes]);
  return (
    <div className="doc-slides-drawn" data-testid="presentation-slides" data-phase={drawn.phase}>
      {drawn.phase === "drawing" ? <div className="muted">Рисую слайды…</div> : null}
      {drawn.phase === "ready" && drawn.count === 0 ? <div className="muted">В презентации нет слайдов.</div> : null}
      {drawn.phase === "failed" ? (
        <>
          <div className="muted small">Слайды не удалось нарисовать: {drawn.message}</div>
          {fallback}
        </>
      ) : null}
      <div ref={box} />
    </div>
  );
}
