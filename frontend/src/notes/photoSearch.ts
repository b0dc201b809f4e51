// The photo service's search reply read into what the notes editor offers: a preview, the picture
// to insert and its credit. Only pictures a note may hold pass (see noteHtml's picture rule).
import { isNotePicture } from "./noteHtml";

export interface Photo {
  id: string;
  preview: string;
  src: string;
  alt: string;
  author: string;
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");

function photoOf(raw: unknown): Photo | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as { id?: unknown; urls?: Record<string, unknown>; alt_description?: unknown; description?: unknown; user?: { name?: unknown } };
  const urls = r.urls ?? {};
  const src = text(urls.regular) || text(urls.small) || text(urls.full);
  const preview = text(urls.thumb) || text(urls.small) || src;
  if (!text(r.id) || !isNotePicture(src) || !isNotePicture(preview)) return null;
  return { id: text(r.id), preview, src, alt: text(r.alt_description) || text(r.description), author: text(r.user?.name) };
}

/** The usable photos of a reply, in its order, each once; anything else in the reply is ignored. */
export function photoResults(reply: unknown): Photo[] {
  const results = reply && typeof reply === "object" ? (reply as { results?: unknown }).results : null;
  if (!Array.isArray(results)) return [];
  const seen = new Set<string>();
  return results.flatMap((r) => {
    const photo = photoOf(r);
    if (!photo || seen.has(photo.id)) return [];
    seen.add(photo.id);
    return [photo];
  });
}

/** Whether the reply has a page after `page`. */
export function hasMorePhotos(reply: unknown, page: number): boolean {
  const total = reply && typeof reply === "object" ? (reply as { total_pages?: unknown }).total_pages : null;
  return typeof total === "number" && total > page;
}
