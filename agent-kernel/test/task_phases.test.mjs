import test from 'node:test';
import assert from 'node:assert/strict';
import { startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome } from './support/kernel.mjs';
import { runItem } from './support/executor.mjs';

const EXECUTOR = 'exec-task';
const taskStart = (task = {}, extra = {}) => startCommand({ config: { maxSteps: null, task: { version: 3, maxStalledReviews: 3, ...task }, ...extra } });
const contract = (ids = ['result'], fields = {}) => ({
  kind: 'task_contract', mode: 'execute', workScale: 'simple',
  requirements: ids.map((id) => ({ id, description: `Требование ${id}`, verification: 'receipt', acceptance: { kind: 'artifact', target: '' } })),
  ...fields,
});
const review = (decision, statuses, nextAction = '') => ({
  kind: 'task_review', decision, nextAction,
  assessments: Object.entries(statuses).map(([id, status]) => ({ id, status, evidence: [], note: 'заметка' })),
});

// Completes the run's one open model step with the outcome and returns the run after it.
async function step(kernel, runId, outcome) {
  const { work } = await kernel.call('Work', { runId, executorId: EXECUTOR });
  const model = work.find((w) => w.kind === 'model');
  assert.ok(model, 'a model step is open');
  await runItem(kernel, model, () => outcome, EXECUTOR);
  return kernel.call('Snapshot', { runId });
}

async function runTools(kernel, runId) {
  const { work } = await kernel.call('Work', { runId, executorId: EXECUTOR });
  for (const item of work.filter((w) => w.kind === 'tool')) await runItem(kernel, item, null, EXECUTOR);
  return kernel.call('Snapshot', { runId });
}

test('a task states its contract, works, and ends only when a review accepts the proposed answer', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const { id } = await kernel.call('Start', taskStart());
  let run = await kernel.call('Snapshot', { runId: id });
  assert.deepEqual([run.task.phase, run.task.status], ['contract', 'active']);
  run = await step(kernel, id, contract(['result', 'check']));
  assert.deepEqual([run.task.phase, run.task.mode, run.task.requirementCount, run.task.contractRevision], ['work', 'execute', 2, 1]);
  run = await step(kernel, id, actionsOutcome([{ toolId: 'read', arguments: { path: 'a.txt' } }]));
  run = await runTools(kernel, id);
  run = await step(kernel, id, answerOutcome('Первый итог'));
  assert.deepEqual([run.state, run.task.phase], ['running', 'review'], 'an answer is only proposed');

  await kernel.kill();
  kernel = await startKernel(folder);
  run = await step(kernel, id, review('continue', { result: 'fulfilled', check: 'pending' }, 'Проверь'));
  assert.deepEqual([run.task.phase, run.task.fulfilledCount, run.task.reviewCount, run.task.stalledReviews], ['work', 1, 1, 0]);
  run = await step(kernel, id, answerOutcome('Окончательный итог'));
  run = await step(kernel, id, review('completed', { result: 'fulfilled', check: 'fulfilled' }));
  assert.equal(run.state, 'completed');
  assert.deepEqual([run.task.status, run.task.phase, run.task.fulfilledCount], ['completed', 'done', 2]);
  assert.deepEqual(run.result, [{ type: 'text', text: 'Окончательный итог' }], 'the reviewed proposal is the result');
  assert.deepEqual(run.completionReviews.map((r) => r.decision), ['continue', 'completed']);
});

test('a contract\'s prerequisite question is kept on the task for the first work step to ask', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const prerequisite = { id: 'branch', question: 'Какую ветку выпускать?', options: ['main', 'release'], requiredAnswer: 'main' };
  const { id } = await kernel.call('Start', taskStart());
  const run = await step(kernel, id, contract(['result'], { prerequisite }));
  assert.deepEqual([run.task.phase, run.task.prerequisite], ['work', prerequisite]);
  await kernel.call('Cancel', { runId: id });
  const { id: plain } = await kernel.call('Start', taskStart());
  assert.equal((await step(kernel, plain, contract())).task.prerequisite, null);
});

