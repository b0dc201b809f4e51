import { newTask, isActiveTask, checkContract, checkReview, simpleAnswerTask } from './task_phase.mjs';
import { acceptanceOf } from './acceptance.mjs';
import { encodeCanonical } from './frames.mjs';
import { sha256 } from './project_files.mjs';

// The run record and every change to it. Each change is an event that carries all it needs (ids, times),
// so replaying a journal through `applyEvent` rebuilds exactly the state that was acknowledged.

export const TERMINAL_STATES = new Set(['completed', 'failed', 'cancelled', 'budget_exhausted', 'blocked']);
export const FINAL_STATES = new Set(['completed', 'failed', 'cancelled', 'budget_exhausted']);
export const QUESTION_TOOL = 'velquin_question';
const HISTORY_WINDOW = 32;
// Finished work items are kept only so that a repeated completion is answered the same; the oldest go.
const FINISHED_WORK_KEPT = 256;
// The change log that Events pages through: the newest changes only, content-free.
export const EVENTS_KEPT = 256;

export function isTerminal(run) {
  return TERMINAL_STATES.has(run.state);
}

export function isInterrupted(run) {
  return Boolean(run.interruption && run.interruption.status !== 'resumed');
}

// Live for the chat: a new Start must wait for it.
export function holdsChat(run) {
  if (!isTerminal(run)) return true;
  if (run.state === 'blocked') return true;
  return run.state === 'budget_exhausted' && isInterrupted(run);
}

function newSteering() {
  return {
    version: 1,
    revision: 0,
    appliedRevision: 0,
    historyBaseTurn: 0,
    items: [],
    lifetimeTaskCounts: { reviewCount: 0, stalledReviews: 0, progressCount: 0 },
    planRefreshRequired: false,
  };
}

function newExecution(budget) {
  return {
    budget: budget ?? null,
    modelRequests: 0,
    httpAttempts: 0,
    totalTokens: 0,
    spendRub: 0,
    activeMs: 0,
    measuredAt: null,
    lastReport: null,
  };
}

export function toolNameOf(run, toolId) {
  return toolName(run, toolId);
}

const HOST_COMMAND_TOOLS = new Set(['project_run_command', 'project_job_start']);

// The same words the chat's own approval gives, so a refusal reads alike on both roads.
function refusalText(name) {
  return HOST_COMMAND_TOOLS.has(name) ? 'Пользователь не разрешил системную команду. Она не запущена.' : `Пользователь отклонил вызов ${name}.`;
}

function declinedAgainText(name) {
  return `Пользователь уже отклонил вызов ${name} с теми же аргументами в этой задаче. Он не выполнен; не повторяй его, а спроси пользователя, что сделать иначе.`;
}

function toolName(run, toolId) {
  const tools = Array.isArray(run.request?.tools) ? run.request.tools : [];
  const tool = tools.find((t) => t && t.id === toolId);
  return tool && typeof tool.name === 'string' ? tool.name : toolId;
}

function routeOf(run, toolId) {
  const routes = Array.isArray(run.request?.toolRoutes) ? run.request.toolRoutes : [];
  return routes.find((r) => r && r.id === toolId) ?? null;
}

export const JOB_START_TOOL = 'project_job_start';

// A job starts only on a permit, and the permit comes with the executor's answer to an approval item,
// so a job start is one even where the executor would not ask the user.
function asksFirst(run, call, approval) {
  return approval === 'ask' || toolName(run, call.toolId) === JOB_START_TOOL;
}

export function approvalFor(run, toolId) {
  if (run.config?.executor !== 'background-v1') return 'allow';
  const route = routeOf(run, toolId);
  const permission = route?.permission ?? 'ask';
  return permission === 'allow' || permission === 'deny' ? permission : 'ask';
}

function touch(run, at) {
  run.revision += 1;
  run.updatedAt = at;
}

function openWork(run, work) {
  run.workSize = (run.workSize ?? Object.keys(run.work).length) + 1;
  if (run.workSize > FINISHED_WORK_KEPT * 2) pruneWork(run);
  run.work[work.id] = { state: 'open', executorId: null, leaseUntil: 0, ...work };
}

function pruneWork(run) {
  const kept = {};
  const ids = Object.keys(run.work);
  const finished = ids.filter((id) => run.work[id].state === 'done' || run.work[id].state === 'withdrawn');
  const dropped = new Set(finished.slice(0, finished.length - FINISHED_WORK_KEPT));
  for (const id of ids) if (!dropped.has(id)) kept[id] = run.work[id];
  // A fresh object: deleting keys one by one leaves a slow dictionary behind.
  run.work = kept;
  run.workSize = Object.keys(kept).length + 1;
}

function liveWork(run) {
  return Object.values(run.work).filter((w) => w.state === 'open' || w.state === 'claimed');
}

