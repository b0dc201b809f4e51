import { ok, fail, digestOfMembers, isIdentifier, sameScope, runInScope, event, pageBounds } from './common.mjs';
import { canonicalOf, encodeCanonical } from '../frames.mjs';
import { stringifyJson } from '../json.mjs';
import { MAIL_SERVER, MAIL_TOOLS } from '../mail_tools.mjs';
import { snapshotOf, listEntryOf, holdsChat, isTerminal, isInterrupted, FINAL_STATES, EVENTS_KEPT } from '../run_state.mjs';
import { mayAttach, release as releaseHeld } from '../run_holder.mjs';
import { asksNext, heldSnapshot, nextWorkOf } from './work_commands.mjs';

const LIST_LIMIT = 64;

function committed(ctx, run, ev) {
  const r = ctx.store.commit(run, ev);
  return r.error ? r : ok(snapshotOf(run));
}

// The model a run talks to, as far as its ability to write control answers goes.
function modelKey(binding) {
  if (!binding || typeof binding !== 'object' || typeof binding.model !== 'string') return null;
  return JSON.stringify([binding.provider ?? null, binding.baseUrl ?? null, binding.model]);
}

// A model whose last task could not state a contract (recently) is not asked for one again: each
// attempt would cost the person the contract step and its repairs before the answer.
function knownPlainModel(ctx, request, config) {
  if (!config.task || typeof config.task !== 'object') return null;
  const key = modelKey(request.binding);
  if (!key) return null;
  let newest = null;
  for (const run of ctx.store.all()) {
    if (!run.task || run.task.contractRevision === 0 || modelKey(run.request?.binding) !== key) continue;
    if (!newest || run.createdAt > newest.createdAt) newest = run;
  }
  const fallback = newest?.task?.controlFallback;
  if (!fallback || fallback.reason === 'review_format' || !Number.isFinite(fallback.since)) return null;
  if (ctx.now() - fallback.since > ctx.settings.plainModelMemoryMs) return null;
  return { reason: 'model_known', since: fallback.since };
}

// A Start asked with `next` by its executor also hands over the run's first model step, claimed for
// that executor in the same write, as a completion's reply hands over the next one: the run goes on
// without a Work, a Snapshot and a Claim of its own. Its reply is then {run, work}, the request left
// out of both as `next` asks. A repeated Start hands over what Work would.
function started(run, p, claimed) {
  if (!asksNext(p)) return ok(snapshotOf(run));
  return ok({ run: heldSnapshot(run, p), work: nextWorkOf(run, p, claimed) });
}

function firstClaims(ctx, workId, p) {
  if (!asksNext(p)) return [];
  return [event(ctx, 'claimed', { workId, executorId: p.executorId, leaseUntil: ctx.now() + ctx.settings.claimLeaseMs })];
}

export function start(ctx, p) {
  if (!isIdentifier(p.commandId) || !isIdentifier(p.chatId)) return fail('invalid_command');
  if (p.executorId !== undefined && !isIdentifier(p.executorId)) return fail('invalid_command');
  if (!p.request || typeof p.request !== 'object' || !p.config || typeof p.config !== 'object') return fail('invalid_command');
  if (p.next !== undefined && p.next !== false && p.executorId === undefined) return fail('invalid_command');
  // The request (the chat so far and the tools' schemas) is written out and encoded once, for the
  // digest and, when it came in canonical order as the core sends it, for the journal too.
  const request = canonicalOf(p.request);
  const requestBytes = Buffer.from(request.text);
  const commandDigest = digestOfMembers([['chatId', stringifyJson(p.chatId)], ['config', encodeCanonical(p.config)], ['request', requestBytes]]);
  const earlier = ctx.store.byCommandId(p.scope, p.commandId);
  if (earlier) return earlier.commandDigest === commandDigest ? started(earlier, p, new Set()) : fail('command_conflict');
  let live = 0;
  for (const run of ctx.store.all()) {
    if (!holdsChat(run)) continue;
    live += 1;
    if (sameScope(run.scope, p.scope) && run.chatId === p.chatId) {
      return fail(run.error?.code === 'outcome_unknown' ? 'outcome_unknown' : 'active_run_conflict');
    }
  }
  if (live >= ctx.settings.maxLiveRuns) return fail('queue_limit');
  const workId = `work:${ctx.uuid()}`;
  const claims = firstClaims(ctx, workId, p);
  const r = ctx.store.create(event(ctx, 'created', {
    runId: ctx.store.newRunId(),
    commandId: p.commandId,
    commandDigest,
    chatId: p.chatId,
    scope: { accountId: p.scope.accountId, workspaceId: p.scope.workspaceId },
    request: p.request,
    config: p.config,
    workId,
    taskFallback: knownPlainModel(ctx, p.request, p.config),
    // the page that starts the run carries it out; no other takes it while that page speaks
    executorId: p.executorId ?? null,
  }), claims, request.inOrder ? { request: requestBytes } : null);
  return r.error ? r : started(r.value, p, new Set(claims.map((e) => e.workId)));
}

