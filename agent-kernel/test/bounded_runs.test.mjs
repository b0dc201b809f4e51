import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome } from './support/kernel.mjs';

const env = { VELQUIN_KERNEL_FINISHED_RUNS_KEPT: '5', VELQUIN_KERNEL_FINISHED_RUNS_RESIDENT: '2' };

async function finishRun(kernel, chatId, { part } = {}) {
  const run = await kernel.call('Start', startCommand({ top: { chatId } }));
  let { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: item.id, executorId: 'e' });
  if (part) {
    await kernel.call('Complete', { workId: item.id, executorId: 'e', result: actionsOutcome([{ toolId: 'read' }]) });
    ({ work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' }));
    await kernel.call('Claim', { workId: item.id, executorId: 'e' });
    await kernel.call('StoreToolResultPart', { workId: item.id, executorId: 'e', part: { kind: 'text', index: 0, text: part } });
    await kernel.call('Complete', { workId: item.id, executorId: 'e', result: { status: 'succeeded', data: 'x' } });
    ({ work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' }));
    await kernel.call('Claim', { workId: item.id, executorId: 'e' });
  }
  await kernel.call('Complete', { workId: item.id, executorId: 'e', result: answerOutcome(`итог ${chatId}`) });
  return kernel.call('Snapshot', { runId: run.id });
}

const listed = async (kernel) => (await kernel.call('List', {})).map((r) => r.chatId).sort();

test('finished runs beyond the kept number leave disk and memory; pinned and live runs stay', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder, { env });
  t.after(() => kernel.kill());
  const live = await kernel.call('Start', startCommand({ top: { chatId: 'live' } }));
  const pinned = await finishRun(kernel, 'pinned');
  await kernel.call('PinResults', { runId: pinned.id, pinned: true });
  const runs = [];
  for (let i = 0; i < 8; i += 1) runs.push(await finishRun(kernel, `c${i}`, { part: `часть ${i}` }));
  assert.deepEqual(await listed(kernel), ['c3', 'c4', 'c5', 'c6', 'c7', 'live', 'pinned']);
  assert.equal(await kernel.code('Snapshot', { runId: runs[0].id }), 'not_found');
  const resultsOf = (run) => path.join(folder, 'results', Buffer.from(run.id).toString('hex'));
  assert.equal(fs.existsSync(resultsOf(runs[0])), false, 'its stored parts went with it');
  assert.equal(fs.existsSync(resultsOf(runs[3])), true);
  // the empty journal made ahead for the next run holds none
  const journals = fs.readdirSync(path.join(folder, 'runs')).filter((n) => n.endsWith('.journal') && fs.statSync(path.join(folder, 'runs', n)).size > 0);
  assert.equal(journals.length, 7);

  // Evicted from memory but read back whole.
  const { pinned: wasPinned, ...again } = await kernel.call('Snapshot', { runId: runs[3].id });
  const { pinned: _p, ...before } = runs[3];
  assert.deepEqual(again, before);
  assert.equal(wasPinned, false);
  assert.equal((await kernel.call('Snapshot', { runId: pinned.id })).pinned, true);
  assert.equal((await kernel.call('Snapshot', { runId: live.id })).state, 'queued');
  const storage = await kernel.call('ResultStorage');
  assert.equal(storage.runs, 5);

  await kernel.kill();
  kernel = await startKernel(folder, { env: { ...env, VELQUIN_KERNEL_FINISHED_RUNS_KEPT: '2' } });
  assert.deepEqual(await listed(kernel), ['c6', 'c7', 'live', 'pinned'], 'a lower limit applies at start');
  assert.equal((await kernel.call('Start', startCommand({ commandId: runs[7].commandId, top: { chatId: 'c7', commandId: runs[7].commandId } }))).id, runs[7].id,
    'a repeated start still finds its evicted run');
});

test('finished runs older than the kept days are removed at start, pinned ones are not', async (t) => {
  const folder = tempFolder();
  const kernel0 = await startKernel(folder);
  const old = await finishRun(kernel0, 'old');
  const oldPinned = await finishRun(kernel0, 'old-pinned');
  await kernel0.call('PinResults', { runId: oldPinned.id, pinned: true });
  const fresh = await finishRun(kernel0, 'fresh');
  await kernel0.shutdown();
  // Age the two journals by rewriting their checkpoint times.
  for (const run of [old, oldPinned]) {
    const file = path.join(folder, 'runs', `${Buffer.from(run.id).toString('hex')}.journal`);
    const entry = JSON.parse(fs.readFileSync(file, 'utf8'));
    entry.run.updatedAt -= 40 * 24 * 3600 * 1000;
    fs.writeFileSync(file, `${JSON.stringify(entry)}\n`);
  }
  const kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  assert.deepEqual(await listed(kernel), ['fresh', 'old-pinned']);
  assert.equal((await kernel.call('Snapshot', { runId: fresh.id })).state, 'completed');
});