function applySteering(run) {
  const s = run.steering;
  if (s.appliedRevision === s.revision) return;
  for (let i = s.appliedRevision; i < s.items.length; i += 1) {
    Object.assign(s.items[i], {
      appliedTurn: run.turnIndex,
      snapshotSequence: run.revision + 1,
      supersededQuestion: run.supersededBy?.[s.items[i].id] ?? null,
      abandonedOperationIds: [],
    });
  }
  s.appliedRevision = s.revision;
  s.historyBaseTurn = run.turnIndex;
  // A changed request may make a call that failed before the right one now, or one the person
  // declined a call they want.
  run.failedOperations = {};
  run.declinedOperations = {};
  // A changed request needs a fresh contract; the old requirements are no evidence any more. A model
  // that could not write one before is not asked again.
  if (isActiveTask(run.task) && !run.task.controlFallback) {
    run.task.phase = 'contract';
    run.task.proposedTurn = null;
  }
}

function finish(run, state, error, at) {
  run.state = state;
  run.error = error ?? null;
  for (const w of liveWork(run)) w.state = 'withdrawn';
  run.execution.measuredAt = at;
}

// Opens the next model step, or stops the run when a limit says so.
function continueRun(run, event) {
  // A deferred reply needs no model step: the service's timer delivers it, unless steering came first.
  const steered = run.steering.appliedRevision !== run.steering.revision;
  if (isActiveTask(run.task) && run.task.phase === 'waiting' && !steered) {
    run.state = 'running';
    return;
  }
  const maxSteps = run.config?.maxSteps;
  if (Number.isInteger(maxSteps) && run.stepCount >= maxSteps) {
    finish(run, 'budget_exhausted', { code: 'step_limit', message: 'Достигнут лимит шагов задачи.' }, event.at);
    return;
  }
  applySteering(run);
  openWork(run, { id: event.nextWorkId, kind: 'model', createdAt: event.at });
  run.state = run.state === 'running' ? 'running' : 'queued';
}

// Settles a stopping run once nothing it started is still in flight.
function settle(run, at) {
  if (run.state !== 'stopping') return;
  if (liveWork(run).some((w) => w.state === 'claimed')) return;
  if (run.stopTarget === 'cancelled') {
    // An effect nobody can vouch for stays visible on the cancelled run.
    const error = run.error?.code === 'outcome_unknown' ? run.error : { code: 'cancelled', message: 'Задача отменена.' };
    finish(run, 'cancelled', error, at);
  }
  else finish(run, 'blocked', run.error, at);
  run.stopTarget = null;
}

// The same call (tool and arguments) failing again and again: a model in a loop that only the person
// could otherwise stop. The count starts again once the call succeeds or the request was steered.
const REPEATED_FAILURES = 8;

const operationKey = (call) => sha256(`${call.toolId}\n${encodeCanonical(call.arguments ?? {})}`);

function maxRepeatedFailures(run) {
  const n = run.config?.task?.maxRepeatedOperations;
  return Number.isSafeInteger(n) && n > 0 ? n : REPEATED_FAILURES;
}

function countFailure(run, call, receipt) {
  const key = operationKey(call);
  const counts = run.failedOperations ?? (run.failedOperations = {});
  if (receipt?.status === 'failed') counts[key] = (counts[key] ?? 0) + 1;
  else if (receipt?.status === 'succeeded') delete counts[key];
}

// The call of a new turn that already failed the allowed number of times, if any.
function repeatedFailure(run, calls) {
  const max = maxRepeatedFailures(run);
  const counts = run.failedOperations ?? {};
  const call = calls.find((c) => (counts[operationKey(c)] ?? 0) >= max);
  return call ? { call, count: counts[operationKey(call)] } : null;
}

// None of the turn's calls runs; the run ends with the reason, its earlier receipts kept.
function stopRepeating(run, calls, repeated, e) {
  const name = toolName(run, repeated.call.toolId);
  const message = `Вызов ${name} с теми же аргументами уже ${repeated.count} раз завершился ошибкой. Задача остановлена, чтобы не повторять его.`;
  for (const call of calls) {
    const error = call === repeated.call ? { code: 'repeated_operation', message } : { code: 'not_started', message: 'Действие не запускалось: задача остановлена.' };
    recordEvidence(run, call, { status: 'failed', error }, e.at);
  }
  finish(run, 'failed', { code: 'repeated_operation', message }, e.at);
}

function recordEvidence(run, call, receipt, at) {
  countFailure(run, call, receipt);
  run.evidence.push({
    operationId: call.operationId,
    callId: call.id,
    toolId: call.toolId,
    turnIndex: call.turnIndex,
    receipt,
    completedAt: at,
  });
  run.pendingCalls = run.pendingCalls.filter((c) => c.operationId !== call.operationId);
}