export function snapshot(ctx, p) {
  const r = runInScope(ctx, p);
  return r.error ? r : ok(snapshotOf(r.value));
}

export function list(ctx, p) {
  const runs = ctx.store.entries()
    .filter((run) => sameScope(run.scope, p.scope) && (typeof p.chatId !== 'string' || run.chatId === p.chatId))
    .sort((a, b) => b.createdAt - a.createdAt || (a.id < b.id ? 1 : -1))
    .slice(0, LIST_LIMIT);
  return ok(runs.map(listEntryOf));
}

export function pause(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (isInterrupted(run) || run.state === 'stopping') return ok(snapshotOf(run));
  if (isTerminal(run)) return fail('terminal_run');
  return committed(ctx, run, event(ctx, 'stop_requested', { target: 'paused', interruptionId: `interruption:${ctx.uuid()}` }));
}

export function cancel(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (run.state === 'cancelled' || (run.state === 'stopping' && run.stopTarget === 'cancelled')) return ok(snapshotOf(run));
  if (FINAL_STATES.has(run.state) && !isInterrupted(run)) return fail('terminal_run');
  const out = committed(ctx, run, event(ctx, 'stop_requested', { target: 'cancelled' }));
  if (!out.error) ctx.native.notify('CancelRunJobs', { runId: run.id, scope: run.scope });
  return out;
}

export function resume(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  const interruption = run.interruption;
  if (!interruption || interruption.id !== p.interruptionId) return fail('conflict');
  if (interruption.status === 'resumed') return ok(snapshotOf(run));
  if (run.state === 'stopping') return fail('conflict');
  if (run.state === 'cancelled') return fail('terminal_run');
  if (interruption.reason === 'budget' && !p.executionBudget) return fail('budget_exhausted');
  return committed(ctx, run, event(ctx, 'resumed', {
    executionBudget: p.executionBudget ?? null,
    nextWorkId: `work:${ctx.uuid()}`,
    toolWorkIds: run.pendingCalls.map(() => `work:${ctx.uuid()}`),
  }));
}

const STEERING_LIMIT = 32;

function isSteeringText(text) {
  return typeof text === 'string' && text.trim() !== '' && text.length <= 32768 && !text.includes('\u0000');
}

export function steer(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (!isIdentifier(p.inputId) || !isSteeringText(p.text)) return fail('invalid_steering');
  const earlier = run.steering.items.find((item) => item.id === p.inputId);
  if (earlier) return earlier.text === p.text ? ok(snapshotOf(run)) : fail('steering_conflict');
  if (run.error?.code === 'outcome_unknown') return fail('outcome_unknown');
  const waitsForAnswer = run.state === 'blocked' && run.interaction?.status === 'pending';
  if (isInterrupted(run) || !(run.state === 'queued' || run.state === 'running' || waitsForAnswer)) return fail('run_not_steerable');
  if (run.steering.items.length >= STEERING_LIMIT) return fail('steering_limit');
  return committed(ctx, run, event(ctx, 'steered', {
    inputId: p.inputId,
    text: p.text,
    nextWorkId: `work:${ctx.uuid()}`,
    toolWorkIds: run.pendingCalls.map(() => `work:${ctx.uuid()}`),
  }));
}

export function answer(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  const question = run.questions.find((q) => q.questionId === p.questionId);
  if (!question) return fail('not_found');
  if (question.status === 'answered') return question.answer === p.answer ? ok(snapshotOf(run)) : fail('conflict');
  if (question.status !== 'pending' || run.state !== 'blocked' || isInterrupted(run)) return fail('conflict');
  if (typeof p.answer !== 'string' || p.answer.trim() === '') return fail('invalid_command');
  return committed(ctx, run, event(ctx, 'answered', {
    questionId: p.questionId,
    answer: p.answer,
    sourcePaths: Array.isArray(p.sourcePaths) ? p.sourcePaths : null,
    nextWorkId: `work:${ctx.uuid()}`,
    toolWorkIds: run.pendingCalls.map(() => `work:${ctx.uuid()}`),
  }));
}