test('control answers that break the rules are sent back for repair', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const bad = [
    ['no requirements', contract([])],
    ['duplicate ids', contract(['a', 'a'])],
    ['unknown mode', contract(['a'], { mode: 'build' })],
    ['a prerequisite without a question', contract(['a'], { prerequisite: { id: 'p' } })],
    ['a prerequisite with five options', contract(['a'], { prerequisite: { id: 'p', question: 'Какую?', options: ['1', '2', '3', '4', '5'] } })],
    ['an ordinary turn', answerOutcome('Сразу ответ')],
    ['invalid marker', { kind: 'task_control_invalid', parts: [] }],
  ];
  for (const [label, outcome] of bad) {
    const { id } = await kernel.call('Start', taskStart());
    const run = await step(kernel, id, outcome);
    assert.deepEqual([run.state, run.task.phase, run.task.controlRepair?.attempt], ['running', 'contract', 1], label);
    assert.ok(run.task.controlRepair.issues.length > 0, label);
    await kernel.call('Cancel', { runId: id });
  }

  const { id: reviewed } = await kernel.call('Start', taskStart({}, { completion: { version: 1, maxRepairs: 5 } }));
  await step(kernel, reviewed, contract(['a', 'b']));
  await step(kernel, reviewed, answerOutcome('итог'));
  const cases = [
    ['completed with an open requirement', review('completed', { a: 'fulfilled', b: 'pending' })],
    ['an assessment of an unknown requirement', review('continue', { z: 'fulfilled' })],
    ['needs input without a question', review('needs_input', { a: 'pending' })],
  ];
  for (const [label, outcome] of cases) {
    const after = await step(kernel, reviewed, outcome);
    assert.deepEqual([after.state, after.task.phase], ['running', 'review'], label);
  }
});

test('a review\'s evidence is the journal\'s operations: an id the run never had or a quoted output is sent back, the real id stands', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const { id } = await kernel.call('Start', taskStart({}, { completion: { version: 1, maxRepairs: 5 } }));
  await step(kernel, id, contract(['files']));
  await step(kernel, id, actionsOutcome([{ toolId: 'read', arguments: { path: 'a.txt' } }]));
  let run = await runTools(kernel, id);
  const [operation] = run.evidence.map((e) => e.operationId);
  await step(kernel, id, answerOutcome('Файл прочитан'));
  const citing = (evidence) => ({ ...review('completed', { files: 'fulfilled' }), assessments: [{ id: 'files', status: 'fulfilled', evidence, note: 'n' }] });
  const refused = [
    ['an operation id of the run\'s shape that it never had', operation.replace(/:\d+:\d+$/, ':99:0')],
    ['a quote of what a tool printed', 'Команда вывела: «Все тесты прошли»'],
  ];
  for (const [label, evidence] of refused) {
    run = await step(kernel, id, citing([evidence]));
    assert.deepEqual([run.state, run.task.phase], ['running', 'review'], label);
    assert.match(run.task.controlRepair.issues.join('\n'), new RegExp(`assessments\\[0\\]\\.evidence: .*is no operationId`), label);
  }
  run = await step(kernel, id, citing([operation]));
  assert.deepEqual([run.state, run.task.requirementStates[0].evidence], ['completed', [operation]]);
});

