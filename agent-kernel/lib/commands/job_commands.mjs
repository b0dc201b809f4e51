import { ok, fail, runInScope, isIdentifier } from './common.mjs';
import { snapshotOf } from '../run_state.mjs';

// The core keeps the job records; these commands check the run here and ask the core for the rest.
async function ask(ctx, p, method, payload, key) {
  const r = runInScope(ctx, p);
  if (r.error) return r.error === 'invalid_command' ? fail('invalid_command') : r;
  const run = r.value;
  const answer = await ctx.native.request(method, { ...payload, runId: run.id, scope: run.scope });
  if (answer.error) return fail(answer.error);
  return ok({ run: snapshotOf(run), [key]: answer.value });
}

export function jobs(ctx, p) {
  return ask(ctx, p, 'Jobs', {}, 'jobs');
}

export function cancelJob(ctx, p) {
  if (!isIdentifier(p.jobId)) return fail('invalid_command');
  return ask(ctx, p, 'CancelJob', { jobId: p.jobId }, 'job');
}

export function jobOutput(ctx, p) {
  if (!isIdentifier(p.jobId)) return fail('invalid_command');
  const payload = { jobId: p.jobId };
  if (p.offset !== undefined) payload.offset = p.offset;
  if (p.limit !== undefined) payload.limit = p.limit;
  return ask(ctx, p, 'JobOutput', payload, 'output');
}

export function increaseJobQuota(ctx, p) {
  return ask(ctx, p, 'IncreaseJobQuota', {}, 'quota');
}
