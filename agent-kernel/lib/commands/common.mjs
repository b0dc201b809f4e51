import crypto from 'node:crypto';
import { encodeCanonical, isErrorCode } from '../frames.mjs';

export const ok = (value) => ({ value });
export const fail = (code) => ({ error: code });

// The hash is looked up once as the service loads: the first lookup costs the first command
// about half a millisecond. Each digest starts from a copy of it.
const SHA256 = crypto.createHash('sha256');

export function digestOf(value) {
  return SHA256.copy().update(encodeCanonical(value ?? null)).digest('hex');
}

// digestOf of an object whose members' canonical texts are at hand: `members` [name, text] in byte
// order of their names, none of them undefined.
export function digestOfMembers(members) {
  const hash = SHA256.copy();
  members.forEach(([name, text], i) => hash.update(`${i ? ',' : '{'}${JSON.stringify(name)}:`).update(text));
  return hash.update(members.length ? '}' : '{}').digest('hex');
}

export function isIdentifier(value) {
  return typeof value === 'string' && value.trim() !== '' && Buffer.byteLength(value) <= 256 && !/[\u0000-\u001f\u007f]/.test(value);
}

export function sameScope(a, b) {
  return Boolean(a && b && a.accountId === b.accountId && a.workspaceId === b.workspaceId);
}

// A run outside the caller's scope is reported exactly like a missing one.
export function runInScope(ctx, payload) {
  if (!isIdentifier(payload.runId)) return fail('invalid_command');
  const run = ctx.store.get(payload.runId);
  if (!run || !sameScope(run.scope, payload.scope)) return fail('not_found');
  return ok(run);
}

export function workInScope(ctx, payload) {
  if (!isIdentifier(payload.workId) || !isIdentifier(payload.executorId)) return fail('invalid_command');
  const run = ctx.store.runOfWork(payload.workId);
  if (!run || !sameScope(run.scope, payload.scope) || !Object.hasOwn(run.work, payload.workId)) return fail('work_not_found');
  return ok({ run, work: run.work[payload.workId] });
}

export function event(ctx, t, fields) {
  return { t, at: ctx.now(), ...fields };
}

export function boundedError(error, fallback) {
  const code = isErrorCode(error?.code) ? error.code : fallback;
  const message = typeof error?.message === 'string' ? error.message.slice(0, 1024) : '';
  const out = { code, message };
  if (error && typeof error.adjustment === 'object' && error.adjustment !== null) out.adjustment = error.adjustment;
  return out;
}

export function pageBounds(payload, defaultLimit, maxLimit) {
  const offset = payload.offset === undefined ? 0 : payload.offset;
  const limit = payload.limit === undefined ? defaultLimit : payload.limit;
  if (!Number.isSafeInteger(offset) || offset < 0) return null;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > maxLimit) return null;
  return { offset, limit };
}
