import test from 'node:test';
import assert from 'node:assert/strict';
import { startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome, HOLDER_SILENCE_MS } from './support/kernel.mjs';
import { drive } from './support/executor.mjs';

async function fresh(t, options) {
  const kernel = await startKernel(tempFolder(), options);
  t.after(() => kernel.kill());
  return kernel;
}

// Three tool steps, then an answer.
const threeSteps = (run) => (run.turnIndex < 3
  ? actionsOutcome([{ toolId: 'read', arguments: { path: `f${run.turnIndex}.txt` } }])
  : answerOutcome('Готово'));

test('a run is driven to its end by a scripted executor, with revisions rising and every call answered once', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  assert.equal(run.state, 'queued');
  assert.equal(run.revision, 1);
  assert.match(run.id, /^[A-Za-z0-9_-]{1,64}$/);
  const end = await drive(kernel, run.id, threeSteps);
  assert.equal(end.state, 'completed');
  assert.equal(end.turns.length, 4);
  assert.deepEqual(end.evidence.map((e) => e.operationId), [1, 2, 3].map((n) => `${run.id}:${n}:0`));
  assert.deepEqual(end.result, [{ type: 'text', text: 'Готово' }]);
  assert.ok(end.revision > run.revision);
  assert.equal(end.execution.modelRequests, 4);
  assert.equal(end.execution.totalTokens, 60);
  const attempts = await kernel.call('Attempts', { runId: run.id });
  assert.equal(attempts.items.length, 4);
  assert.equal(attempts.hasMore, false);
  assert.ok(attempts.items.every((a) => a.status === 'succeeded' && a.version === 2));
  const listed = await kernel.call('List', { chatId: 'chat-1' });
  assert.deepEqual(listed.map((r) => [r.id, r.state]), [[run.id, 'completed']]);
});

test('Start is idempotent by commandId, and one chat holds one live run', async (t) => {
  const kernel = await fresh(t);
  const command = startCommand();
  const first = await kernel.call('Start', command);
  assert.equal((await kernel.call('Start', command)).id, first.id);
  const cases = [
    [{ ...command, request: { ...command.request, text: 'другое' } }, 'command_conflict'],
    [startCommand(), 'active_run_conflict'],
  ];
  for (const [cmd, code] of cases) assert.equal(await kernel.code('Start', cmd), code);
  assert.equal(await kernel.code('Start', startCommand({ top: { chatId: 'chat-2' } })), 'ok');
  assert.equal(await kernel.code('Snapshot', { runId: first.id }, { accountId: 'other', workspaceId: 'desktop' }), 'not_found');
  assert.deepEqual(await kernel.call('List', { chatId: 'chat-1' }, { accountId: 'other', workspaceId: 'desktop' }), []);
});

test('concurrent claims of one work item: exactly one executor wins', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const { work } = await kernel.call('Work', { runId: run.id, executorId: 'e0' });
  const executors = Array.from({ length: 8 }, (_, i) => `e${i}`);
  // the first claim makes its executor the run's holder: the others are refused
  const answers = await Promise.all(executors.map((executorId) => kernel.code('Claim', { workId: work[0].id, executorId })));
  assert.deepEqual(answers.filter((a) => a !== 'ok'), Array(7).fill('run_held'));
  const winner = executors[answers.indexOf('ok')];
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).executorId, winner);
  const loser = executors.find((e) => e !== winner);
  assert.equal(await kernel.code('Complete', { workId: work[0].id, executorId: loser, result: answerOutcome('x') }), 'run_held');
  assert.deepEqual((await kernel.call('Work', { runId: run.id, executorId: loser })).work, []);
  assert.equal((await kernel.call('Work', { runId: run.id, executorId: winner })).work.length, 1);
});

