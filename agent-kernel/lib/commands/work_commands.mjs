import { ok, fail, digestOf, sameScope, workInScope, runInScope, event, boundedError, pageBounds, isIdentifier } from './common.mjs';
import { snapshotOf, liveWorkOf, isTerminal, isInterrupted, applyEvent } from '../run_state.mjs';
import { liveAttempts, budgetReached } from '../admission.mjs';
import { helperCompletion } from './helper_commands.mjs';
import { isJobStart, startPermittedJob } from './job_commands.mjs';
import { fenced } from '../run_holder.mjs';

const RECEIPT_STATUSES = new Set(['succeeded', 'failed', 'cancelled', 'outcome_unknown']);
const DISPOSITIONS = new Set(['answer', 'actions', 'continue']);

function workItemOf(run, w) {
  if (w.kind === 'model') return { id: w.id, kind: 'model', run: snapshotOf(run) };
  const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
  return {
    id: w.id,
    kind: 'tool',
    runId: run.id,
    operation: { id: w.operationId, toolId: call?.toolId ?? null, arguments: call?.arguments ?? {} },
    needsApproval: Boolean(w.needsApproval),
    // the user already answered for this call; its executor runs it without asking twice
    ...(w.permitted ? { approved: true, ...(w.permit ? { permit: w.permit } : {}) } : {}),
  };
}

function runsForWork(ctx, p) {
  if (typeof p.runId === 'string') {
    const r = runInScope(ctx, p);
    return r.error ? r : ok([r.value]);
  }
  return ok(ctx.store.all().filter((run) => sameScope(run.scope, p.scope) && (!run.executorId || run.executorId === p.executorId)));
}

// The work a run offers an executor: open items and its own claimed ones.
function workOf(run, executorId) {
  if (!claimable(run) || (run.executorId && run.executorId !== executorId)) return [];
  const items = [];
  for (const w of liveWorkOf(run)) {
    if (w.state === 'claimed' && w.executorId !== executorId) continue;
    items.push(workItemOf(run, w));
  }
  return items;
}

export function work(ctx, p) {
  if (!isIdentifier(p.executorId)) return fail('invalid_command');
  const r = runsForWork(ctx, p);
  if (r.error) return r;
  return ok({ work: r.value.flatMap((run) => workOf(run, p.executorId)) });
}

function claimable(run) {
  return !isTerminal(run) && !isInterrupted(run) && run.state !== 'stopping';
}

// The work a completion opens, claimed for the executor that completed it, as entries that follow it
// in the same write: its model steps, and with `claimTools` its tool calls that need no approval. An
// executor asks for the calls only when it starts each one it is handed at once, so a claimed call
// is never left waiting on it; a call that needs the person's answer stays open for PermitWork.
function claimsAfter(ctx, run, events, p) {
  const after = trialCopy(run);
  for (const e of events) applyEvent(after, e);
  if (!claimable(after)) return { claims: [], tools: false };
  const tools = isNextObject(p.next) && p.next.claimTools === true;
  const work = liveWorkOf(after)
    .filter((w) => w.state === 'open' && !w.helper && (w.kind === 'model' || (tools && w.kind === 'tool' && !w.needsApproval)));
  return {
    claims: work.map((w) => event(ctx, 'claimed', { workId: w.id, executorId: p.executorId, leaseUntil: ctx.now() + ctx.settings.claimLeaseMs })),
    tools: work.some((w) => w.kind === 'tool'),
  };
}

// The run to try a completion's entries on before they are written. What they change is copied; the
// journal they only add to (turns, evidence, the change log) and the request they never touch are
// shared by reference, so the copy costs what changes and not the length of the run.
function trialCopy(run) {
  const { turns, evidence, events, request, ...rest } = run;
  return { ...structuredClone(rest), turns: [...(turns ?? [])], evidence: [...(evidence ?? [])], events: [...(events ?? [])], request };
}

// A completion asked with `next`: its reply also carries the work the run offers the executor
// afterwards, as Work would answer, so the run goes on without a Work and a Snapshot of its own.
// `next` is true, or {heldTools, claimTools}: `heldTools` the number of tools of the run's request
// the executor holds; the request changes only by tools added to its end, so with that many it is
// left out of the reply (`requestHeld`) and the reply stays the size of what changed instead of
// growing with the run.
const isNextObject = (next) => Boolean(next && typeof next === 'object' && !Array.isArray(next));
export const asksNext = (p) => p.next === true || isNextObject(p.next);
const isNextHeld = (next) => isNextObject(next) && Number.isSafeInteger(next.heldTools) && next.heldTools >= 0;