function afterEvidence(run, event) {
  if (run.state === 'stopping') {
    settle(run, event.at);
    return;
  }
  if (isTerminal(run)) return;
  if (run.pendingCalls.length === 0) continueRun(run, event);
}

// A stopping run keeps stopping (a cancel still ends it cancelled); the unknown effect stays its error.
function unknownOutcome(run, call) {
  run.error = { code: 'outcome_unknown', message: `Неизвестно, выполнилось ли действие ${toolName(run, call.toolId)}.` };
  run.blockedOn = call.operationId;
  if (run.state === 'stopping') return;
  run.state = 'blocked';
  for (const w of liveWork(run)) if (w.state === 'open') w.state = 'withdrawn';
}

const COMPLETION_REVIEWS_KEPT = 32;

// The answer stands without a review: a review the model cannot write would only fail the turn.
function acceptUnreviewed(run, turnIndex, reason, e) {
  const task = run.task;
  const proposed = run.turns.find((t) => t.index === turnIndex);
  task.status = 'completed';
  task.phase = 'done';
  task.controlRepair = null;
  task.completionMethod = 'unreviewed';
  task.proposedTurn = turnIndex;
  if (reason) task.controlFallback = { reason, since: e.at };
  run.result = (proposed?.parts ?? []).filter((p) => p && p.type === 'text');
  finish(run, 'completed', null, e.at);
}

const ISSUES_KEPT = 16;
const ISSUE_LENGTH = 400;

// What was wrong with a control answer: the executor's own findings when it could read none, else the kernel's.
function issuesOf(outcome, checked) {
  const given = outcome?.kind === 'task_control_invalid' && Array.isArray(outcome.issues)
    ? outcome.issues.filter((i) => typeof i === 'string' && i !== '').map((i) => i.slice(0, ISSUE_LENGTH))
    : [];
  return given.length ? given : checked;
}

// A reply that holds no JSON at all comes from a model that only chats: a repair would cost another
// whole reply and get the same, so the task goes on without the control answer at once.
function controlInvalid(run, outcome, issues, e) {
  const task = run.task;
  const attempt = (task.controlRepair?.attempt ?? 0) + 1;
  const maxRepairs = Number.isSafeInteger(run.config?.completion?.maxRepairs) ? run.config.completion.maxRepairs : 2;
  const chatOnly = outcome?.kind === 'task_control_invalid' && outcome.noJson === true;
  if (attempt <= maxRepairs && !chatOnly) {
    task.controlRepair = { attempt, phase: task.phase, issues: issuesOf(outcome, issues).slice(0, ISSUES_KEPT) };
    continueRun(run, e);
    return true;
  }
  if (task.phase === 'review') {
    acceptUnreviewed(run, task.proposedTurn, 'review_format', e);
    return true;
  }
  simpleAnswerTask(task, 'contract_format', e.at);
  continueRun(run, e);
  return true;
}

function askPerson(run, turn, text, e) {
  const questionId = `question:${run.id}:review:${run.task.reviewCount}`;
  run.questions.push({ id: questionId, questionId, operationId: null, kind: 'clarification', turnIndex: turn.index,
    arguments: { question: text }, status: 'pending', askedAt: e.at });
  run.interaction = { questionId, status: 'pending' };
  run.state = 'blocked';
  run.error = { code: 'task_needs_input', message: text };
}

function reviewed(run, turn, review, e) {
  const task = run.task;
  const progressed = review.fulfilledCount > task.fulfilledCount;
  task.reviewCount += 1;
  run.steering.lifetimeTaskCounts.reviewCount += 1;
  task.requirementStates = review.requirementStates;
  task.fulfilledCount = review.fulfilledCount;
  task.lastReview = { decision: review.decision, nextAction: review.nextAction, turnIndex: turn.index, ...(review.sourceChecks ? { sourceChecks: review.sourceChecks } : {}) };
  task.controlRepair = null;
  run.completionReviews.push({ reviewCount: task.reviewCount, decision: review.decision, fulfilledCount: review.fulfilledCount,
    requirementCount: task.requirementCount, turnIndex: turn.index, reviewedAt: new Date(e.at).toISOString() });
  if (run.completionReviews.length > COMPLETION_REVIEWS_KEPT) run.completionReviews.shift();
  if (review.decision === 'completed') {
    const proposed = run.turns.find((t) => t.index === task.proposedTurn);
    task.status = 'completed';
    task.phase = 'done';
    run.result = (proposed?.parts ?? []).filter((p) => p && p.type === 'text');
    finish(run, 'completed', null, e.at);
    return;
  }
  if (review.decision === 'needs_input') {
    task.status = 'needs_input';
    task.phase = 'work';
    task.proposedTurn = null;
    askPerson(run, turn, review.nextAction, e);
    return;
  }
  if (review.decision === 'blocked') {
    task.status = 'blocked';
    finish(run, 'failed', { code: 'task_blocked', message: review.nextAction }, e.at);
    return;
  }
  task.stalledReviews = progressed ? 0 : task.stalledReviews + 1;
  if (!progressed) run.steering.lifetimeTaskCounts.stalledReviews += 1;
  const maxStalled = Number.isSafeInteger(run.config?.task?.maxStalledReviews) ? run.config.task.maxStalledReviews : 3;
  if (task.stalledReviews >= maxStalled) {
    task.status = 'blocked';
    finish(run, 'failed', { code: 'task_stalled', message: 'Проверка несколько раз подряд не нашла нового результата.' }, e.at);
    return;
  }
  task.phase = 'work';
  task.proposedTurn = null;
  continueRun(run, e);
}