test('work commands refuse what does not fit the work item', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  const before = [
    ['Complete', { workId: item.id, executorId: 'e1', result: answerOutcome('x') }, 'work_not_claimed'],
    ['Claim', { workId: 'work:none', executorId: 'e1' }, 'work_not_found'],
    ['BeginAttempt', { workId: item.id, executorId: 'e1', attemptId: 'attempt:1', estimatedInputTokens: 1 }, 'work_not_claimed'],
  ];
  for (const [command, fields, code] of before) assert.equal(await kernel.code(command, fields), code, command);
  await kernel.call('Claim', { workId: item.id, executorId: 'e1' });
  const after = [
    ['Complete', { workId: item.id, executorId: 'e1', result: { kind: 'turn', disposition: 'maybe', parts: [] } }, 'invalid_outcome'],
    ['Complete', { workId: item.id, executorId: 'e1', result: null }, 'invalid_outcome'],
    ['Claim', { workId: item.id, executorId: 'e1' }, 'ok'],
    ['Claim', { workId: item.id, executorId: 'e1' }, 'ok'],
    ['Complete', { workId: item.id, executorId: 'e1', result: answerOutcome('x') }, 'ok'],
    ['Complete', { workId: item.id, executorId: 'e1', result: answerOutcome('x') }, 'ok'],
    ['Complete', { workId: item.id, executorId: 'e1', result: answerOutcome('y') }, 'operation_conflict'],
    ['Fail', { workId: item.id, executorId: 'e1', error: { code: 'model_error' } }, 'operation_conflict'],
    ['Pause', { runId: run.id }, 'terminal_run'],
    ['Cancel', { runId: run.id }, 'terminal_run'],
  ];
  for (const [command, fields, code] of after) assert.equal(await kernel.code(command, fields), code, `${command} ${JSON.stringify(fields.result)}`);
});

test('a failed step fails the run with its bounded error', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  await kernel.call('Claim', { workId: item.id, executorId: 'e1' });
  await kernel.call('Fail', { workId: item.id, executorId: 'e1', error: { code: 'bad code!', message: 'м'.repeat(2000) } });
  const end = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(end.state, 'failed');
  assert.equal(end.error.code, 'model_error');
  assert.equal(end.error.message.length, 1024);
});

test('pause waits for a claimed tool call, then Resume continues; Cancel ends the run', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const e = 'e1';
  let { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e });
  await kernel.call('Claim', { workId: model.id, executorId: e });
  await kernel.call('Complete', { workId: model.id, executorId: e, result: actionsOutcome([{ toolId: 'read' }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: e });
  assert.equal(tool.kind, 'tool');
  await kernel.call('Claim', { workId: tool.id, executorId: e });
  const pausing = await kernel.call('Pause', { runId: run.id });
  assert.equal(pausing.state, 'stopping');
  assert.equal(pausing.interruption.status, 'paused');
  await kernel.call('Complete', { workId: tool.id, executorId: e, result: { status: 'succeeded', data: 'ok' } });
  const paused = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(paused.state, 'blocked');
  assert.deepEqual((await kernel.call('Work', { runId: run.id, executorId: e })).work, []);
  assert.equal(await kernel.code('Resume', { runId: run.id, interruptionId: 'interruption:other' }), 'conflict');
  const resumed = await kernel.call('Resume', { runId: run.id, interruptionId: paused.interruption.id });
  assert.equal(resumed.state, 'queued');
  assert.equal(resumed.interruption.status, 'resumed');
  assert.equal((await kernel.call('Resume', { runId: run.id, interruptionId: paused.interruption.id })).revision, resumed.revision);
  ({ work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e }));
  assert.equal(model.kind, 'model');
  await kernel.call('Claim', { workId: model.id, executorId: e });
  const cancelled = await kernel.call('Cancel', { runId: run.id });
  assert.equal(cancelled.state, 'cancelled');
  assert.equal((await kernel.call('Cancel', { runId: run.id })).state, 'cancelled');
  assert.equal((await kernel.call('Complete', { workId: model.id, executorId: e, result: answerOutcome('late') })).withdrawn, true);
});

