import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startKernel, tempFolder, startCommand, answerOutcome, HOLDER_SILENCE_MS } from './support/kernel.mjs';

// One run passing between pages: the page that starts it holds it; a reload of that page (the same
// executor) attaches at once in a new epoch, and the page it replaced is refused however late its
// requests come; another page is refused while the holder speaks and takes over once it is quiet.
test('a run has one holder at a time, and a holder of an older epoch is refused', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder, { env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: String(HOLDER_SILENCE_MS) } });
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', { ...startCommand(), executorId: 'tab-1' });
  assert.deepEqual([run.executorId, run.epoch], ['tab-1', 0], 'the starter holds the run from the start');
  const [model] = (await kernel.call('Work', { runId: run.id, executorId: 'tab-1', epoch: 0 })).work;
  assert.equal((await kernel.call('Claim', { workId: model.id, executorId: 'tab-1', epoch: 0 })).claimed, true);

  // another page while the holder speaks: it may look and steer, never act as the run's executor
  const seen = await kernel.call('Recover', { runId: run.id, executorId: 'tab-2' });
  assert.deepEqual([seen.executorId, seen.epoch], ['tab-1', 0], 'the holder keeps the run');
  const cases = [
    ['Work', { runId: run.id, executorId: 'tab-2', epoch: 0 }, 'run_held'],
    ['Claim', { workId: model.id, executorId: 'tab-2', epoch: 0 }, 'run_held'],
    ['Complete', { workId: model.id, executorId: 'tab-2', result: answerOutcome('чужой') }, 'run_held'],
    ['BeginAttempt', { workId: model.id, executorId: 'tab-2', attemptId: 'a:1', estimatedInputTokens: 1 }, 'run_held'],
    ['Claim', { workId: model.id, executorId: 'tab-1', epoch: 1 }, 'stale_epoch'],
    ['Claim', { workId: model.id, executorId: 'tab-1', epoch: 'one' }, 'invalid_command'],
    ['Steer', { runId: run.id, inputId: 'in-1', text: 'уточнение из другой вкладки' }, 'ok'],
  ];
  for (const [command, fields, code] of cases) assert.equal(await kernel.code(command, fields), code, `${command} ${JSON.stringify(fields)}`);
  assert.deepEqual((await kernel.call('Work', { runId: run.id, executorId: 'tab-2' })).work, [], 'a look without an epoch is offered nothing');

  // the holder's page reloads: the new page is the same executor and takes the run back at once
  const back = await kernel.call('Recover', { runId: run.id, executorId: 'tab-1' });
  assert.deepEqual([back.executorId, back.epoch], ['tab-1', 1]);
  const late = { workId: model.id, executorId: 'tab-1', epoch: 0, result: answerOutcome('из старой страницы') };
  assert.equal(await kernel.code('Complete', late), 'stale_epoch', 'the page the reload replaced is refused');
  const [step] = (await kernel.call('Work', { runId: run.id, executorId: 'tab-1', epoch: 1 })).work;
  assert.notEqual(step.id, model.id, 'the step the old page had is offered anew');
  assert.equal((await kernel.call('Claim', { workId: step.id, executorId: 'tab-1', epoch: 1 })).claimed, true);

  // the epoch is on record: a restarted service refuses the old page too
  await kernel.kill();
  kernel = await startKernel(folder, { nonce: crypto.randomUUID(), env: { VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: String(HOLDER_SILENCE_MS) } });
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).epoch, 1);
  assert.equal(await kernel.code('Claim', { workId: step.id, executorId: 'tab-1', epoch: 0 }), 'stale_epoch');

  // the holder's page goes away and says so: another page takes the run at once; a release of an
  // epoch gone by, or a holder that acts again (its page came back), leaves the run where it is
  assert.deepEqual(await kernel.call('Release', { runId: run.id, executorId: 'tab-1', epoch: 0 }), { released: false });
  assert.deepEqual(await kernel.call('Release', { runId: run.id, executorId: 'tab-1', epoch: 1 }), { released: true });
  await kernel.call('Claim', { workId: step.id, executorId: 'tab-1', epoch: 1 });
  assert.equal((await kernel.call('Recover', { runId: run.id, executorId: 'tab-2' })).executorId, 'tab-1');
  await kernel.call('Release', { runId: run.id, executorId: 'tab-1', epoch: 1 });
  const released = await kernel.call('Recover', { runId: run.id, executorId: 'tab-3' });
  assert.deepEqual([released.executorId, released.epoch], ['tab-3', 2]);
  await kernel.call('Release', { runId: run.id, executorId: 'tab-3', epoch: 2 });
  assert.equal((await kernel.call('Recover', { runId: run.id, executorId: 'tab-1' })).epoch, 3);

  // the holder's tab is closed without a word: once its lease has lapsed another page takes the run over
  const [again] = (await kernel.call('Work', { runId: run.id, executorId: 'tab-1', epoch: 3 })).work;
  await kernel.call('Claim', { workId: again.id, executorId: 'tab-1', epoch: 3 });
  assert.equal((await kernel.call('Recover', { runId: run.id, executorId: 'tab-2' })).executorId, 'tab-1');
  await new Promise((r) => setTimeout(r, HOLDER_SILENCE_MS + 100));
  const taken = await kernel.call('Recover', { runId: run.id, executorId: 'tab-2' });
  assert.deepEqual([taken.executorId, taken.epoch], ['tab-2', 4]);
  assert.equal(await kernel.code('Complete', { workId: again.id, executorId: 'tab-1', epoch: 3, result: answerOutcome('поздно') }), 'run_held');
  const [next] = (await kernel.call('Work', { runId: run.id, executorId: 'tab-2', epoch: 4 })).work;
  await kernel.call('Claim', { workId: next.id, executorId: 'tab-2', epoch: 4 });
  await kernel.call('Complete', { workId: next.id, executorId: 'tab-2', epoch: 4, result: answerOutcome('Готово') });
  const done = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(done.state, 'completed');
  assert.deepEqual(done.turns.map((turn) => turn.parts[0]?.text), ['Готово'], 'nothing of a refused holder is in the run');
});