// What a review may cite as evidence: the journal's operations, and the questions the person answered.
function journalIds(run) {
  const ids = new Set(run.evidence.map((item) => item.operationId));
  for (const q of run.questions) if (q.status === 'answered') ids.add(q.questionId);
  return ids;
}

// Returns true when the outcome belonged to a task phase and has been dealt with.
function taskStep(run, turn, outcome, e) {
  const task = run.task;
  if (task.phase === 'contract') {
    const r = checkContract(outcome);
    if (r.issues) return controlInvalid(run, outcome, r.issues, e);
    const c = r.contract;
    Object.assign(task, {
      mode: c.mode,
      workScale: c.workScale,
      requirements: c.requirements,
      requirementCount: c.requirements.length,
      plan: c.plan,
      planRequired: Boolean(c.plan && c.plan.length),
      prerequisite: c.prerequisite,
      contractRevision: task.contractRevision + 1,
      requirementStates: c.requirements.map((q) => ({ id: q.id, status: 'pending', evidence: [], note: '' })),
      fulfilledCount: 0,
      phase: c.replyAfter ? 'waiting' : 'work',
      controlRepair: null,
    });
    if (c.replyAfter) {
      task.replyAfter = c.replyAfter;
      task.replyDueAt = e.at + c.replyAfter.seconds * 1000;
      task.completionMethod = 'deferred_response';
    }
    continueRun(run, e);
    return true;
  }
  if (task.phase === 'review') {
    const r = checkReview(outcome, task, journalIds(run));
    if (r.issues) return controlInvalid(run, outcome, r.issues, e);
    reviewed(run, turn, r.review, e);
    return true;
  }
  if (outcome?.kind === 'turn' && outcome.disposition === 'answer' && task.controlFallback) {
    acceptUnreviewed(run, turn.index, null, e);
    return true;
  }
  // A proposed final answer is not the end of a task: it goes to review first.
  if (outcome?.kind === 'turn' && outcome.disposition === 'answer') {
    task.phase = 'review';
    task.proposedTurn = turn.index;
    continueRun(run, e);
    return true;
  }
  return false;
}