test('steering withdraws the running model step and is applied to the next one', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const e = 'e1';
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e });
  await kernel.call('Claim', { workId: model.id, executorId: e });
  const steered = await kernel.call('Steer', { runId: run.id, inputId: 'in-1', text: 'Добавь итог' });
  assert.equal(steered.steering.revision, 1);
  assert.equal(steered.steering.appliedRevision, 1);
  assert.equal(steered.steering.items[0].text, 'Добавь итог');
  assert.match(steered.steering.items[0].receivedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(Object.keys(steered.steering).sort(),
    ['appliedRevision', 'historyBaseTurn', 'items', 'lifetimeTaskCounts', 'planRefreshRequired', 'revision', 'version']);
  assert.equal((await kernel.call('Steer', { runId: run.id, inputId: 'in-1', text: 'Добавь итог' })).revision, steered.revision);
  const cases = [
    [{ inputId: 'in-1', text: 'иначе' }, 'steering_conflict'],
    [{ inputId: 'in-2', text: '   ' }, 'invalid_steering'],
  ];
  for (const [fields, code] of cases) assert.equal(await kernel.code('Steer', { runId: run.id, ...fields }), code);
  assert.equal((await kernel.call('Complete', { workId: model.id, executorId: e, result: answerOutcome('old') })).withdrawn, true);
  const { work: [next] } = await kernel.call('Work', { runId: run.id, executorId: e });
  assert.notEqual(next.id, model.id);
  assert.equal(next.run.steering.items[0].appliedTurn, 0);
  for (let i = 2; i <= 32; i += 1) await kernel.call('Steer', { runId: run.id, inputId: `in-${i}`, text: `t${i}` });
  assert.equal(await kernel.code('Steer', { runId: run.id, inputId: 'in-33', text: 't' }), 'steering_limit');
});

test('a question blocks the run until it is answered', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const e = 'e1';
  const end = await drive(kernel, run.id, () => actionsOutcome([{ toolId: 'ask', arguments: { question: 'Какой формат?' } }]), { executorId: e });
  assert.equal(end.state, 'blocked');
  assert.equal(end.interaction.status, 'pending');
  const questionId = end.interaction.questionId;
  assert.equal(await kernel.code('Answer', { runId: run.id, questionId: 'q-other', answer: 'pdf' }), 'not_found');
  const answered = await kernel.call('Answer', { runId: run.id, questionId, answer: 'PDF' });
  assert.equal(answered.state, 'queued');
  assert.equal(answered.questions[0].status, 'answered');
  assert.equal(answered.evidence[0].receipt.data, 'PDF');
  assert.equal(await kernel.code('Answer', { runId: run.id, questionId, answer: 'PDF' }), 'ok');
  assert.equal(await kernel.code('Answer', { runId: run.id, questionId, answer: 'DOC' }), 'conflict');
  const done = await drive(kernel, run.id, () => answerOutcome('Отчёт в PDF'), { executorId: e });
  assert.equal(done.state, 'completed');
});

test('tool calls outside the allowed set fail, and ask-routes of a background run wait for PermitWork', async (t) => {
  const kernel = await fresh(t);
  const command = startCommand({
    request: { toolRoutes: [
      { id: 'read', serverId: 'project', name: 'project_read_file', permission: 'ask', pinned: false, annotations: {} },
      { id: 'ask', serverId: 'agent', name: 'velquin_question', permission: 'allow', pinned: false, annotations: {} },
    ] },
    config: { executor: 'background-v1' },
  });
  const run = await kernel.call('Start', command);
  const e = 'e1';
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e });
  await kernel.call('Claim', { workId: model.id, executorId: e });
  await kernel.call('Complete', { workId: model.id, executorId: e, result: actionsOutcome([{ toolId: 'read' }, { toolId: 'rm' }]) });
  const snap = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(snap.evidence[0].receipt.error.code, 'tool_not_allowed');
  assert.equal(snap.activity.state, 'waiting_permission');
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: e });
  assert.equal(tool.needsApproval, true);
  assert.equal((await kernel.call('Claim', { workId: tool.id, executorId: e })).claimed, false);
  await kernel.call('PermitWork', { workId: tool.id, executorId: e, allowed: false });
  const after = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(after.evidence[1].receipt.error.code, 'permission_denied');
  assert.equal(after.evidence[1].receipt.error.message, 'Пользователь отклонил вызов project_read_file.');
  assert.equal(after.pendingCalls.length, 0);
});