test('review decisions: a question for the person, a blocked task, stalled reviews; steering asks for a new contract', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  let { id } = await kernel.call('Start', taskStart());
  await step(kernel, id, contract(['a']));
  await step(kernel, id, answerOutcome('итог'));
  let run = await step(kernel, id, review('needs_input', { a: 'pending' }, 'Какой формат отчёта нужен?'));
  assert.deepEqual([run.state, run.error.code, run.interaction.status], ['blocked', 'task_needs_input', 'pending']);
  assert.equal(run.questions.at(-1).arguments.question, 'Какой формат отчёта нужен?');
  run = await kernel.call('Answer', { runId: id, questionId: run.interaction.questionId, answer: 'PDF' });
  assert.deepEqual([run.state, run.task.status, run.task.phase], ['queued', 'active', 'work']);
  run = await kernel.call('Steer', { runId: id, inputId: 'in-1', text: 'Теперь нужен ещё и график' });
  run = await kernel.call('Snapshot', { runId: id });
  assert.equal(run.task.phase, 'contract', 'a changed request is contracted again');
  run = await step(kernel, id, contract(['a', 'chart']));
  assert.equal(run.task.contractRevision, 2);

  ({ id } = await kernel.call('Start', startCommand({ top: { chatId: 'chat-b' }, config: { maxSteps: null, task: { version: 3 } } })));
  await step(kernel, id, contract(['a']));
  await step(kernel, id, answerOutcome('итог'));
  run = await step(kernel, id, review('blocked', { a: 'pending' }, 'Нет доступа к папке'));
  assert.deepEqual([run.state, run.error.code, run.error.message], ['failed', 'task_blocked', 'Нет доступа к папке']);

  ({ id } = await kernel.call('Start', startCommand({ top: { chatId: 'chat-c' }, config: { maxSteps: null, task: { version: 3, maxStalledReviews: 2 } } })));
  await step(kernel, id, contract(['a']));
  for (let i = 0; i < 2; i += 1) {
    await step(kernel, id, answerOutcome('итог'));
    run = await step(kernel, id, review('continue', { a: 'pending' }, 'ещё'));
  }
  assert.deepEqual([run.state, run.error.code, run.task.stalledReviews], ['failed', 'task_stalled', 2]);
});

test('the review of a saved brief keeps its source checks with the review, bounded, for the repair step after it', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const { id } = await kernel.call('Start', taskStart());
  await step(kernel, id, contract(['spec']));
  await step(kernel, id, answerOutcome('ТЗ готово'));
  const checks = [
    { id: 'r1', status: 'covered', note: 'есть шаг 1' },
    { id: 'r2', status: 'missing', note: 'н'.repeat(900) },
    { id: 7, status: 'covered' },
    ...Array.from({ length: 70 }, (_, k) => ({ id: `x${k}`, status: 'covered', note: '' })),
  ];
  let run = await step(kernel, id, { ...review('continue', { spec: 'pending' }, 'Добавь срок'), sourceChecks: checks });
  const kept = run.task.lastReview.sourceChecks;
  assert.equal(run.task.phase, 'work');
  assert.deepEqual(kept.slice(0, 2).map((c) => [c.id, c.status, c.note.length]), [['r1', 'covered', 10], ['r2', 'missing', 400]]);
  assert.equal(kept.length, 64, 'an entry without a text id is dropped, the rest bounded');
  await step(kernel, id, answerOutcome('ТЗ исправлено'));
  run = await step(kernel, id, review('continue', { spec: 'pending' }, 'ещё'));
  assert.equal(run.task.lastReview.sourceChecks, undefined, 'a review without checks leaves none behind');
});

test('a deferred reply is delivered by the service when due, also after a kill passed its time', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const { id } = await kernel.call('Start', taskStart());
  let run = await step(kernel, id, contract(['answer'], { mode: 'respond', replyAfter: { seconds: 1, text: 'Напоминаю: пора!' } }));
  assert.deepEqual([run.state, run.task.phase], ['running', 'waiting']);
  assert.deepEqual((await kernel.call('Work', { runId: id, executorId: EXECUTOR })).work, [], 'no model step while waiting');
  await kernel.kill();
  await new Promise((r) => setTimeout(r, 1200));
  kernel = await startKernel(folder);
  for (let i = 0; i < 40 && run.state !== 'completed'; i += 1) {
    await new Promise((r) => setTimeout(r, 100));
    run = await kernel.call('Snapshot', { runId: id });
  }
  assert.equal(run.state, 'completed');
  assert.deepEqual(run.result, [{ type: 'text', text: 'Напоминаю: пора!' }]);
  assert.equal(run.task.completionMethod, 'deferred_response');

  const bad = await kernel.call('Start', taskStart({}, {}));
  run = await step(kernel, bad.id, contract(['a'], { replyAfter: { seconds: 61, text: 'x' } }));
  assert.equal(run.task.controlRepair.attempt, 1, 'more than a minute is not a deferred reply');
});