function holdsRequest(run, p) {
  const tools = Array.isArray(run.request?.tools) ? run.request.tools.length : 0;
  return isNextHeld(p.next) && p.next.heldTools === tools;
}

/** The run as a reply asked with `next` carries it: without the request its executor holds. */
export function heldSnapshot(run, p) {
  const snapshot = snapshotOf(run);
  return holdsRequest(run, p) ? { ...snapshot, request: null, requestHeld: true } : snapshot;
}

export function nextWorkOf(run, p, claimed = new Set()) {
  const held = holdsRequest(run, p);
  return workOf(run, p.executorId).map((item) => ({
    ...item,
    ...(item.kind === 'model' && held ? { run: { ...item.run, request: null, requestHeld: true } } : {}),
    ...(claimed.has(item.id) ? { claimed: true } : {}),
  }));
}

// Work claimed here says so (`claimed`), and needs no Claim of its own.
// A tool call's completion needs no fsync of its own before the reply: lost in a crash of the
// machine, it leaves the call claimed by an executor that is gone, which recovery takes as
// outcome_unknown, as for a crash while the call ran. What claims a tool call is durable first, so
// that no call runs on a claim the disk may not hold.
function completed(ctx, run, p, events, toolCall = false) {
  const { claims, tools } = asksNext(p) ? claimsAfter(ctx, run, events, p) : { claims: [], tools: false };
  const c = ctx.store.commitAll(run, [...events, ...claims], { durable: !toolCall || tools });
  if (c.error) return c;
  if (!asksNext(p)) return ok({ withdrawn: false });
  return ok({ withdrawn: false, work: nextWorkOf(run, p, new Set(claims.map((e) => e.workId))) });
}

export function claim(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  if (w.state === 'claimed' && w.executorId === p.executorId) {
    w.leaseUntil = ctx.now() + ctx.settings.claimLeaseMs;
    return ok({ claimed: true });
  }
  if (!claimable(run) || w.needsApproval) return ok({ claimed: false });
  // A lapsed model step may pass to another executor; a tool call never does, its effect may have happened.
  const lapsed = w.state === 'claimed' && w.kind === 'model' && w.leaseUntil < ctx.now();
  if (w.state !== 'open' && !lapsed) return ok({ claimed: false });
  const c = ctx.store.commit(run, event(ctx, 'claimed', {
    workId: w.id, executorId: p.executorId, leaseUntil: ctx.now() + ctx.settings.claimLeaseMs,
  }));
  return c.error ? c : ok({ claimed: true });
}

function checkOutcome(outcome) {
  if (!outcome || typeof outcome !== 'object' || Array.isArray(outcome)) return false;
  if (outcome.kind !== 'turn') return typeof outcome.kind === 'string';
  if (!DISPOSITIONS.has(outcome.disposition) || !Array.isArray(outcome.parts)) return false;
  return outcome.parts.every((part) => part && typeof part === 'object' && (part.type !== 'toolCall'
    || (part.call && typeof part.call === 'object' && typeof part.call.toolId === 'string')));
}

function checkReceipt(receipt) {
  return Boolean(receipt && typeof receipt === 'object' && RECEIPT_STATUSES.has(receipt.status));
}

// A repeat of an acknowledged completion answers the same; different content is a conflict.
function settled(run, w, p, digest) {
  if (w.executorId !== p.executorId) return fail('work_not_claimed');
  if (w.resultDigest !== digest) return fail('operation_conflict');
  return ok(asksNext(p) ? { withdrawn: false, work: nextWorkOf(run, p) } : { withdrawn: false });
}

// What a model step had written when the person stopped its run: kept as a turn of its own, so the
// answer shows it and a resumed run sees it, but nothing follows from it.
function stoppedStep(run, w, outcome) {
  if (w.kind !== 'model' || w.stoppedDigest || outcome?.kind !== 'turn' || outcome.reason !== 'stopped') return false;
  const stopped = isInterrupted(run) || run.state === 'stopping' || run.state === 'cancelled';
  const parts = Array.isArray(outcome.parts) ? outcome.parts : [];
  return stopped && parts.length > 0 && parts.every((part) => (part?.type === 'text' || part?.type === 'reasoning') && typeof part.text === 'string');
}