// A background run whose one tool, a system command, asks the person before each call.
const askingCommandRun = (kernel) => kernel.call('Start', startCommand({
  request: {
    tools: [{ id: 'run', name: 'project_run_command', description: '', parameters: {} }],
    toolRoutes: [{ id: 'run', serverId: 'project', name: 'project_run_command', permission: 'ask', pinned: false, annotations: {} }],
  },
  config: { executor: 'background-v1', allowedTools: ['run'] },
}));

test('a call the person declined, asked again with the same arguments, is refused without asking; other arguments, or the request steered, ask again', async (t) => {
  const kernel = await fresh(t);
  const run = await askingCommandRun(kernel);
  const e = 'e1';
  const next = async () => (await kernel.call('Work', { runId: run.id, executorId: e })).work;
  // the model's step asks for `args`; what the run offers afterwards
  const asks = async (args) => {
    const [model] = await next();
    await kernel.call('Claim', { workId: model.id, executorId: e });
    await kernel.call('Complete', { workId: model.id, executorId: e, result: actionsOutcome([{ toolId: 'run', arguments: args }]) });
    return next();
  };
  const [first] = await asks({ command: 'rm -rf build' });
  assert.equal(first.needsApproval, true);
  await kernel.call('PermitWork', { workId: first.id, executorId: e, allowed: false });
  const [again] = await asks({ command: 'rm -rf build' });
  assert.equal(again.kind, 'model', 'the same call asks nobody: the model is told at once');
  const refused = (await kernel.call('Snapshot', { runId: run.id })).evidence.at(-1).receipt;
  assert.deepEqual(refused, { status: 'failed', error: { code: 'permission_denied', message: 'Пользователь уже отклонил вызов project_run_command с теми же аргументами в этой задаче. Он не выполнен; не повторяй его, а спроси пользователя, что сделать иначе.' } });
  const [other] = await asks({ command: 'ls' });
  assert.equal(other.needsApproval, true, 'other arguments are asked');
  await kernel.call('PermitWork', { workId: other.id, executorId: e, allowed: true, permit: 'p'.repeat(43) });
  const [call] = await next();
  await kernel.call('Claim', { workId: call.id, executorId: e });
  await kernel.call('Complete', { workId: call.id, executorId: e, result: { status: 'succeeded', data: 'ok' } });
  await kernel.call('Steer', { runId: run.id, inputId: 'steer-1', text: 'удали всё-таки build' });
  const [afterSteer] = await asks({ command: 'rm -rf build' });
  assert.equal(afterSteer.needsApproval, true, 'a steered request asks again');
});

test('an approved call is handed to its executor with the answer and the permit, once', async (t) => {
  const kernel = await fresh(t);
  const run = await askingCommandRun(kernel);
  const e = 'e1';
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e });
  await kernel.call('Claim', { workId: model.id, executorId: e });
  await kernel.call('Complete', { workId: model.id, executorId: e, result: actionsOutcome([{ toolId: 'run' }]) });
  const { work: [asked] } = await kernel.call('Work', { runId: run.id, executorId: e });
  assert.equal(asked.approved, undefined);
  await kernel.call('PermitWork', { workId: asked.id, executorId: e, allowed: true, permit: 'p'.repeat(43) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: e });
  assert.deepEqual([tool.needsApproval, tool.approved, tool.permit], [false, true, 'p'.repeat(43)]);
  assert.equal((await kernel.call('Claim', { workId: tool.id, executorId: e })).claimed, true);
  await assert.rejects(kernel.call('PermitWork', { workId: tool.id, executorId: e, allowed: true }));
});