export function recover(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (!isIdentifier(p.executorId)) return fail('invalid_command');
  if (FINAL_STATES.has(run.state)) return ok(snapshotOf(run));
  // A run whose holder still speaks is not taken from it: its work may be running there right now.
  // The answer says who holds it and in which epoch; a taker holds it from the next one on.
  if (!mayAttach(ctx, run, p.executorId)) return ok(snapshotOf(run));
  return committed(ctx, run, event(ctx, 'recovered', {
    executorId: p.executorId,
    nextWorkId: `work:${ctx.uuid()}`,
    toolWorkIds: run.pendingCalls.map(() => `work:${ctx.uuid()}`),
  }));
}

// Written nowhere: after a restart no executor holds a run's lease any more.
export function release(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  if (!isIdentifier(p.executorId) || (p.epoch !== undefined && !Number.isSafeInteger(p.epoch))) return fail('invalid_command');
  return ok({ released: releaseHeld(ctx, r.value, p.executorId, p.epoch) });
}

export function history(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (p.kind !== 'turns' && p.kind !== 'evidence') return fail('invalid_command');
  const bounds = pageBounds(p, 32, 128);
  if (!bounds) return fail('invalid_command');
  const all = p.kind === 'turns' ? run.turns : run.evidence;
  const items = all.slice(bounds.offset, bounds.offset + bounds.limit);
  return ok({
    version: 1,
    runId: run.id,
    kind: p.kind,
    offset: bounds.offset,
    total: all.length,
    revision: run.revision,
    items,
    nextOffset: bounds.offset + items.length,
  });
}

export function pinResults(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (typeof p.pinned !== 'boolean') return fail('invalid_command');
  if (run.pinned === p.pinned) return ok({ run: snapshotOf(run), pinned: run.pinned });
  const out = committed(ctx, run, event(ctx, 'pinned', { pinned: p.pinned }));
  return out.error ? out : ok({ run: out.value, pinned: p.pinned });
}

const EVENTS_PAGE = 128;

// The run's recent changes after a sequence number (its revision at that change). Only the newest
// changes are kept; `truncated` says that some between the cursor and the oldest kept one are gone.
export function events(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  const after = p.afterSequence === undefined || p.afterSequence === null ? 0 : p.afterSequence;
  if (!Number.isSafeInteger(after) || after < 0) return fail('invalid_event_cursor');
  const log = (run.events ?? []).slice(-EVENTS_KEPT);
  const newer = log.filter((e) => e.sequence > after);
  const items = newer.slice(0, EVENTS_PAGE);
  const oldest = log.length ? log[0].sequence : run.revision + 1;
  return ok({
    version: 1,
    runId: run.id,
    revision: run.revision,
    events: items,
    nextSequence: items.length ? items[items.length - 1].sequence : Math.min(after, run.revision),
    hasMore: newer.length > items.length,
    truncated: after + 1 < oldest && after < run.revision,
  });
}

// Brings a run that carries mail tools up to this release's mail tool set. Only tools are added, never
// changed or taken away: the run may have used them. New tools are allowed exactly when the run allowed
// all the mail tools it had, and a person confirms each call of them.
export function refreshMailTools(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (run.state === 'cancelled' || (FINAL_STATES.has(run.state) && !isInterrupted(run))) return fail('terminal_run');
  const routes = Array.isArray(run.request?.toolRoutes) ? run.request.toolRoutes : [];
  const mail = routes.filter((route) => route && route.serverId === MAIL_SERVER);
  if (mail.length === 0) return fail('mail_tools_absent');
  const have = new Set(mail.map((route) => route.name));
  const ids = new Set((Array.isArray(run.request?.tools) ? run.request.tools : []).map((tool) => tool?.id));
  const added = MAIL_TOOLS.filter((tool) => !have.has(tool.name) && !ids.has(tool.name));
  if (added.length === 0) return ok(snapshotOf(run));
  const allowedTools = run.config?.allowedTools;
  const allowed = Array.isArray(allowedTools) && mail.every((route) => allowedTools.includes(route.id));
  return committed(ctx, run, event(ctx, 'mail_tools_refreshed', {
    tools: added.map((tool) => ({ id: tool.name, name: tool.name, description: tool.description, parameters: tool.parameters })),
    routes: added.map((tool) => ({ id: tool.name, serverId: MAIL_SERVER, name: tool.name, permission: 'ask', pinned: false,
      annotations: { readOnlyHint: tool.readOnly } })),
    allowed,
  }));
}
