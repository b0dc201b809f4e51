// Who carries out a run's work: one executor at a time, its holder, with the epoch it attached in.
// The executor that starts a run holds it. Another attaches with Recover: at once when the run has
// no holder, is its own (a reload of its page) or its holder has released it (its page went away),
// otherwise once the holder's lease has lapsed (every command the holder sends renews it). Each attach raises the run's epoch, and a command that carries
// an older epoch is refused, so a page that attached before (the one a reload replaced) can do no
// harm however late its requests arrive. Reading a run, steering, pausing or cancelling it needs no
// holder: any page may do them.
import { fail } from './commands/common.mjs';

// The commands an executor sends as the run's holder, and how each names its run.
const BY_RUN = new Set(['Work']);
const BY_WORK = new Set(['Claim', 'Complete', 'Fail', 'ReadFile', 'WriteFile', 'ReadSource', 'ResearchWeb', 'ExploreProject',
  'ReadResearchFile', 'StoreToolResultPart', 'PermitWork', 'ReportModel', 'BeginAttempt', 'ReportAttempt']);

export const epochOf = (run) => run.epoch ?? 0;

// Whether `executorId` may take the run now: the lease of a holder that still speaks is its own.
export function mayAttach(ctx, run, executorId) {
  const holder = run.executorId;
  if (!holder || holder === executorId || ctx.executors.releasedIn(run.id, epochOf(run))) return true;
  return !ctx.executors.active(holder, ctx.now(), ctx.settings.executorSilenceMs);
}

function runOf(ctx, payload) {
  if (BY_RUN.has(payload.command)) return typeof payload.runId === 'string' ? ctx.store.get(payload.runId) : null;
  if (BY_WORK.has(payload.command)) return typeof payload.workId === 'string' ? ctx.store.runOfWork(payload.workId) : null;
  return null;
}

// The refusal of a command sent by an executor that does not hold the run, or holds it under an
// older epoch; null when the command may go on (its own checks then apply).
export function fenced(ctx, payload) {
  if (payload.epoch !== undefined && !Number.isSafeInteger(payload.epoch)) return fail('invalid_command');
  // a look for work without an epoch is no claim: another's run simply offers it none
  if (BY_RUN.has(payload.command) && payload.epoch === undefined) return null;
  const run = runOf(ctx, payload);
  if (!run || typeof payload.executorId !== 'string') return null;
  if (run.executorId && run.executorId !== payload.executorId) return fail('run_held');
  if (payload.epoch !== undefined && payload.epoch !== epochOf(run)) return fail('stale_epoch');
  ctx.executors.resume(run.id, epochOf(run));
  return null;
}

// The holder's page goes away: the run is another page's to take at once, not once the lease lapses.
export function release(ctx, run, executorId, epoch) {
  if (run.executorId !== executorId || (epoch !== undefined && epoch !== epochOf(run))) return false;
  ctx.executors.release(run.id, epochOf(run));
  return true;
}