test('History pages turns and evidence; the snapshot carries a window of the newest', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand({ config: { maxSteps: 100 } }));
  const end = await drive(kernel, run.id, (r) => (r.turnIndex < 40 ? actionsOutcome([{ toolId: 'read', arguments: { n: r.turnIndex } }]) : answerOutcome('ok')));
  assert.equal(end.turns.length, 32);
  assert.deepEqual(end.history, { version: 1, turnOffset: 9, turnTotal: 41, evidenceOffset: 8, evidenceTotal: 40 });
  const page = await kernel.call('History', { runId: run.id, kind: 'turns', offset: 0, limit: 32 });
  assert.equal(page.items.length, 32);
  assert.equal(page.total, 41);
  assert.equal(page.nextOffset, 32);
  assert.equal(page.revision, end.revision);
  const rest = await kernel.call('History', { runId: run.id, kind: 'evidence', offset: 32, limit: 32 });
  assert.equal(rest.items.length, 8);
  assert.equal(rest.nextOffset, 40);
  assert.equal(await kernel.code('History', { runId: run.id, kind: 'turns', limit: 129 }), 'invalid_command');
});

test('limits: maxSteps and the model request budget stop the run; a new budget resumes it', async (t) => {
  const kernel = await fresh(t);
  const loop = (r) => actionsOutcome([{ toolId: 'read', arguments: { n: r.turnIndex } }]);
  const stepRun = await kernel.call('Start', startCommand({ config: { maxSteps: 2 } }));
  const steps = await drive(kernel, stepRun.id, loop);
  assert.equal(steps.state, 'budget_exhausted');
  assert.equal(steps.stepCount, 2);
  const budget = { version: 1, modelRequests: 2, activeMs: null };
  const run = await kernel.call('Start', startCommand({ top: { chatId: 'chat-b' }, config: { executionBudget: budget } }));
  const stopped = await drive(kernel, run.id, loop);
  assert.equal(stopped.state, 'budget_exhausted');
  assert.equal(stopped.execution.modelRequests, 2);
  assert.equal(stopped.interruption.reason, 'budget');
  assert.equal(await kernel.code('Resume', { runId: run.id, interruptionId: stopped.interruption.id }), 'budget_exhausted');
  const resumed = await kernel.call('Resume', { runId: run.id, interruptionId: stopped.interruption.id, executionBudget: { ...budget, modelRequests: 3 } });
  assert.equal(resumed.state, 'queued');
  const again = await drive(kernel, run.id, loop);
  assert.equal(again.execution.modelRequests, 3);
  assert.equal(again.state, 'budget_exhausted');

  const timed = await kernel.call('Start', startCommand({ top: { chatId: 'chat-c' }, config: { executionBudget: { version: 1, modelRequests: null, activeMs: 1 } } }));
  const { work: [first] } = await kernel.call('Work', { runId: timed.id, executorId: 'e' });
  await kernel.call('Claim', { workId: first.id, executorId: 'e' });
  await new Promise((resolve) => setTimeout(resolve, 5));
  await kernel.call('Complete', { workId: first.id, executorId: 'e', result: actionsOutcome([{ toolId: 'read' }]) });
  const held = await drive(kernel, timed.id, loop);
  assert.equal(held.state, 'budget_exhausted');
  assert.equal(held.error.code, 'budget_exhausted');
  assert.ok(held.execution.activeMs >= 5);
});