const handlers = {
  created(run, e) {
    return {
      id: e.runId,
      commandId: e.commandId,
      commandDigest: e.commandDigest,
      chatId: e.chatId,
      scope: e.scope,
      revision: 1,
      state: 'queued',
      createdAt: e.at,
      updatedAt: e.at,
      request: e.request,
      config: e.config,
      turns: [],
      evidence: [],
      pendingCalls: [],
      turnIndex: 0,
      stepCount: 0,
      task: newTask(e.config?.task, e.taskFallback),
      steering: newSteering(),
      interaction: null,
      questions: [],
      inputs: [],
      interruption: null,
      error: null,
      execution: newExecution(e.config?.executionBudget),
      fileCheckpoint: null,
      result: null,
      completionReviews: [],
      executorId: e.executorId ?? null,
      epoch: 0,
      pinned: false,
      work: { [e.workId]: { id: e.workId, kind: 'model', state: 'open', executorId: null, leaseUntil: 0, createdAt: e.at } },
      attempts: [],
      stopTarget: null,
      blockedOn: null,
    };
  },

  checkpoint(_run, e) {
    return e.run;
  },

  claimed(run, e) {
    const w = run.work[e.workId];
    w.state = 'claimed';
    w.executorId = e.executorId;
    w.leaseUntil = e.leaseUntil;
    run.held = run.held ?? {};
    run.held[w.id] = e.at;
    if (run.state === 'queued') run.state = 'running';
    if (!run.executorId) run.executorId = e.executorId;
  },

  model_completed(run, e) {
    const w = run.work[e.workId];
    w.state = 'done';
    w.resultDigest = e.digest;
    const outcome = e.outcome;
    const parts = Array.isArray(outcome?.parts) ? outcome.parts : [];
    const turn = {
      index: run.turnIndex,
      workId: e.workId,
      kind: outcome?.kind ?? 'turn',
      disposition: outcome?.disposition ?? null,
      parts,
      completedAt: e.at,
    };
    for (const key of ['reason', 'continuation', 'providerState', 'argumentRepair', 'toolIds']) {
      if (outcome && outcome[key] !== undefined) turn[key] = outcome[key];
    }
    run.turns.push(turn);
    run.turnIndex += 1;
    run.stepCount += 1;
    if (isActiveTask(run.task) && taskStep(run, turn, outcome, e)) return;
    const calls = parts.filter((p) => p && p.type === 'toolCall' && p.call);
    if (turn.disposition === 'actions' && calls.length > 0) {
      const made = calls.map((p, k) => ({
        operationId: `${run.id}:${run.turnIndex}:${k}`,
        id: p.call.id,
        toolId: p.call.toolId,
        arguments: p.call.arguments ?? {},
        turnIndex: turn.index,
      }));
      const repeated = repeatedFailure(run, made);
      if (repeated) {
        run.pendingCalls.push(...made);
        stopRepeating(run, made, repeated, e);
        return;
      }
      made.forEach((call, k) => {
        run.pendingCalls.push(call);
        if (toolName(run, call.toolId) === QUESTION_TOOL) {
          const question = { id: `question:${call.operationId}`, questionId: call.operationId, operationId: call.operationId,
            turnIndex: turn.index, arguments: call.arguments, status: 'pending', askedAt: e.at };
          run.questions.push(question);
          run.interaction = { questionId: question.questionId, status: 'pending' };
          return;
        }
        const approval = approvalFor(run, call.toolId);
        const allowed = run.config?.allowedTools;
        if (Array.isArray(allowed) && !allowed.includes(call.toolId)) {
          recordEvidence(run, call, { status: 'failed', error: { code: 'tool_not_allowed', message: 'Инструмент не разрешён в этой задаче.' } }, e.at);
          return;
        }
        if (approval === 'deny') {
          recordEvidence(run, call, { status: 'failed', error: { code: 'permission_denied', message: 'Действие запрещено настройками доступа.' } }, e.at);
          return;
        }
        // the person said no to this very call: asking again would only ask them again
        if (run.declinedOperations?.[operationKey(call)]) {
          recordEvidence(run, call, { status: 'failed', error: { code: 'permission_denied', message: declinedAgainText(toolName(run, call.toolId)) } }, e.at);
          return;
        }
        openWork(run, { id: e.toolWorkIds[k], kind: 'tool', operationId: call.operationId, needsApproval: asksFirst(run, call, approval), createdAt: e.at });
      });
      if (run.interaction && run.interaction.status === 'pending') {
        run.state = 'blocked';
        run.error = { code: 'question_pending', message: 'Задача ждёт ответа пользователя.' };
        for (const wk of liveWork(run)) if (wk.state === 'open' && wk.kind === 'tool') wk.state = 'withdrawn';
      } else if (run.pendingCalls.length === 0) {
        continueRun(run, e);
      }
    } else if (turn.disposition === 'continue' || turn.kind !== 'turn') {
      continueRun(run, e);
    } else {
      run.result = parts.filter((p) => p && p.type === 'text');
      finish(run, 'completed', null, e.at);
    }
  },

  step_stopped(run, e) {
    const w = run.work[e.workId];
    w.stoppedDigest = e.digest;
    run.turns.push({ index: run.turnIndex, workId: e.workId, kind: 'turn', disposition: 'continue', reason: 'stopped', continuation: 'text', parts: e.parts, completedAt: e.at });
    run.turnIndex += 1;
  },

  tool_completed(run, e) {
    const w = run.work[e.workId];
    w.state = 'done';
    w.resultDigest = e.digest;
    const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
    if (!call) return;
    recordEvidence(run, call, e.receipt, e.at);
    if (e.receipt?.status === 'outcome_unknown') {
      unknownOutcome(run, call);
      settle(run, e.at);
      return;
    }
    afterEvidence(run, e);
  },

  work_failed(run, e) {
    const w = run.work[e.workId];
    w.state = 'done';
    w.resultDigest = e.digest;
    if (run.state === 'stopping') {
      settle(run, e.at);
      return;
    }
    finish(run, 'failed', e.error, e.at);
  },

  permitted(run, e) {
    const w = run.work[e.workId];
    w.needsApproval = false;
    if (e.allowed) {
      w.permitted = true;
      w.permit = e.permit ?? null;
      return;
    }
    w.state = 'done';
    const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
    if (!call) return;
    (run.declinedOperations ??= {})[operationKey(call)] = true;
    recordEvidence(run, call, { status: 'failed', error: { code: 'permission_denied', message: refusalText(toolName(run, call.toolId)) } }, e.at);
    afterEvidence(run, e);
  },

  stop_requested(run, e) {
    if (e.target === 'paused') {
      run.interruption = { id: e.interruptionId, reason: 'user', status: 'paused', createdAt: e.at };
    }
    for (const w of liveWork(run)) {
      if (w.state === 'open' || w.kind === 'model') w.state = 'withdrawn';
    }
    run.stopTarget = e.target === 'paused' ? 'blocked' : 'cancelled';
    if (e.target === 'paused') run.error = { code: 'run_paused', message: 'Задача приостановлена.' };
    run.state = 'stopping';
    settle(run, e.at);
  },

  resumed(run, e) {
    run.interruption.status = 'resumed';
    run.interruption.resumedAt = e.at;
    if (e.executionBudget) run.execution.budget = e.executionBudget;
    run.error = null;
    run.state = 'queued';
    reopen(run, e);
  },

  steered(run, e) {
    const s = run.steering;
    s.revision += 1;
    const receivedAt = new Date(e.at).toISOString();
    s.items.push({ id: e.inputId, text: e.text, revision: s.revision, turnIndex: run.turnIndex, receivedAt });
    run.inputs.push({ id: e.inputId, kind: 'steering', receivedAt });
    for (const w of liveWork(run)) if (w.kind === 'model') w.state = 'withdrawn';
    if (run.state === 'blocked' && run.interaction?.status === 'pending') {
      const q = run.questions.find((x) => x.questionId === run.interaction.questionId);
      if (q) {
        run.supersededBy = run.supersededBy ?? {};
        run.supersededBy[e.inputId] = { ...q };
        q.status = 'superseded';
      }
      if (run.task?.status === 'needs_input') run.task.status = 'active';
      const call = run.pendingCalls.find((c) => c.operationId === run.interaction.questionId);
      if (call) recordEvidence(run, call, { status: 'cancelled', error: { code: 'question_superseded', message: 'Вопрос заменён уточнением.' } }, e.at);
      run.interaction = null;
      run.error = null;
      run.state = 'queued';
    }
    if (!isTerminal(run) && run.state !== 'stopping') reopen(run, e);
  },

  answered(run, e) {
    const q = run.questions.find((x) => x.questionId === e.questionId);
    q.status = 'answered';
    q.answer = e.answer;
    if (run.task?.status === 'needs_input') run.task.status = 'active';
    q.answeredAt = e.at;
    run.inputs.push({ id: e.questionId, kind: 'answer', receivedAt: e.at, sourcePaths: e.sourcePaths ?? null });
    run.interaction = null;
    run.error = null;
    run.state = 'queued';
    const call = run.pendingCalls.find((c) => c.operationId === e.questionId);
    if (call) recordEvidence(run, call, { status: 'succeeded', data: e.answer }, e.at);
    reopen(run, e);
  },

  recovered(run, e) {
    run.executorId = e.executorId;
    run.epoch = (run.epoch ?? 0) + 1;
    for (const w of liveWork(run)) {
      if (w.state !== 'claimed') continue;
      if (w.helper) {
        w.executorId = e.executorId;
        continue;
      }
      if (w.kind === 'model') {
        w.state = 'withdrawn';
        continue;
      }
      w.state = 'done';
      const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
      if (call) {
        recordEvidence(run, call, { status: 'outcome_unknown', error: { code: 'executor_lost', message: 'Исполнитель пропал во время действия.' } }, e.at);
        unknownOutcome(run, call);
      }
    }
    if (run.state === 'stopping') settle(run, e.at);
    else if (!isTerminal(run) && liveWork(run).length === 0) reopen(run, e);
  },

  attempt_begun(run, e) {
    run.attempts.push({
      version: 2,
      attemptId: e.attemptId,
      workId: e.workId,
      status: 'started',
      estimatedInputTokens: e.estimatedInputTokens,
      contextEstimateScale: e.contextEstimateScale ?? 1,
      maxOutputTokens: e.maxOutputTokens ?? null,
      providerRequestId: null,
      providerGenerationId: null,
      usage: null,
      begunAt: e.at,
      reportedAt: null,
    });
    run.execution.modelRequests += 1;
  },

  attempt_reported(run, e) {
    const a = run.attempts.find((x) => x.attemptId === e.attemptId);
    const before = usageTotals(a.usage);
    const r = e.report;
    a.version = r.version;
    a.status = r.status;
    for (const key of ['durationMs', 'errorClass', 'errorCode', 'providerRequestId', 'providerGenerationId']) {
      if (r[key] !== undefined) a[key] = r[key];
    }
    a.usage = r.usage ?? a.usage;
    a.reportedAt = e.at;
    const after = usageTotals(a.usage);
    run.execution.totalTokens += Math.max(0, after.tokens - before.tokens);
    run.execution.spendRub += Math.max(0, after.rub - before.rub);
  },

  budget_reached(run, e) {
    run.interruption = { id: e.interruptionId, reason: 'budget', status: 'paused', createdAt: e.at };
    finish(run, 'budget_exhausted', { code: 'budget_exhausted', message: 'Достигнут лимит выполнения задачи.' }, e.at);
  },

  // The person has checked an effect nobody could vouch for; a run blocked on it continues, and the
  // next model step sees the receipt as it was, with the reconciliation beside it.
  effect_reconciled(run, e) {
    const item = run.evidence.find((x) => x.operationId === e.operationId);
    item.reconciliation = { reconciliationId: e.reconciliationId, reconciledAt: new Date(e.at).toISOString() };
    run.reconciledEffects = run.reconciledEffects ?? {};
    run.reconciledEffects[e.reconciliationId] = e.operationId;
    if (run.blockedOn !== e.operationId || FINAL_STATES.has(run.state)) return;
    run.blockedOn = null;
    const paused = isInterrupted(run) || (run.state === 'stopping' && run.stopTarget === 'blocked');
    run.error = paused ? { code: 'run_paused', message: 'Задача приостановлена.' } : null;
    if (run.state !== 'blocked' || isInterrupted(run)) return;
    run.state = 'queued';
    reopen(run, e);
  },

  file_checkpointed(run, e) {
    const c = run.fileCheckpoint ?? { id: e.checkpointId, status: 'available', projectPath: e.projectPath, files: [], fileCount: 0, restoredCount: 0 };
    c.files.push({ path: e.path, original: e.original, after: null, operationId: e.operationId, restored: false });
    c.fileCount = c.files.length;
    run.fileCheckpoint = c;
  },

  file_written(run, e) {
    const file = run.fileCheckpoint.files.find((f) => f.path === e.path);
    file.after = e.sha256;
    run.verifiedFiles = run.verifiedFiles ?? {};
    run.verifiedFiles[e.path] = e.sha256;
  },

  file_read(run, e) {
    run.verifiedFiles = run.verifiedFiles ?? {};
    run.verifiedFiles[e.path] = e.sha256;
  },

  files_undone(run, e) {
    const c = run.fileCheckpoint;
    const restored = new Set(e.restored);
    for (const f of c.files) if (restored.has(f.path)) f.restored = true;
    c.restoredCount = c.files.filter((f) => f.restored).length;
    c.status = c.restoredCount === c.files.length ? 'undone' : 'undoing';
    run.verifiedFiles = {};
  },

  deferred_reply(run, e) {
    const task = run.task;
    task.status = 'completed';
    task.phase = 'done';
    run.result = [{ type: 'text', text: task.replyAfter.text }];
    finish(run, 'completed', null, e.at);
  },

  mail_tools_refreshed(run, e) {
    if (!Array.isArray(run.request.tools)) run.request.tools = [];
    if (!Array.isArray(run.request.toolRoutes)) run.request.toolRoutes = [];
    run.request.tools.push(...e.tools);
    run.request.toolRoutes.push(...e.routes);
    if (e.allowed) run.config.allowedTools.push(...e.tools.map((tool) => tool.id));
  },

  // The service carries the claimed call out itself; it stays claimed until the service records it.
  helper_started(run, e) {
    run.work[e.workId].helper = e.kind;
  },

  pinned(run, e) {
    run.pinned = e.pinned;
  },

  auxiliary_reserved(run, e) {
    run.execution.httpAttempts += e.httpAllowance;
    run.auxiliary = run.auxiliary ?? [];
    run.auxiliary.push({ reservationId: e.reservationId, category: e.category, httpAllowance: e.httpAllowance, reservedAt: e.at });
  },

  history_reconciled(run, e) {
    const r = run.reconciliations ?? { last: null, readOperations: 0, seen: {} };
    const record = { version: 1, runId: run.id, reconciliationId: e.reconciliationId, batch: e.batch, recordedAt: new Date(e.at).toISOString() };
    r.last = record;
    r.readOperations += Number.isSafeInteger(e.batch?.readOperations) ? e.batch.readOperations : 0;
    r.seen[e.reconciliationId] = e.digest;
    run.reconciliations = r;
  },
};

