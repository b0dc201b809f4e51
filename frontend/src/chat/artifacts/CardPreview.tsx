import { useEffect, useRef, useState } from "react";
import { member } from "../../bridge/bridge";
import { extractDocument } from "../../tools/tools";
import { pickViewer } from "./artifacts";
import { cardPreview, type CardPreview as TextPreview } from "./documentView";
import { slideThumbnails } from "./slideThumbnails";

type Preview = TextPreview | { kind: "image"; url: string };

const cache = new Map<string, Preview>();
const CACHE_LIMIT = 32;
let queue: Promise<unknown> = Promise.resolve();

// one file at a time, so a long answer with many documents does not start a reader per card
function previewOf(projectPath: string, path: string, account: string | null, signal: AbortSignal): Promise<Preview> {
  const key = projectPath + "/" + path;
  if (cache.has(key)) return Promise.resolve(cache.get(key) ?? null);
  const run = queue.then(async (): Promise<Preview> => {
    const viewer = pickViewer(path);
    const read = member("projectReadBytes");
    if (signal.aborted || !read || !viewer || !["pdf", "docx", "office", "presentation"].includes(viewer.id)) return null;
    const answer = (await read(projectPath, path)) as { base64?: unknown };
    if (typeof answer?.base64 !== "string") return null;
    const bin = atob(answer.base64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    // slide pictures have their own queue and cache, by account and content
    if (viewer.id === "presentation") return { kind: "image", url: await slideThumbnails.thumbnail(account, bytes.buffer, signal) };
    const preview = cardPreview(viewer.id as "pdf" | "docx" | "office", await extractDocument({ bytes, name: path }));
    cache.set(key, preview);
    while (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
    return preview;
  });
  queue = run.catch(() => null);
  return run.catch(() => null);
}

/** The first cells or the first text of a sheet, Word or PDF file, read once the card comes near the screen. */
export function CardPreview({ projectPath, path, account = null }: { projectPath: string; path: string; account?: string | null }) {
  const box = useRef<HTMLSpanElement>(null);
  const [preview, setPreview] = useState<Preview>(() => cache.get(projectPath + "/" + path) ?? null);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof IntersectionObserver !== "function") return;
    let live = true;
    const stop = new AbortController();
    const seen = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        seen.disconnect();
        void previewOf(projectPath, path, account, stop.signal).then((p) => live && setPreview(p));
      },
      { rootMargin: "160px" },
    );
    seen.observe(el);
    return () => {
      live = false;
      stop.abort();
      seen.disconnect();
    };
  }, [projectPath, path, account]);
  return (
    <span ref={box} className="card-preview" data-testid="card-preview" data-no-translate>
      {preview?.kind === "cells" ? (
        <table>
          <tbody>
            {preview.rows.map((r, i) => (
              <tr key={i}>
                {r.map((c, j) => (
                  <td key={j}>{c}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      ) : preview?.kind === "image" ? (
        <img className="card-thumbnail" src={preview.url} alt="" data-testid="slide-thumbnail" />
      ) : preview?.kind === "text" ? (
        <span className="card-preview-text">{preview.text}</span>
      ) : null}
    </span>
  );
}
