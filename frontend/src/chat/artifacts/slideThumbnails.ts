// Slide thumbnails for document cards: one drawn at a time, kept per account and file content.
import { frameThumbnail, PPTX_LIMIT_BYTES, type ThumbnailAnswer } from "./presentationFrame";
import { sha256Hex } from "../../attachments/attachment";

export const THUMBNAIL_CACHE_CHARS = 8 * 1024 * 1024;
export const THUMBNAIL_URL_CHARS = 3 * 1024 * 1024;
const PNG_URL = "data:image/png;base64,";

/** Data URLs by key, least recently used first out once their total passes the limit. */
export class ThumbnailCache {
  private entries = new Map<string, string>();
  private chars = 0;
  constructor(private readonly limit = THUMBNAIL_CACHE_CHARS) {}

  get(key: string): string | undefined {
    const url = this.entries.get(key);
    if (url === undefined) return undefined;
    this.entries.delete(key);
    this.entries.set(key, url);
    return url;
  }

  set(key: string, url: string): void {
    const old = this.entries.get(key);
    if (old !== undefined) {
      this.chars -= old.length;
      this.entries.delete(key);
    }
    if (url.length > this.limit) return;
    this.entries.set(key, url);
    this.chars += url.length;
    for (const [k, v] of this.entries) {
      if (this.chars <= this.limit) break;
      this.entries.delete(k);
      this.chars -= v.length;
    }
  }

  get size(): number {
    return this.chars;
  }

  keys(): string[] {
    return [...this.entries.keys()];
  }
}

/** A drawn thumbnail as the data URL a card shows, or the "Invalid thumbnail" refusal. */
export function checkThumbnailUrl(url: unknown): string {
  if (typeof url !== "string" || !url.startsWith(PNG_URL) || url.length > THUMBNAIL_URL_CHARS || !/^[A-Za-z0-9+/]+={0,2}$/.test(url.slice(PNG_URL.length)))
    throw new Error("Invalid thumbnail");
  return url;
}

export type Render = (input: { bytes: ArrayBuffer; signal?: AbortSignal }) => Promise<ThumbnailAnswer>;

/** Thumbnails are made one after another; a request cancelled while waiting never starts. */
export class SlideThumbnails {
  private queue: Promise<unknown> = Promise.resolve();
  constructor(
    readonly cache = new ThumbnailCache(),
    private readonly render: Render = (input) => frameThumbnail(input),
  ) {}

  async thumbnail(account: string | null, bytes: ArrayBuffer, signal?: AbortSignal): Promise<string> {
    if (bytes.byteLength === 0 || bytes.byteLength > PPTX_LIMIT_BYTES) throw new Error("Invalid PPTX size");
    // The place in the queue is taken before hashing, so thumbnails are drawn in the order asked for.
    const keyed = sha256Hex(bytes).then((hex) => `${account || "local"}:${hex}`);
    const run = this.queue.then(async () => {
      if (signal?.aborted) throw new Error("Thumbnail unavailable");
      const key = await keyed;
      const again = this.cache.get(key);
      if (again) return again;
      const result = await this.render({ bytes, signal });
      if (!result.ok) throw new Error(result.message);
      const url = checkThumbnailUrl(result.url);
      this.cache.set(key, url);
      return url;
    });
    this.queue = run.catch(() => undefined);
    const cached = this.cache.get(await keyed);
    return cached ?? run;
  }
}

export const slideThumbnails = new SlideThumbnails();