test('the attempt admission queues beyond its slots', async (t) => {
  const kernel = await fresh(t, { env: { VELQUIN_KERNEL_ATTEMPT_SLOTS: '1' } });
  const items = [];
  for (const chatId of ['a', 'b']) {
    const run = await kernel.call('Start', startCommand({ top: { chatId } }));
    const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
    await kernel.call('Claim', { workId: item.id, executorId: 'e' });
    items.push(item);
  }
  const begin = (item, attemptId) => kernel.call('BeginAttempt', { workId: item.id, executorId: 'e', attemptId, estimatedInputTokens: 1 });
  assert.equal((await begin(items[0], 'attempt:a')).accepted, true);
  assert.equal((await begin(items[1], 'attempt:b')).queued, true);
  await kernel.call('Complete', { workId: items[0].id, executorId: 'e', result: answerOutcome('ok') });
  assert.equal((await begin(items[1], 'attempt:b')).accepted, true);
});

test('Recover hands a model step to the new executor but never repeats a claimed tool call', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'old' });
  await kernel.call('Claim', { workId: model.id, executorId: 'old' });
  const taken = await kernel.call('Recover', { runId: run.id, executorId: 'new' });
  assert.equal(taken.executorId, 'new');
  const { work: [again] } = await kernel.call('Work', { runId: run.id, executorId: 'new' });
  assert.notEqual(again.id, model.id);
  assert.equal(await kernel.code('Complete', { workId: model.id, executorId: 'old', result: answerOutcome('x') }), 'run_held', 'the executor replaced has no say');
  await kernel.call('Claim', { workId: again.id, executorId: 'new' });
  await kernel.call('Complete', { workId: again.id, executorId: 'new', result: actionsOutcome([{ toolId: 'read' }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'new' });
  await kernel.call('Claim', { workId: tool.id, executorId: 'new' });
  const blocked = await kernel.call('Recover', { runId: run.id, executorId: 'third' });
  assert.equal(blocked.state, 'blocked');
  assert.equal(blocked.error.code, 'outcome_unknown');
  assert.equal(blocked.evidence[0].receipt.status, 'outcome_unknown');
  assert.deepEqual((await kernel.call('Work', { runId: run.id, executorId: 'third' })).work, []);
  assert.equal(await kernel.code('Start', startCommand()), 'outcome_unknown');
  assert.equal(await kernel.code('Steer', { runId: run.id, inputId: 'i', text: 'x' }), 'outcome_unknown');
  assert.equal((await kernel.call('Cancel', { runId: run.id })).state, 'cancelled');
});

test('a model step whose claim lapsed passes to another executor only by its attach; a tool call never', async (t) => {
  const kernel = await fresh(t, { env: { VELQUIN_KERNEL_CLAIM_LEASE_MS: '1' } });
  const run = await kernel.call('Start', startCommand());
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'a' });
  await kernel.call('Claim', { workId: model.id, executorId: 'a' });
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(await kernel.code('Claim', { workId: model.id, executorId: 'b' }), 'run_held');
  await kernel.call('Recover', { runId: run.id, executorId: 'b' });
  const { work: [step] } = await kernel.call('Work', { runId: run.id, executorId: 'b' });
  assert.equal((await kernel.call('Claim', { workId: step.id, executorId: 'b' })).claimed, true);
  await kernel.call('Complete', { workId: step.id, executorId: 'b', result: actionsOutcome([{ toolId: 'read' }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'b' });
  await kernel.call('Claim', { workId: tool.id, executorId: 'b' });
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(await kernel.code('Claim', { workId: tool.id, executorId: 'a' }), 'run_held');
});

test('a steer while a question waits supersedes it and sends the run on', async (t) => {
  const kernel = await fresh(t);
  const run = await kernel.call('Start', startCommand());
  const blocked = await drive(kernel, run.id, () => actionsOutcome([{ toolId: 'ask', arguments: { question: 'Какой формат?' } }]));
  assert.equal(blocked.state, 'blocked');
  const steered = await kernel.call('Steer', { runId: run.id, inputId: 'in-1', text: 'Формат любой' });
  assert.equal(steered.state, 'queued');
  assert.equal(steered.questions[0].status, 'superseded');
  assert.equal(steered.interaction, null);
  const item = steered.steering.items[0];
  assert.equal(item.supersededQuestion.status, 'pending');
  assert.equal(item.supersededQuestion.questionId, blocked.interaction.questionId);
  assert.equal(await kernel.code('Answer', { runId: run.id, questionId: blocked.interaction.questionId, answer: 'PDF' }), 'conflict');
  assert.equal((await drive(kernel, run.id, () => answerOutcome('Готово'))).state, 'completed');
});