function usageTotals(usage) {
  const n = (v) => (Number.isFinite(v) && v > 0 ? v : 0);
  if (!usage) return { tokens: 0, rub: 0 };
  return { tokens: n(usage.inputTokens) + n(usage.outputTokens), rub: n(usage.costRub) };
}

// Gives the run's outstanding work back: unfinished tool calls first, else the next model step.
function reopen(run, e) {
  const ids = Array.isArray(e.toolWorkIds) ? e.toolWorkIds : [];
  let k = 0;
  const covered = new Set(liveWork(run).filter((w) => w.kind === 'tool').map((w) => w.operationId));
  for (const call of run.pendingCalls) {
    if (covered.has(call.operationId)) continue;
    if (toolName(run, call.toolId) === QUESTION_TOOL) continue;
    const approval = approvalFor(run, call.toolId);
    openWork(run, { id: ids[k] ?? `${e.nextWorkId}:${k}`, kind: 'tool', operationId: call.operationId, needsApproval: asksFirst(run, call, approval), createdAt: e.at });
    k += 1;
  }
  if (run.pendingCalls.length === 0 && !liveWork(run).some((w) => w.kind === 'model')) continueRun(run, e);
}

// Active time is the time work of the run was held by an executor, counted when the work ends.
function countActive(run, at) {
  if (!run.held) return;
  for (const [id, since] of Object.entries(run.held)) {
    if (run.work[id]?.state === 'claimed') continue;
    run.execution.activeMs += Math.max(0, at - since);
    delete run.held[id];
  }
}

