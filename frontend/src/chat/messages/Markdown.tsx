import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { IncrementalMarkdown } from "./incremental";
import { renderMarkdown, safeUrl } from "./markdown";
import { member } from "../../bridge/bridge";

export interface MarkdownProps {
  text: string;
  /** While true the text is rendered at most once per animation frame, only its tail anew. */
  streaming?: boolean;
  className?: string;
  /** The text is the program's own (an error), which the interface language translates; a model's or a document's words never are. */
  ours?: boolean;
}

function useFrameText(text: string, streaming: boolean): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  const frame = useRef<number | null>(null);
  latest.current = text;
  useEffect(() => {
    if (!streaming) {
      setShown(text);
      return;
    }
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      setShown(latest.current);
    });
  }, [text, streaming]);
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );
  return shown;
}

function onContainerClick(event: MouseEvent<HTMLDivElement>) {
  const target = event.target as HTMLElement;
  const copy = target.closest<HTMLButtonElement>("button[data-copy-code]");
  if (copy) {
    const code = copy.closest(".md-code")?.querySelector("code")?.textContent ?? "";
    void navigator.clipboard?.writeText(code).then(() => {
      const label = copy.textContent;
      copy.textContent = "Скопировано";
      setTimeout(() => (copy.textContent = label), 1500);
    }, () => undefined);
    return;
  }
  const link = target.closest<HTMLAnchorElement>("a[href]");
  if (!link) return;
  event.preventDefault();
  const url = safeUrl(link.getAttribute("href"));
  if (!url) return;
  const open = member("openLink");
  if (open) void open(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}

/** An answer's Markdown: no raw HTML, filtered links, no remote loads. */
export function Markdown({ text, streaming = false, className, ours = false }: MarkdownProps) {
  const renderer = useMemo(() => new IncrementalMarkdown(), []);
  const shown = useFrameText(text, streaming);
  const html = useMemo(
    () => (streaming ? renderer.update(shown) : renderMarkdown(shown)),
    [renderer, shown, streaming],
  );
  return (
    <div
      className={className ? `md ${className}` : "md"}
      data-no-translate={ours ? undefined : ""}
      onClick={onContainerClick}
      // a middle click must not open an answer's link inside the program's own window
      onAuxClick={(e) => {
        if ((e.target as HTMLElement).closest("a[href]")) {
          e.preventDefault();
          onContainerClick(e);
        }
      }}
      // the HTML comes from the renderer above, which escapes all raw HTML and filters links
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