function keepStoppedText(ctx, run, w, outcome, digest) {
  const c = ctx.store.commit(run, event(ctx, 'step_stopped', { workId: w.id, parts: outcome.parts, digest }));
  return c.error ? c : ok({ withdrawn: true });
}

export function complete(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  const digest = digestOf({ complete: p.result ?? null });
  if (w.helper) return helperCompletion(w, p, digest);
  if (w.state === 'done') return settled(run, w, p, digest);
  if (w.state === 'withdrawn') {
    if (w.executorId !== p.executorId) return fail('work_not_claimed');
    return stoppedStep(run, w, p.result) ? keepStoppedText(ctx, run, w, p.result, digest) : ok({ withdrawn: true });
  }
  if (w.state !== 'claimed' || w.executorId !== p.executorId) return fail('work_not_claimed');
  if (w.kind === 'model') {
    // a stopped step's text comes only after the stop, or it would open the next step
    if (!checkOutcome(p.result) || p.result.reason === 'stopped') return fail('invalid_outcome');
    const closing = closingAttempt(ctx, run, w, p.attempt);
    if (closing.error) return closing;
    // the step's closing progress report may come with its completion, as a ReportModel just before it
    if (p.report && typeof p.report === 'object') run.execution.lastReport = p.report;
    const calls = p.result.parts?.filter((part) => part?.type === 'toolCall') ?? [];
    return completed(ctx, run, p, [...closing.value, event(ctx, 'model_completed', {
      workId: w.id, outcome: p.result, digest, nextWorkId: `work:${ctx.uuid()}`, toolWorkIds: calls.map(() => `work:${ctx.uuid()}`),
    })]);
  }
  if (!checkReceipt(p.result)) return fail('invalid_receipt');
  return completed(ctx, run, p, [event(ctx, 'tool_completed', { workId: w.id, receipt: p.result, digest, nextWorkId: `work:${ctx.uuid()}` })], true);
}

// The last attempt's closing report, when it comes with the step's completion instead of a
// ReportAttempt just before it: written first, in the same write.
function closingAttempt(ctx, run, w, attempt) {
  if (attempt === undefined) return ok([]);
  if (!attempt || typeof attempt !== 'object' || !attempt.report || typeof attempt.report !== 'object') return fail('invalid_command');
  if (!run.attempts.some((a) => a.attemptId === attempt.attemptId && a.workId === w.id)) return fail('not_found');
  return ok([event(ctx, 'attempt_reported', { attemptId: attempt.attemptId, report: attempt.report })]);
}

export function failWork(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  const error = boundedError(p.error, w.kind === 'model' ? 'model_error' : 'executor_error');
  const digest = digestOf({ fail: error });
  if (w.helper) return helperCompletion(w, p, digest);
  if (w.state === 'done') return settled(run, w, p, digest);
  if (w.state === 'withdrawn') return w.executorId === p.executorId ? ok({ withdrawn: true }) : fail('work_not_claimed');
  if (w.state !== 'claimed' || w.executorId !== p.executorId) return fail('work_not_claimed');
  const c = ctx.store.commit(run, event(ctx, 'work_failed', { workId: w.id, error, digest }));
  return c.error ? c : ok({ withdrawn: false });
}

export async function permitWork(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  if (typeof p.allowed !== 'boolean') return fail('invalid_command');
  if (w.kind !== 'tool' || w.state !== 'open' || !w.needsApproval) return fail('work_not_found');
  if (!claimable(run)) return fail('run_paused');
  const c = ctx.store.commit(run, event(ctx, 'permitted', {
    workId: w.id, allowed: p.allowed, permit: typeof p.permit === 'string' ? p.permit : null, nextWorkId: `work:${ctx.uuid()}`,
  }));
  if (c.error) return c;
  // the job service redeems the permit; the executor has nothing left to run
  if (p.allowed && isJobStart(run, run.pendingCalls.find((x) => x.operationId === w.operationId)?.toolId)) await startPermittedJob(ctx, run, w, p);
  return ok({ allowed: p.allowed });
}

