import type { Block, Extraction } from "./limits";

export interface ReadBlock extends Block {
  offset: number;
  continued: boolean;
}

export interface DocumentPage {
  status: string;
  name: string;
  format: string;
  fingerprint?: string;
  metadata: Record<string, unknown>;
  limitations: string[];
  untrusted: true;
  blocks: ReadBlock[];
  totalChars: number;
  nextOffset: number | null;
  truncated: boolean;
}

const CHANGED = "The document fingerprint changed. Restart reading or searching from the beginning.";

function integer(name: string, value: unknown, fallback: number, max: number, positive: boolean): number {
  if (value === undefined || value === null) return fallback;
  if (!Number.isInteger(value) || (value as number) < (positive ? 1 : 0)) {
    throw new TypeError(name + " must be " + (positive ? "a positive" : "a non-negative") + " integer.");
  }
  return Math.min(value as number, max);
}

function base(result: Extraction, blocks: ReadBlock[], totalChars: number, nextOffset: number | null, status = result.status, limitations = result.limitations): DocumentPage {
  return {
    status, name: result.name, format: result.format, fingerprint: result.fingerprint, metadata: result.metadata,
    limitations, untrusted: true, blocks, totalChars, nextOffset, truncated: nextOffset !== null,
  };
}

function usable(result: Extraction, expected?: string): DocumentPage | null {
  if (expected !== undefined && expected !== result.fingerprint) return base(result, [], 0, null, "source_changed", [CHANGED]);
  if (result.status !== "ok" && result.status !== "partial") return base(result, [], 0, null);
  return null;
}

export function readExtractedDocument(result: Extraction, args: { offset?: unknown; limit?: unknown; maxChars?: unknown; expectedFingerprint?: string } = {}): DocumentPage {
  const offset = integer("offset", args.offset, 0, Number.MAX_SAFE_INTEGER, false);
  const limit = integer("limit", args.limit, 20, 100, true);
  const maxChars = integer("maxChars", args.maxChars, 16000, 32000, true);
  const refused = usable(result, args.expectedFingerprint);
  if (refused) return refused;
  const totalChars = result.blocks.reduce((n, b) => n + b.text.length, 0);
  const out: ReadBlock[] = [];
  let position = 0;
  let used = 0;
  let next: number | null = null;
  for (const block of result.blocks) {
    const start = position;
    position += block.text.length;
    if (position <= offset) continue;
    if (out.length >= limit || used >= maxChars) {
      next = Math.max(start, offset);
      break;
    }
    const from = Math.max(0, offset - start);
    const take = Math.min(block.text.length - from, maxChars - used);
    out.push({ ...block, text: block.text.slice(from, from + take), offset: start + from, continued: from > 0 || from + take < block.text.length });
    used += take;
    if (from + take < block.text.length) {
      next = start + from + take;
      break;
    }
  }
  return base(result, out, totalChars, next);
}

export interface SearchMatch {
  locator: Block["locator"];
  text: string;
  offset: number;
  match: string;
  formula?: string;
  cached?: string | null;
}

export function searchExtractedDocument(
  result: Extraction,
  args: { query: unknown; offset?: unknown; limit?: unknown; maxChars?: unknown; expectedFingerprint?: string },
): DocumentPage & { query: string; matches: SearchMatch[] } {
  const query = args.query;
  if (typeof query !== "string" || query.trim() === "" || query.length > 256) {
    throw new TypeError("query must be a non-empty literal string of at most 256 characters.");
  }
  const skip = integer("offset", args.offset, 0, Number.MAX_SAFE_INTEGER, false);
  const limit = integer("limit", args.limit, 20, 100, true);
  const maxChars = integer("maxChars", args.maxChars, 16000, 32000, true);
  const refused = usable(result, args.expectedFingerprint);
  if (refused) return { ...refused, query, matches: [] };
  const needle = query.toLocaleLowerCase();
  const matches: SearchMatch[] = [];
  let seen = 0;
  let used = 0;
  let truncated = false;
  let position = 0;
  outer: for (const block of result.blocks) {
    const hay = block.text.toLocaleLowerCase();
    for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + Math.max(1, needle.length))) {
      seen += 1;
      if (seen <= skip) continue;
      if (matches.length >= limit) {
        truncated = true;
        break outer;
      }
      let text = block.text.slice(Math.max(0, at - 100), at + needle.length + 100);
      if (used + text.length > maxChars) {
        if (matches.length > 0) {
          truncated = true;
          break outer;
        }
        text = block.text.slice(at, at + needle.length);
      }
      used += text.length;
      matches.push({
        locator: block.locator, text, offset: position + at, match: block.text.slice(at, at + needle.length),
        ...(block.formula !== undefined ? { formula: block.formula, cached: block.cached ?? null } : {}),
      });
    }
    position += block.text.length;
  }
  const page = base(result, [], result.blocks.reduce((n, b) => n + b.text.length, 0), truncated ? skip + matches.length : null);
  return { ...page, query, matches };
}
