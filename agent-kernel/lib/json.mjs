import crypto from 'node:crypto';

// JSON that keeps numbers a double cannot hold (integers beyond 2^53, numbers that overflow) exactly
// as they were written. They travel through the service as marker strings that no peer can forge
// (the marker holds a random key of this process) and are written back as the original number, so a
// tool argument or a report passes through unchanged, while every check that wants a number refuses.

const KEY = crypto.randomBytes(12).toString('hex');
const MARK = `\u0000n${KEY}:`;
const MARK_OUT = new RegExp(`"\\\\u0000n${KEY}:(-?[0-9][0-9.eE+-]*)"`, 'g');
// A number a double may not hold has 16 digits in a row or an exponent of three digits, and
// stands where a value does: first, or after ":", "," or "[" and white space. Digits and
// exponent-like runs inside texts (hex ids, "e676") are no reason to walk a frame character by
// character; a text that only looks so is walked, and left as it is.
const MAYBE_UNSAFE = /(?:^|[:,[])[\t\n\r ]*-?(?=[0-9])[0-9.eE+-]*?(?:[0-9]{16}|[eE][+-]?[0-9]{3})/;

function unsafe(token) {
  const value = Number(token);
  return /^-?\d+$/.test(token) ? !Number.isSafeInteger(value) : !Number.isFinite(value);
}

// Digits, ".", "e", "E", "+" and "-".
function isNumberChar(c) {
  return (c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === 0x2d;
}

// Replaces unsafe number tokens outside strings by marker strings.
function protect(text) {
  let out = '';
  let last = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      let j = i + 1;
      for (;;) {
        j = text.indexOf('"', j);
        if (j === -1) return text; // not JSON: let the parser say so
        let slashes = 0;
        while (text.charCodeAt(j - 1 - slashes) === 0x5c) slashes += 1;
        if (slashes % 2 === 0) break;
        j += 1;
      }
      i = j + 1;
      continue;
    }
    if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
      let j = i + 1;
      while (j < n && isNumberChar(text.charCodeAt(j))) j += 1;
      const token = text.slice(i, j);
      if (unsafe(token)) {
        out += text.slice(last, i) + JSON.stringify(MARK + token);
        last = j;
      }
      i = j;
      continue;
    }
    i += 1;
  }
  return last === 0 ? text : out + text.slice(last);
}

export function parseJson(text) {
  return JSON.parse(MAYBE_UNSAFE.test(text) ? protect(text) : text);
}

export function stringifyJson(value) {
  const text = JSON.stringify(value);
  return text !== undefined && text.includes(KEY) ? text.replace(MARK_OUT, '$1') : text;
}

const HOLE = `\u0000h${KEY}:`;

// The UTF-8 text of an object some of whose members' texts are at hand as UTF-8 bytes (`known`:
// member -> its bytes, as stringifyJson writes them): the same bytes, without writing those members
// again nor encoding them once more.
export function bytesWith(value, known) {
  const holes = { ...value };
  for (const key of Object.keys(known)) holes[key] = HOLE + key;
  const text = stringifyJson(holes);
  const pieces = [];
  let from = 0;
  // no other text holds the process's key, so the first place a hole's text stands is the hole
  const places = Object.keys(known).map((key) => {
    const hole = JSON.stringify(HOLE + key);
    const at = text.indexOf(hole);
    return { at, end: at + hole.length, bytes: known[key] };
  }).sort((a, b) => a.at - b.at);
  for (const { at, end, bytes } of places) {
    pieces.push(Buffer.from(text.slice(from, at)), bytes);
    from = end;
  }
  pieces.push(Buffer.from(text.slice(from)));
  return Buffer.concat(pieces);
}

// True for a value that came in as a number this service cannot hold exactly.
export function isKeptNumber(value) {
  return typeof value === 'string' && value.startsWith(MARK);
}