test('the kernel confirms requirements from the journal, and later changes make them stale', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const tools = [{ id: 'w', name: 'project_write_file', description: '', parameters: {} },
    { id: 'run', name: 'project_run_command', description: '', parameters: {} },
    { id: 'fetch', name: 'web_fetch', description: '', parameters: {} }];
  const { id } = await kernel.call('Start', startCommand({ request: { tools }, config: { allowedTools: ['w', 'run', 'fetch'], maxSteps: null, task: { version: 3, readonlyToolIds: ['fetch'] } } }));
  const req = (rid, kind, target, verification = 'receipt') => ({ id: rid, description: rid, verification, acceptance: { kind, target } });
  await step(kernel, id, { kind: 'task_contract', mode: 'execute',
    requirements: [req('file', 'artifact', './out.txt'), req('cmd', 'command', 'npm test'), req('src', 'source', ''), req('ans', 'observation', '', 'answer')] });
  const states = async () => Object.fromEntries((await kernel.call('Snapshot', { runId: id })).task.acceptance.requirementStates.map((s) => [s.id, s.status]));
  assert.deepEqual(await states(), { file: 'missing', cmd: 'missing', src: 'missing', ans: 'review' });
  const act = async (calls) => {
    await step(kernel, id, actionsOutcome(calls));
    await runTools(kernel, id);
  };
  await act([{ toolId: 'w', arguments: { path: 'out.txt', content: 'x' } }]);
  assert.equal((await states()).file, 'confirmed');
  await act([{ toolId: 'run', arguments: { command: 'npm test' } }, { toolId: 'fetch', arguments: { url: 'https://example.org/' } }]);
  assert.deepEqual(await states(), { file: 'confirmed', cmd: 'confirmed', src: 'confirmed', ans: 'review' });
  await act([{ toolId: 'w', arguments: { path: 'other.txt', content: 'y' } }]);
  const after = await states();
  assert.deepEqual([after.cmd, after.file], ['stale', 'confirmed'], 'a later write outdates the command, not another file');
});

test('a journal read neither counts as a fact nor outdates one', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const tools = ['project_run_command', 'velquin_read_result', 'velquin_read_history', 'velquin_search_history'].map((name) => ({ id: name, name, description: '', parameters: {} }));
  const { id } = await kernel.call('Start', startCommand({ request: { tools }, config: { allowedTools: tools.map((x) => x.id), maxSteps: null, task: { version: 3 } } }));
  await step(kernel, id, { kind: 'task_contract', mode: 'execute', requirements: [{ id: 'cmd', description: 'cmd', verification: 'receipt', acceptance: { kind: 'command', target: 'npm test' } }] });
  const acceptance = async () => (await kernel.call('Snapshot', { runId: id })).task.acceptance;
  await step(kernel, id, actionsOutcome([{ toolId: 'project_run_command', arguments: { command: 'npm test' } }]));
  await runTools(kernel, id);
  for (const [toolId, args] of [['velquin_read_result', { operationId: 'x' }], ['velquin_read_history', { kind: 'evidence', index: 0 }], ['velquin_search_history', { query: 'ok' }]]) {
    await step(kernel, id, actionsOutcome([{ toolId, arguments: args }]));
    await runTools(kernel, id);
    const { factCount, requirementStates } = await acceptance();
    assert.deepEqual([factCount, requirementStates[0].status], [1, 'confirmed'], toolId);
  }
});

const plainAnswer = { kind: 'task_control_invalid', reason: 'task_control_invalid', issues: ['answer: one JSON object'], parts: [] };
const withModel = (model, chatId, extra = {}) => startCommand({
  top: { chatId },
  request: { binding: { model, provider: 'lmstudio', baseUrl: 'http://127.0.0.1:1234/v1' } },
  config: { maxSteps: null, task: { version: 3 }, completion: { version: 1, maxRepairs: 2 }, ...extra },
});

