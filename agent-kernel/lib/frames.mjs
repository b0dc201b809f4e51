import { parseJson, stringifyJson } from './json.mjs';

// Frames: one compact JSON object per LF-ended line, members sorted by byte order, at most 8 MiB.

export const FRAME_LIMIT = 8 * 1024 * 1024;
const MAX_DEPTH = 256;

function byteOrder(a, b) {
  if (a === b) return 0;
  // UTF-16 order differs from UTF-8 byte order only around surrogates.
  if (/^[\x00-\x7f]*$/.test(a) && /^[\x00-\x7f]*$/.test(b)) return a < b ? -1 : 1;
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function sortValue(value) {
  if (Array.isArray(value)) return value.map(sortValue);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort(byteOrder)) {
      if (value[key] !== undefined) out[key] = sortValue(value[key]);
    }
    return out;
  }
  return value;
}

export function encodeCanonical(value) {
  return stringifyJson(sortValue(value));
}

function depthWithin(value, limit) {
  const stack = [[value, 1]];
  while (stack.length) {
    const [v, d] = stack.pop();
    if (v && typeof v === 'object') {
      if (d > limit) return false;
      for (const child of Object.values(v)) stack.push([child, d + 1]);
    }
  }
  return true;
}

// Returns {value} or {error}; never throws on hostile input.
export function parseFrame(text) {
  let value;
  try {
    value = parseJson(text);
  } catch {
    return { error: 'invalid_frame' };
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { error: 'invalid_frame' };
  if (!depthWithin(value, MAX_DEPTH)) return { error: 'invalid_frame' };
  return { value };
}

// Splits a byte stream into lines; a line over the limit is skipped whole and reported once.
export class LineSplitter {
  constructor(onLine, onOversize) {
    this.onLine = onLine;
    this.onOversize = onOversize;
    this.parts = [];
    this.size = 0;
    this.skipping = false;
  }

  push(chunk) {
    let start = 0;
    while (start < chunk.length) {
      const lf = chunk.indexOf(0x0a, start);
      const end = lf === -1 ? chunk.length : lf;
      const segment = chunk.subarray(start, end);
      if (!this.skipping) {
        if (this.size + segment.length > FRAME_LIMIT) {
          this.skipping = true;
          this.parts = [];
          this.size = 0;
        } else if (segment.length) {
          this.parts.push(segment);
          this.size += segment.length;
        }
      }
      if (lf === -1) break;
      if (this.skipping) {
        this.skipping = false;
        this.onOversize();
      } else {
        const line = Buffer.concat(this.parts, this.size).toString('utf8');
        this.parts = [];
        this.size = 0;
        this.onLine(line);
      }
      start = lf + 1;
    }
  }
}

export function replyOk(id, result) {
  return encodeCanonical({ id, ok: true, result: result === undefined ? null : result });
}

export function replyError(id, code) {
  return encodeCanonical({ error: { code }, id, ok: false });
}

// A failure code the core passes on: 1 to 64 ASCII letters, digits and underscores.
export function isErrorCode(code) {
  return typeof code === 'string' && /^[A-Za-z0-9_]{1,64}$/.test(code);
}