test('an unknown effect reported while a cancel waits ends the run cancelled, while a pause waits blocked, both showing it', async (t) => {
  const kernel = await fresh(t);
  for (const [chatId, stop, state] of [['c1', 'Cancel', 'cancelled'], ['c2', 'Pause', 'blocked']]) {
    const run = await kernel.call('Start', startCommand({ top: { chatId } }));
    const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
    await kernel.call('Claim', { workId: model.id, executorId: 'e' });
    await kernel.call('Complete', { workId: model.id, executorId: 'e', result: actionsOutcome([{ toolId: 'read' }]) });
    const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
    await kernel.call('Claim', { workId: tool.id, executorId: 'e' });
    assert.equal((await kernel.call(stop, { runId: run.id })).state, 'stopping');
    await kernel.call('Complete', { workId: tool.id, executorId: 'e', result: { status: 'outcome_unknown', error: { code: 'timeout', message: '' } } });
    const end = await kernel.call('Snapshot', { runId: run.id });
    assert.equal(end.state, state, stop);
    assert.equal(end.error.code, 'outcome_unknown', stop);
  }
});

// An executor whose tools fail for the given paths and succeed otherwise.
async function driveFailing(kernel, runId, script, failing) {
  const executorId = 'exec-repeat';
  for (let pass = 0; pass < 100; pass += 1) {
    const run = await kernel.call('Snapshot', { runId });
    if (['completed', 'failed', 'cancelled', 'budget_exhausted', 'blocked'].includes(run.state)) return run;
    const { work } = await kernel.call('Work', { runId, executorId });
    for (const item of work) {
      if (!(await kernel.call('Claim', { workId: item.id, executorId })).claimed) continue;
      const result = item.kind === 'model'
        ? script(item.run)
        : failing(item.operation.arguments)
          ? { status: 'failed', error: { code: 'search_unavailable', message: 'Поиск не ответил' } }
          : { status: 'succeeded', data: 'ok' };
      await kernel.call('Complete', { workId: item.id, executorId, result });
    }
  }
  throw new Error('run did not finish');
}

test('the same call failing again and again ends the run at the repeat limit; a success of it starts the count again', async (t) => {
  const kernel = await fresh(t);
  const search = (query) => actionsOutcome([{ toolId: 'read', arguments: { path: query } }]);
  const cases = [
    // the model repeats one failing call forever: the run stops before the ninth
    { label: 'one call repeated', limit: undefined, script: () => search('q'), carried: 8 },
    { label: 'a lower limit of the task', limit: 3, script: () => search('q'), carried: 3 },
    // the same call succeeding once in between starts the count again
    { label: 'a success in between', limit: 3, script: () => search('q'), carried: 6, succeedsAt: 3 },
  ];
  for (const [n, c] of cases.entries()) {
    const task = c.limit ? { version: 3, maxRepeatedOperations: c.limit } : undefined;
    const { id } = await kernel.call('Start', startCommand({ top: { chatId: `chat-repeat-${n}` }, config: { maxSteps: null, ...(task ? { task } : {}) } }));
    let script = c.script;
    if (task) {
      // a task run states its contract first
      const contracted = new Set();
      script = (run) => {
        if (run.task?.phase === 'contract' && !contracted.has(run.id)) {
          contracted.add(run.id);
          return { kind: 'task_contract', mode: 'execute', requirements: [{ id: 'result', description: 'x', verification: 'answer' }] };
        }
        return c.script(run);
      };
    }
    let calls = 0;
    const counted = () => { calls += 1; return calls !== c.succeedsAt; };
    const run = await driveFailing(kernel, id, script, counted);
    assert.deepEqual([run.state, run.error?.code], ['failed', 'repeated_operation'], c.label);
    assert.equal(calls, c.carried, `${c.label}: calls carried out`);
    assert.match(run.error.message, /project_read_file .* завершился ошибкой/, c.label);
    assert.equal(run.evidence.at(-1).receipt.error.code, 'repeated_operation', `${c.label}: the refused call is on record`);
  }
});