test('a model that cannot write a contract still answers: the task becomes one answer, and later runs skip the contract', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const { id } = await kernel.call('Start', withModel('plain-7b', 'chat-plain'));
  let run;
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    run = await step(kernel, id, plainAnswer);
    assert.equal(run.state, 'running', `contract attempt ${attempt} fails no turn`);
  }
  assert.deepEqual([run.task.phase, run.task.mode, run.task.controlFallback.reason, run.task.requirements.map((r) => r.verification)],
    ['work', 'respond', 'contract_format', ['answer']]);
  run = await step(kernel, id, answerOutcome('Привет! Чем помочь?'));
  assert.deepEqual([run.state, run.task.status, run.task.completionMethod], ['completed', 'completed', 'unreviewed'], 'no review the model cannot write');
  assert.deepEqual(run.result, [{ type: 'text', text: 'Привет! Чем помочь?' }]);
  assert.equal(run.execution.modelRequests, 4, 'a contract, its two repairs and the answer');

  // the next message to the same model is answered in one step; another model is still asked for a contract
  const { id: next } = await kernel.call('Start', withModel('plain-7b', 'chat-plain'));
  run = await kernel.call('Snapshot', { runId: next });
  assert.deepEqual([run.task.phase, run.task.controlFallback.reason], ['work', 'model_known']);
  run = await step(kernel, next, answerOutcome('Снова привет'));
  assert.deepEqual([run.state, run.execution.modelRequests], ['completed', 1]);
  const { id: other } = await kernel.call('Start', withModel('json-7b', 'chat-json'));
  assert.equal((await kernel.call('Snapshot', { runId: other })).task.phase, 'contract');

  // steering a run whose model could not contract does not ask for a contract again
  const { id: steered } = await kernel.call('Start', withModel('plain-7b', 'chat-plain-2'));
  await kernel.call('Steer', { runId: steered, inputId: 'in-1', text: 'Ответь короче' });
  assert.equal((await kernel.call('Snapshot', { runId: steered })).task.phase, 'work');
});

test('a control reply that holds no JSON at all ends the repairs at once: the contract becomes one answer, the review lets the answer stand', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const chatReply = { ...plainAnswer, noJson: true };
  const { id } = await kernel.call('Start', withModel('plain-13b', 'chat-chatty'));
  let run = await step(kernel, id, chatReply);
  assert.deepEqual([run.task.phase, run.task.mode, run.task.controlRepair, run.task.controlFallback.reason], ['work', 'respond', null, 'contract_format']);
  run = await step(kernel, id, answerOutcome('Привет!'));
  assert.deepEqual([run.state, run.task.completionMethod, run.execution.modelRequests], ['completed', 'unreviewed', 2], 'the chat reply and the answer');

  // a model that wrote its contract and then chats instead of reviewing: its answer stands after one review
  const { id: reviewed } = await kernel.call('Start', withModel('half-chat', 'chat-half'));
  await step(kernel, reviewed, contract(['result']));
  await step(kernel, reviewed, answerOutcome('Итог'));
  run = await step(kernel, reviewed, chatReply);
  assert.deepEqual([run.state, run.task.completionMethod, run.execution.modelRequests], ['completed', 'unreviewed', 3]);
  assert.deepEqual(run.result, [{ type: 'text', text: 'Итог' }]);

  // a reply with broken JSON is still sent back, with what the executor found wrong in it
  const { id: broken } = await kernel.call('Start', withModel('json-ish', 'chat-broken'));
  const missing = { kind: 'task_control_invalid', reason: 'task_control_invalid', issues: ['mode: required', 'requirements[0].verification: required'], parts: [] };
  run = await step(kernel, broken, missing);
  assert.deepEqual([run.task.phase, run.task.controlRepair], ['contract', { attempt: 1, phase: 'contract', issues: missing.issues }]);
});

test('a review the model cannot write lets the proposed answer stand', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const { id } = await kernel.call('Start', withModel('half-json', 'chat-review', { completion: { version: 1, maxRepairs: 1 } }));
  await step(kernel, id, contract(['result']));
  await step(kernel, id, answerOutcome('Итог работы'));
  let run = await step(kernel, id, plainAnswer);
  assert.deepEqual([run.state, run.task.phase, run.task.controlRepair.attempt], ['running', 'review', 1]);
  run = await step(kernel, id, plainAnswer);
  assert.deepEqual([run.state, run.task.completionMethod, run.task.proposedTurn], ['completed', 'unreviewed', 1]);
  assert.deepEqual(run.result, [{ type: 'text', text: 'Итог работы' }]);
  // a model that wrote its contract is asked for one next time too
  const { id: next } = await kernel.call('Start', withModel('half-json', 'chat-review'));
  assert.equal((await kernel.call('Snapshot', { runId: next })).task.phase, 'contract');
});