function claimedModelWork(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { work: w } = r.value;
  if (w.kind !== 'model') return fail('work_not_found');
  if (w.state === 'withdrawn' && w.executorId === p.executorId) return fail('run_paused');
  if (w.state !== 'claimed' || w.executorId !== p.executorId) return fail('work_not_claimed');
  w.leaseUntil = Math.max(w.leaseUntil, ctx.now() + ctx.settings.claimLeaseMs);
  return r;
}

// The model is asked only for a run that is on disk: a Start answers while its run's first write is
// still being made durable, and its first attempt waits for that, then is looked at afresh.
export function beginAttempt(ctx, p) {
  const r = claimedModelWork(ctx, p);
  if (r.error) return r;
  const created = ctx.store.createdOnDisk(r.value.run.id);
  if (created) return created.then((c) => (c.error ? c : fenced(ctx, p) ?? beginAttempt(ctx, p)));
  const { run, work: w } = r.value;
  if (typeof p.attemptId !== 'string' || !/^[A-Za-z0-9._:-]{1,256}$/.test(p.attemptId)) return fail('invalid_command');
  if (!Number.isSafeInteger(p.estimatedInputTokens) || p.estimatedInputTokens < 0) return fail('invalid_command');
  // the step's opening progress report may come with its first attempt, as a ReportModel just before it
  if (p.report && typeof p.report === 'object') run.execution.lastReport = p.report;
  const earlier = run.attempts.find((a) => a.attemptId === p.attemptId);
  if (earlier) return earlier.workId === w.id ? ok({ accepted: true, attemptId: p.attemptId }) : fail('operation_conflict');
  if (budgetReached(run)) {
    const c = ctx.store.commit(run, event(ctx, 'budget_reached', { interruptionId: `interruption:${ctx.uuid()}` }));
    return c.error ? c : ok({ accepted: false, reason: 'budget_exhausted' });
  }
  if (liveAttempts(ctx) >= ctx.settings.attemptSlots) return ok({ queued: true });
  // No fsync of its own before the reply: the entry is in the file before the model is asked, and
  // on disk with the step's completion. Only a crash of the machine in between loses it, and then
  // the step is asked again with one attempt fewer counted.
  const c = ctx.store.commit(run, event(ctx, 'attempt_begun', {
    workId: w.id,
    attemptId: p.attemptId,
    estimatedInputTokens: p.estimatedInputTokens,
    contextEstimateScale: p.contextEstimateScale,
    maxOutputTokens: p.maxOutputTokens,
  }), { durable: false });
  return c.error ? c : ok({ accepted: true, attemptId: p.attemptId });
}

export function reportAttempt(ctx, p) {
  const r = claimedModelWork(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  const attempt = run.attempts.find((a) => a.attemptId === p.attemptId && a.workId === w.id);
  if (!attempt) return fail('not_found');
  if (!p.report || typeof p.report !== 'object') return fail('invalid_command');
  const c = ctx.store.commit(run, event(ctx, 'attempt_reported', { attemptId: p.attemptId, report: p.report }));
  return c.error ? c : ok({ recorded: true });
}

// Progress reports are frequent and worth nothing after a restart: kept in memory only.
export function reportModel(ctx, p) {
  const r = claimedModelWork(ctx, p);
  if (r.error) return r;
  r.value.run.execution.lastReport = p.report ?? null;
  return ok({ recorded: true });
}

export function attempts(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const bounds = pageBounds(p, 128, 128);
  if (!bounds) return fail('invalid_command');
  const all = r.value.attempts;
  const items = all.slice(bounds.offset, bounds.offset + bounds.limit).map(({ workId, ...rest }) => ({ workId, ...rest }));
  return ok({ items, hasMore: bounds.offset + items.length < all.length });
}

export function executorStatus(ctx) {
  let live = 0;
  let open = 0;
  let claimed = 0;
  for (const run of ctx.store.all()) {
    if (isTerminal(run)) continue;
    live += 1;
    for (const w of liveWorkOf(run)) {
      if (w.state === 'open') open += 1;
      else claimed += 1;
    }
  }
  return ok({ version: 1, liveRuns: live, openWork: open, claimedWork: claimed, attemptSlots: ctx.settings.attemptSlots });
}
