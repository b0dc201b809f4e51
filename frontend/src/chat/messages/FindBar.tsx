import { useEffect, useRef, useState } from "react";
import { findRanges } from "../session/chatActions";

type HighlightRegistry = { set(name: string, h: unknown): void; delete(name: string): void };
const highlights = (): HighlightRegistry | null => (globalThis.CSS as unknown as { highlights?: HighlightRegistry })?.highlights ?? null;
const HighlightCtor = (globalThis as unknown as { Highlight?: new (...r: Range[]) => unknown }).Highlight;

/** Find in chat: marks matches in the rendered messages without touching their DOM. */
export function FindBar({ root, version, onClose }: { root: () => HTMLElement | null; version: unknown; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [ranges, setRanges] = useState<Range[]>([]);
  const [current, setCurrent] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  useEffect(() => {
    const timer = setTimeout(() => {
      const el = root();
      const found = el && query ? findRanges(el, query) : [];
      setRanges(found);
      setCurrent((i) => (i < found.length ? i : 0));
    }, 120);
    return () => clearTimeout(timer);
      // the root is looked up when the timer fires; a new one comes with a new version
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, version]);

  useEffect(() => {
    const registry = highlights();
    if (registry && HighlightCtor) {
      registry.set("velquin-find", new HighlightCtor(...ranges.filter((_, i) => i !== current)));
      registry.set("velquin-find-current", new HighlightCtor(...(ranges[current] ? [ranges[current]] : [])));
    }
    const at = ranges[current];
    const el = at?.startContainer.parentElement;
    el?.scrollIntoView?.({ block: "center" });
    return () => {
      registry?.delete("velquin-find");
      registry?.delete("velquin-find-current");
    };
  }, [ranges, current]);

  const step = (by: number) => ranges.length && setCurrent((i) => (i + by + ranges.length) % ranges.length);
  return (
    <div className="chat-find" role="search" data-testid="chat-find" data-no-search>
      <input
        ref={field}
        value={query}
        placeholder="Найти в чате"
        aria-label="Найти в чате"
        onChange={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            step(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <span className="muted" data-testid="chat-find-count">
        {query ? (ranges.length ? `${current + 1} / ${ranges.length}` : "0 / 0") : ""}
      </span>
      <button type="button" className="btn small" aria-label="Предыдущее совпадение" disabled={!ranges.length} onClick={() => step(-1)}>
        ↑
      </button>
      <button type="button" className="btn small" aria-label="Следующее совпадение" disabled={!ranges.length} onClick={() => step(1)}>
        ↓
      </button>
      <button type="button" className="btn small" aria-label="Закрыть поиск" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
