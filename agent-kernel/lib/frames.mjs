import { parseJson, stringifyJson } from './json.mjs';

// Frames: one compact JSON object per LF-ended line, members sorted by byte order, at most 8 MiB.

export const FRAME_LIMIT = 8 * 1024 * 1024;
const MAX_DEPTH = 256;

function byteOrder(a, b) {
  if (a === b) return 0;
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// UTF-16 order is code point order, and so UTF-8 byte order, for texts without surrogates: the
// member names of one object are compared as they stand unless one of them holds a surrogate.
const SURROGATE = /[\ud800-\udfff]/;
const plainNames = (keys) => !SURROGATE.test(keys.join(''));

function sortedCopy(value, keys) {
  const out = {};
  for (const key of plainNames(keys) ? keys.sort() : keys.sort(byteOrder)) {
    if (value[key] !== undefined) out[key] = sortValue(value[key]);
  }
  return out;
}

// A "__proto__" member is dropped by the copy (its assignment sets a prototype), so it takes the copy.
function inByteOrder(keys) {
  const plain = plainNames(keys);
  for (let i = 0; i < keys.length; i += 1) {
    if (keys[i] === '__proto__') return false;
    if (i > 0 && (plain ? keys[i - 1] >= keys[i] : byteOrder(keys[i - 1], keys[i]) >= 0)) return false;
  }
  return true;
}

// What the core sends is in byte order already, and a run's records are mostly made of it: a part
// that is already canonical is written as it stands instead of copied member by member (a later
// question's Start is some 60 KB). It writes the same text, as JSON.stringify leaves out undefined
// members either way; only plain objects qualify, so toJSON and class instances take the copy.
function sortValue(value) {
  if (Array.isArray(value)) {
    let out = null;
    for (let i = 0; i < value.length; i += 1) {
      const item = sortValue(value[i]);
      if (item !== value[i] && out === null) out = value.slice(0, i);
      if (out !== null) out.push(item);
    }
    return out ?? value;
  }
  if (!value || typeof value !== 'object') return value;
  const keys = Object.keys(value);
  const proto = Object.getPrototypeOf(value);
  if ((proto !== Object.prototype && proto !== null) || !inByteOrder(keys)) return sortedCopy(value, keys);
  let out = null;
  for (let i = 0; i < keys.length; i += 1) {
    const member = value[keys[i]];
    const sorted = sortValue(member);
    if (sorted !== member && out === null) {
      out = {};
      for (const key of keys.slice(0, i)) if (value[key] !== undefined) out[key] = value[key];
    }
    if (out !== null && sorted !== undefined) out[keys[i]] = sorted;
  }
  return out ?? value;
}

// Whether sortValue would give the value back as it is, found by one walk that makes nothing: what
// the core sends mostly is.
function inCanonicalOrder(value) {
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) {
      const item = value[i];
      if (item !== null && typeof item === 'object' && !inCanonicalOrder(item)) return false;
    }
    return true;
  }
  const proto = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== null) return false;
  const keys = Object.keys(value);
  if (!inByteOrder(keys)) return false;
  for (let i = 0; i < keys.length; i += 1) {
    const member = value[keys[i]];
    if (member !== null && typeof member === 'object' && !inCanonicalOrder(member)) return false;
  }
  return true;
}

const canonical = (value) => (value !== null && typeof value === 'object' && !inCanonicalOrder(value) ? sortValue(value) : value);

export function encodeCanonical(value) {
  return stringifyJson(canonical(value));
}

// The canonical text, and whether the value stood in canonical order already, so that its plain
// text (stringifyJson) is this same text.
export function canonicalOf(value) {
  const sorted = canonical(value);
  return { text: stringifyJson(sorted), inOrder: sorted === value };
}

// Only objects and arrays are walked: a frame is mostly texts and numbers, which have no depth.
// The walk stops at the limit, so its own depth is bounded whatever the frame's.
function depthWithin(value, limit) {
  const walk = (v, d) => {
    if (d > limit) return false;
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i += 1) {
        const child = v[i];
        if (child !== null && typeof child === 'object' && !walk(child, d + 1)) return false;
      }
      return true;
    }
    for (const key in v) {
      const child = v[key];
      if (child !== null && typeof child === 'object' && !walk(child, d + 1)) return false;
    }
    return true;
  };
  return walk(value, 1);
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