export function applyEvent(run, event) {
  const handler = handlers[event.t];
  if (!handler) throw new Error(`unknown journal entry ${event.t}`);
  const replaced = handler(run, event);
  const next = replaced ?? run;
  if (!replaced) countActive(next, event.at);
  if (event.t !== 'created' && event.t !== 'checkpoint') touch(next, event.at);
  if (event.t !== 'checkpoint') logChange(next, event);
  return next;
}

function logChange(run, event) {
  if (!Array.isArray(run.events)) run.events = [];
  run.events.push({ sequence: run.revision, type: event.t, state: run.state, at: new Date(event.at).toISOString() });
  if (run.events.length > EVENTS_KEPT * 2) run.events = run.events.slice(-EVENTS_KEPT);
}

function windowOf(list) {
  const offset = Math.max(0, list.length - HISTORY_WINDOW);
  return { offset, items: list.slice(offset) };
}

function activityOf(run) {
  if (isTerminal(run)) return { state: run.state };
  const live = liveWork(run);
  if (run.state === 'stopping') return { state: 'stopping' };
  if (live.some((w) => w.state === 'open' && w.needsApproval)) return { state: 'waiting_permission' };
  if (live.some((w) => w.state === 'claimed')) return { state: 'running' };
  if (live.length) return { state: run.executorId ? 'queued' : 'waiting_executor' };
  return { state: run.state };
}