test('Recover takes a run only from an executor that has gone quiet', async (t) => {
  const kernel = await fresh(t, { env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: String(HOLDER_SILENCE_MS) } });
  const run = await kernel.call('Start', startCommand());
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'page-1' });
  await kernel.call('Claim', { workId: model.id, executorId: 'page-1' });
  // a second page while the first still polls: the run stays with the first
  let seen = await kernel.call('Recover', { runId: run.id, executorId: 'page-2' });
  assert.deepEqual([seen.executorId, seen.revision], ['page-1', run.revision + 1]);
  assert.equal((await kernel.call('Claim', { workId: model.id, executorId: 'page-1' })).claimed, true, 'the first keeps its step');
  // the first page is gone (reloaded): once it has been quiet long enough the second takes over
  await new Promise((r) => setTimeout(r, HOLDER_SILENCE_MS + 100));
  seen = await kernel.call('Recover', { runId: run.id, executorId: 'page-2' });
  assert.equal(seen.executorId, 'page-2');
  const { work: [again] } = await kernel.call('Work', { runId: run.id, executorId: 'page-2' });
  assert.notEqual(again.id, model.id, 'the step is offered anew');
});

test('what a model step wrote before the person stopped it is kept as a turn that leads nowhere', async (t) => {
  const kernel = await fresh(t);
  const stopped = { kind: 'turn', disposition: 'continue', reason: 'stopped', continuation: 'text', parts: [{ type: 'text', text: 'Начало отве' }] };
  const cases = [
    { label: 'a pause', stop: (runId) => kernel.call('Pause', { runId }), kept: true, state: 'blocked' },
    { label: 'a cancel', stop: (runId) => kernel.call('Cancel', { runId }), kept: true, state: 'cancelled' },
    // steering withdraws the step too, but its text answers a request that no longer stands
    { label: 'a steer', stop: (runId) => kernel.call('Steer', { runId, inputId: 'in-1', text: 'Иначе' }), kept: false, state: 'running' },
  ];
  for (const [n, c] of cases.entries()) {
    const { id } = await kernel.call('Start', startCommand({ top: { chatId: `chat-stop-${n}` } }));
    const { work: [model] } = await kernel.call('Work', { runId: id, executorId: 'e' });
    await kernel.call('Claim', { workId: model.id, executorId: 'e' });
    await c.stop(id);
    for (let k = 0; k < 2; k += 1) {
      assert.deepEqual(await kernel.call('Complete', { workId: model.id, executorId: 'e', result: stopped }), { withdrawn: true }, c.label);
    }
    const run = await kernel.call('Snapshot', { runId: id });
    assert.equal(run.state, c.state, c.label);
    assert.deepEqual(run.turns.map((turn) => turn.parts[0]?.text), c.kept ? ['Начало отве'] : [], `${c.label}: kept once`);
    assert.equal(await kernel.code('Complete', { workId: model.id, executorId: 'other', result: stopped }), 'run_held', c.label);
    if (c.label === 'a pause') {
      const resumed = await kernel.call('Resume', { runId: id, interruptionId: run.interruption.id });
      assert.equal(resumed.state, 'queued', 'the stopped turn leads nowhere until the run is resumed');
      assert.equal((await kernel.call('Work', { runId: id, executorId: 'e' })).work.length, 1);
    }
  }
});
