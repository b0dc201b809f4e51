import { ok, fail, workInScope, runInScope, pageBounds } from './common.mjs';
import { holdsChat } from '../run_state.mjs';

const TEXT_LIMIT = 2 * 1024 * 1024;
const MEDIA_LIMIT = 2796204;
const PAGE_LIMIT = 16384;
const TEXT_REFERENCE = /^result:([0-9a-f]{64})$/;

function partBytes(part) {
  if (!part || typeof part !== 'object' || !Number.isSafeInteger(part.index)) return null;
  if (part.kind === 'text') {
    if (part.index !== 0 || typeof part.text !== 'string' || Buffer.byteLength(part.text) > TEXT_LIMIT) return null;
    return Buffer.from(part.text, 'utf8');
  }
  if (part.kind === 'media') {
    if (part.index < 0 || part.index > 7 || typeof part.data !== 'string' || part.data.length > MEDIA_LIMIT) return null;
    if (typeof part.mimeType !== 'string' || part.mimeType.length > 128) return null;
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(part.data) || part.data.length % 4 !== 0) return null;
    return Buffer.from(part.data, 'base64');
  }
  return null;
}

export function storeToolResultPart(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  if (w.kind !== 'tool') return fail('work_not_found');
  if (w.state !== 'claimed' || w.executorId !== p.executorId) return fail('work_not_claimed');
  const bytes = partBytes(p.part);
  if (!bytes) return fail('invalid_result_part');
  const stored = ctx.results.store(run.id, p.part.kind, bytes);
  if (stored.error) return stored;
  const reference = { ...stored.value, index: p.part.index };
  if (p.part.kind === 'media') reference.mimeType = p.part.mimeType;
  return ok(reference);
}

const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;
const splitsPair = (text, at) => at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1)) && isLow(text.charCodeAt(at));

// One page in UTF-16 characters; neither end falls inside a surrogate pair.
export function textPage(text, offset, limit) {
  const start = splitsPair(text, offset) ? offset - 1 : offset;
  let end = Math.min(text.length, start + limit);
  if (splitsPair(text, end)) end = end - 1 > start ? end - 1 : end + 1;
  const complete = end >= text.length;
  return { offset: start, totalCharacters: text.length, text: text.slice(start, end), nextOffset: complete ? null : end, complete };
}

// A page of a text part stored for this run; the reference is the id its store returned.
export function readToolResultPart(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const bounds = pageBounds(p, PAGE_LIMIT, PAGE_LIMIT);
  const reference = typeof p.reference === 'string' ? TEXT_REFERENCE.exec(p.reference) : null;
  if (!bounds || !reference) return fail('invalid_command');
  const read = ctx.results.readText(r.value.id, reference[1]);
  if (read.error) return read;
  if (bounds.offset > read.value.length) return fail('invalid_command');
  return ok(textPage(read.value, bounds.offset, bounds.limit));
}

export function resultStorage(ctx) {
  return ok(ctx.results.status());
}

export function increaseResultQuota(ctx) {
  return ctx.results.increaseQuota();
}

// Finished, unpinned runs give up the loose form of their stored parts; pinned runs keep theirs.
export function archiveResults(ctx) {
  return ctx.results.archive((runId) => {
    const run = ctx.store.get(runId);
    return Boolean(run && !run.pinned && !holdsChat(run));
  });
}