// The run record as the front end reads it: the newest turns and evidence, with the window's place.
export function snapshotOf(run) {
  const turns = windowOf(run.turns);
  const evidence = windowOf(run.evidence);
  const windowed = turns.offset > 0 || evidence.offset > 0;
  return {
    id: run.id,
    commandId: run.commandId,
    chatId: run.chatId,
    scope: run.scope,
    revision: run.revision,
    state: run.state,
    createdAt: new Date(run.createdAt).toISOString(),
    updatedAt: new Date(run.updatedAt).toISOString(),
    request: run.request,
    config: run.config,
    turns: turns.items,
    evidence: evidence.items,
    pendingCalls: run.pendingCalls,
    nextCall: run.pendingCalls[0] ?? null,
    turnIndex: run.turnIndex,
    stepCount: run.stepCount,
    task: run.task ? { ...run.task, acceptance: acceptanceOf(run, toolName) } : null,
    steering: run.steering,
    interaction: run.interaction,
    questions: run.questions,
    inputs: run.inputs,
    interruption: run.interruption,
    error: run.error,
    activity: activityOf(run),
    execution: { ...run.execution, measuredAt: run.execution.measuredAt ? new Date(run.execution.measuredAt).toISOString() : null },
    fileCheckpoint: run.fileCheckpoint,
    history: windowed
      ? { version: 1, turnOffset: turns.offset, turnTotal: run.turns.length, evidenceOffset: evidence.offset, evidenceTotal: run.evidence.length }
      : null,
    result: run.result,
    completionReviews: run.completionReviews,
    executorId: run.executorId,
    epoch: run.epoch ?? 0,
    pinned: run.pinned,
  };
}

export function listEntryOf(run) {
  return {
    id: run.id,
    commandId: run.commandId,
    chatId: run.chatId,
    scope: run.scope,
    state: run.state,
    revision: run.revision,
    config: run.config,
    createdAt: new Date(run.createdAt).toISOString(),
    updatedAt: new Date(run.updatedAt).toISOString(),
  };
}

export function liveWorkOf(run) {
  return liveWork(run);
}

// A task run whose deferred reply is due now.
export function deferredReplyDue(run, now) {
  return isActiveTask(run.task) && run.task.phase === 'waiting' && run.state === 'running' && !isInterrupted(run)
    && Number.isFinite(run.task.replyDueAt) && run.task.replyDueAt <= now;
}
