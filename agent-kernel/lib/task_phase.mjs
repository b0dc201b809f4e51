// The contract and review phases of a task run. Before work the model states the task's requirements
// (a contract); when it proposes a final answer, a review decides whether the run is done.

const MODES = new Set(['execute', 'respond', 'plan', 'diagnose']);
const SCALES = new Set(['simple', 'substantial']);
const DECISIONS = new Set(['completed', 'continue', 'needs_input', 'blocked']);
const REQUIREMENT_LIMIT = 32;
const TEXT_LIMIT = 4000;

// What a task becomes when its model cannot state a contract: one answer to the person's message.
const SIMPLE_ANSWER = { id: 'result', description: 'Ответ на сообщение пользователя', verification: 'answer' };

// Models that only chat never write the control answers; the person still gets an answer. `since` is
// when this model's contract first failed, so that later runs of the same model can skip the attempt.
export function simpleAnswerTask(task, reason, since) {
  Object.assign(task, {
    mode: 'respond',
    workScale: 'simple',
    requirements: [{ ...SIMPLE_ANSWER }],
    requirementCount: 1,
    plan: null,
    planRequired: false,
    prerequisite: null,
    contractRevision: task.contractRevision + 1,
    requirementStates: [{ id: SIMPLE_ANSWER.id, status: 'pending', evidence: [], note: '' }],
    fulfilledCount: 0,
    phase: 'work',
    controlRepair: null,
    controlFallback: { reason, since },
  });
}

// `fallback` {reason, since}: the model is known not to write contracts, so the task starts as one answer.
export function newTask(config, fallback) {
  if (!config || typeof config !== 'object' || Array.isArray(config)) return null;
  const task = {
    version: Number.isSafeInteger(config.version) ? config.version : 1,
    phase: 'contract',
    status: 'active',
    mode: null,
    workScale: null,
    contractRevision: 0,
    requirements: [],
    requirementCount: 0,
    plan: null,
    planRequired: false,
    reviewCount: 0,
    stalledReviews: 0,
    fulfilledCount: 0,
    requirementStates: [],
    proposedTurn: null,
    lastReview: null,
    controlRepair: null,
  };
  if (fallback) simpleAnswerTask(task, fallback.reason, fallback.since);
  return task;
}

export function isActiveTask(task) {
  return Boolean(task && task.status === 'active');
}

const shortText = (v) => (typeof v === 'string' ? v.slice(0, TEXT_LIMIT) : '');

function requirementsOf(list, issues) {
  if (!Array.isArray(list) || list.length < 1 || list.length > REQUIREMENT_LIMIT) {
    issues.push('requirements: 1 to 32 items');
    return [];
  }
  const seen = new Set();
  const out = [];
  for (const [k, item] of list.entries()) {
    const id = item?.id;
    if (typeof id !== 'string' || id.trim() === '' || id.length > 128 || seen.has(id)) {
      issues.push(`requirements[${k}].id: a unique non-empty text`);
      continue;
    }
    seen.add(id);
    const requirement = { id, description: shortText(item.description), verification: item.verification === 'answer' ? 'answer' : 'receipt' };
    if (item.acceptance && typeof item.acceptance === 'object') {
      requirement.acceptance = { kind: shortText(item.acceptance.kind), target: shortText(item.acceptance.target) };
    }
    out.push(requirement);
  }
  return out;
}

// What the user must answer before any work; the step adapter asks it first.
function prerequisiteOf(value, issues) {
  if (value === undefined || value === null) return null;
  const ok = typeof value === 'object' && !Array.isArray(value) && typeof value.id === 'string' && value.id.trim() !== '' && value.id.length <= 128
    && typeof value.question === 'string' && value.question.trim() !== '' && value.question.length <= 2000
    && (value.options === undefined || (Array.isArray(value.options) && value.options.length <= 4 && value.options.every((o) => typeof o === 'string')))
    && (value.requiredAnswer === undefined || typeof value.requiredAnswer === 'string');
  if (!ok) {
    issues.push('prerequisite: an id, a question, up to 4 text options and an optional text requiredAnswer');
    return null;
  }
  return {
    id: value.id,
    question: value.question,
    ...(value.options ? { options: value.options.map(shortText) } : {}),
    ...(value.requiredAnswer !== undefined ? { requiredAnswer: shortText(value.requiredAnswer) } : {}),
  };
}

export function checkContract(outcome) {
  const issues = [];
  if (outcome?.kind !== 'task_contract') return { issues: ['kind: task_contract expected'] };
  if (!MODES.has(outcome.mode)) issues.push('mode: execute, respond, plan or diagnose');
  const requirements = requirementsOf(outcome.requirements, issues);
  if (outcome.workScale !== undefined && !SCALES.has(outcome.workScale)) issues.push('workScale: simple or substantial');
  if (outcome.plan !== undefined && outcome.plan !== null && !Array.isArray(outcome.plan)) issues.push('plan: a list');
  const reply = outcome.replyAfter;
  if (reply !== undefined && reply !== null && (typeof reply !== 'object' || !Number.isSafeInteger(reply.seconds) || reply.seconds < 1
    || reply.seconds > 60 || typeof reply.text !== 'string' || reply.text.trim() === '' || reply.text.length > 16000)) {
    issues.push('replyAfter: seconds from 1 to 60 and a text');
  }
  const prerequisite = prerequisiteOf(outcome.prerequisite, issues);
  if (issues.length) return { issues };
  return {
    contract: {
      prerequisite,
      mode: outcome.mode,
      workScale: outcome.workScale ?? null,
      requirements,
      plan: Array.isArray(outcome.plan) ? outcome.plan.slice(0, 8) : null,
      replyAfter: reply ? { seconds: reply.seconds, text: reply.text } : null,
    },
  };
}

const QUOTED_ID_LENGTH = 120;

// Evidence is the ids of operations the journal holds: an id the run never had, or a quote of what a
// tool is said to have printed, proves nothing and sends the review back.
function unknownEvidence(evidence, operationIds, k) {
  return evidence
    .filter((x) => !operationIds.has(x))
    .map((x) => `assessments[${k}].evidence: ${JSON.stringify(x.slice(0, QUOTED_ID_LENGTH))} is no operationId of this run's operations`);
}

/** `operationIds`: the ids of the operations in the run's journal. */
export function checkReview(outcome, task, operationIds = new Set()) {
  const issues = [];
  if (outcome?.kind !== 'task_review') return { issues: ['kind: task_review expected'] };
  if (!DECISIONS.has(outcome.decision)) issues.push('decision: completed, continue, needs_input or blocked');
  const ids = new Set(task.requirements.map((r) => r.id));
  const states = new Map();
  if (!Array.isArray(outcome.assessments)) issues.push('assessments: a list');
  else {
    for (const [k, a] of outcome.assessments.entries()) {
      if (!a || !ids.has(a.id) || states.has(a.id) || typeof a.status !== 'string') {
        issues.push(`assessments[${k}]: one per requirement of the contract`);
        continue;
      }
      const evidence = Array.isArray(a.evidence) ? a.evidence.filter((x) => typeof x === 'string') : [];
      issues.push(...unknownEvidence(evidence, operationIds, k));
      states.set(a.id, { id: a.id, status: a.status, evidence: evidence.slice(0, 8), note: shortText(a.note) });
    }
  }
  // "Completed" is the review's word; the kernel holds it to every requirement being fulfilled.
  if (outcome.decision === 'completed' && task.requirements.some((r) => states.get(r.id)?.status !== 'fulfilled')) {
    issues.push('decision completed while requirements are not fulfilled');
  }
  if ((outcome.decision === 'needs_input' || outcome.decision === 'blocked') && (typeof outcome.nextAction !== 'string' || outcome.nextAction.trim() === '')) {
    issues.push('nextAction: required for needs_input and blocked');
  }
  if (issues.length) return { issues };
  const requirementStates = task.requirements.map((r) => states.get(r.id) ?? { id: r.id, status: 'pending', evidence: [], note: '' });
  const sourceChecks = sourceChecksOf(outcome.sourceChecks);
  return {
    review: {
      decision: outcome.decision,
      requirementStates,
      fulfilledCount: requirementStates.filter((s) => s.status === 'fulfilled').length,
      nextAction: shortText(outcome.nextAction),
      ...(sourceChecks ? { sourceChecks } : {}),
    },
  };
}

const SOURCE_CHECKS_KEPT = 64;

// A saved brief's review says which of the person's statements it covers; the next work step
// repairs the brief from what it lacks, so the kernel keeps them with the review.
function sourceChecksOf(list) {
  if (!Array.isArray(list)) return null;
  return list
    .filter((c) => c && typeof c.id === 'string' && c.id.length <= 64 && typeof c.status === 'string')
    .slice(0, SOURCE_CHECKS_KEPT)
    .map((c) => ({ id: c.id, status: c.status.slice(0, 32), note: typeof c.note === 'string' ? c.note.slice(0, 400) : '' }));
}
