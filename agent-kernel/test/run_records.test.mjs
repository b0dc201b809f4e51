import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome } from './support/kernel.mjs';
import { drive, runItem } from './support/executor.mjs';
import { DOCUMENT_BYTES } from '../lib/commands/tool_commands.mjs';

async function claimModel(kernel, runId, executorId) {
  const { work: [item] } = await kernel.call('Work', { runId, executorId });
  assert.equal(item.kind, 'model');
  await kernel.call('Claim', { workId: item.id, executorId });
  return item;
}

test('events page the run changes in order and survive a kill', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', startCommand());
  const done = await drive(kernel, run.id, (r) => (r.turnIndex < 2 ? actionsOutcome([{ toolId: 'read' }]) : answerOutcome('Готово')));
  assert.equal(done.state, 'completed');
  const page = await kernel.call('Events', { runId: run.id });
  const sequences = page.events.map((e) => e.sequence);
  assert.equal(sequences[0], 1);
  assert.equal(page.events[0].type, 'created');
  assert.deepEqual(sequences, [...sequences].sort((a, b) => a - b), 'in order');
  assert.equal(sequences.at(-1), done.revision);
  assert.equal(page.events.at(-1).state, 'completed');
  assert.equal(page.truncated, false);
  const later = await kernel.call('Events', { runId: run.id, afterSequence: sequences[3] });
  assert.deepEqual(later.events, page.events.slice(4));
  const none = await kernel.call('Events', { runId: run.id, afterSequence: done.revision + 50 });
  assert.deepEqual(none.events, []);
  for (const cursor of ['3', 1.5, 2 ** 60]) {
    assert.equal(await kernel.code('Events', { runId: run.id, afterSequence: cursor }), 'invalid_event_cursor', String(cursor));
  }
  await kernel.kill();
  kernel = await startKernel(folder);
  assert.deepEqual((await kernel.call('Events', { runId: run.id })).events, page.events, 'kept through the checkpoint');
});

test('an unknown effect blocks the run until a person reconciles it, once', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', startCommand());
  const model = await claimModel(kernel, run.id, 'e1');
  await kernel.call('Complete', { workId: model.id, executorId: 'e1', result: actionsOutcome([{ toolId: 'read', arguments: { path: 'a.txt' } }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  await kernel.call('Claim', { workId: tool.id, executorId: 'e1' });
  const lost = await kernel.call('Recover', { runId: run.id, executorId: 'e2' });
  assert.equal(lost.state, 'blocked');
  assert.equal(lost.error.code, 'outcome_unknown');
  assert.equal(await kernel.code('Start', startCommand()), 'outcome_unknown');
  const listed = await kernel.call('EffectReconciliations', { runId: run.id });
  assert.deepEqual(listed.items.map((i) => [i.operationId, i.status]), [[tool.operation.id, 'unknown']]);

  assert.equal(await kernel.code('ReconcileEffect', { runId: run.id, operationId: `${run.id}:9:9`, reconciliationId: 'rec-0' }), 'effect_not_found');
  const first = await kernel.call('ReconcileEffect', { runId: run.id, operationId: tool.operation.id, reconciliationId: 'rec-1' });
  assert.equal(first.run.state, 'queued');
  assert.equal(first.run.error, null);
  assert.equal(first.reconciliation.status, 'reconciled');
  const again = await kernel.call('ReconcileEffect', { runId: run.id, operationId: tool.operation.id, reconciliationId: 'rec-1' });
  assert.equal(again.run.revision, first.run.revision, 'a repeat changes nothing');

  await kernel.kill();
  kernel = await startKernel(folder);
  const after = await kernel.call('EffectReconciliations', { runId: run.id });
  assert.equal(after.items[0].reconciliationId, 'rec-1');
  const { work } = await kernel.call('Work', { runId: run.id, executorId: 'e2' });
  assert.deepEqual(work.map((w) => w.kind), ['model'], 'the next model step is open');
  const receipt = work[0].run.evidence.find((x) => x.operationId === tool.operation.id);
  assert.equal(receipt.receipt.status, 'outcome_unknown', 'the model still sees the effect as unknown');
  assert.equal(receipt.reconciliation.reconciliationId, 'rec-1');
});

const RESEARCH_TOOLS = [{ id: 'fetch', name: 'web_fetch', description: '', parameters: {} },
  { id: 'read', name: 'project_read_file', description: '', parameters: {} }];

function researchStart(chatId = 'chat-r') {
  return startCommand({
    top: { chatId },
    request: { tools: RESEARCH_TOOLS },
    config: { allowedTools: ['fetch', 'read'], research: { version: 1 } },
  });
}

test('a finished research run exports a package that verifies, and a changed one does not', async (t) => {
  const folder = tempFolder();
  const kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', researchStart());
  const R = { runId: run.id, chatId: 'chat-r' };
  assert.equal(await kernel.code('ExportResearch', R), 'research_unavailable', 'not while it runs');
  await drive(kernel, run.id, (r) => (r.turnIndex === 0
    ? actionsOutcome([{ toolId: 'fetch', arguments: { url: 'https://example.org/a' } }, { toolId: 'read', arguments: { path: 'notes.md' } }])
    : answerOutcome('Итог исследования')));
  const pkg = await kernel.call('ExportResearch', R);
  assert.match(pkg.packageId, /^[0-9a-f]{64}$/);
  assert.equal(path.basename(pkg.path), pkg.packageId);
  assert.ok(path.isAbsolute(pkg.path) && fs.statSync(pkg.path).isDirectory());
  assert.deepEqual([pkg.integrity, pkg.scientificValidity, pkg.experimentReplay], ['verified', 'not_assessed', 'not_performed']);
  assert.deepEqual([pkg.fileCount, pkg.sourceCount, pkg.commandCount, pkg.unavailableObservations], [1, 1, 0, 0]);
  assert.deepEqual(await kernel.call('ExportResearch', R), pkg, 'the same run gives the same package');
  assert.deepEqual(await kernel.call('VerifyResearch', { ...R, packageId: pkg.packageId }), pkg);
  assert.equal(await kernel.code('VerifyResearch', { ...R, packageId: 'b'.repeat(64) }), 'research_package_not_found');
  assert.equal(await kernel.code('ExportResearch', { ...R, chatId: 'chat-x' }), 'not_found');

  const file = path.join(pkg.path, 'package.json');
  fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('Итог', 'Итоr'));
  assert.equal(await kernel.code('VerifyResearch', { ...R, packageId: pkg.packageId }), 'research_package_corrupt');

  const plain = await kernel.call('Start', startCommand({ top: { chatId: 'chat-p' } }));
  await drive(kernel, plain.id, () => answerOutcome('ok'));
  assert.equal(await kernel.code('ExportResearch', { runId: plain.id, chatId: 'chat-p' }), 'research_unavailable');
});

test('sources are read only as the person named them, through the core', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const asked = [];
  kernel.nativeHandler = (frame) => {
    asked.push([frame.method, frame.payload]);
    return { ok: true, result: frame.payload.bytes ? { size: 4, base64: 'JVBERg==' } : { text: 'содержимое' } };
  };
  const tools = [{ id: 'sread', name: 'source_read', description: '', parameters: {} },
    { id: 'slist', name: 'source_list', description: '', parameters: {} },
    { id: 'doc', name: 'document_read', description: '', parameters: {} }];
  const sources = { version: 1, workspace: null, entries: [
    { id: 'docs', path: 'C:\\Users\\me\\docs', requestedPath: 'C:\\Users\\me\\docs', kind: 'directory', status: 'available', dev: 1, ino: 2 },
    { id: 'one', path: '/home/me/report.txt', requestedPath: '/home/me/report.txt', kind: 'file', status: 'available', dev: 1, ino: 3 },
    { id: 'gone', path: '/home/me/gone', requestedPath: '/home/me/gone', kind: 'unknown', status: 'unavailable', error: { code: 'missing', message: '' } }] };
  const run = await kernel.call('Start', startCommand({ request: { tools, sources }, config: { allowedTools: ['sread', 'slist', 'doc'] } }));
  const model = await claimModel(kernel, run.id, 'e1');
  const calls = [
    ['sread', { sourceId: 'docs', path: 'sub/a.md' }, 'ok', ['ProjectRead', { root: 'C:\\Users\\me\\docs', path: 'sub/a.md' }]],
    ['sread', { sourceId: 'one' }, 'ok', ['ProjectRead', { root: '/home/me', path: 'report.txt' }]],
    ['slist', { sourceId: 'docs' }, 'ok', ['Tool', 'project_list_files']],
    ['sread', { sourceId: 'docs', path: '../secret' }, 'source_path_invalid', null],
    ['sread', { sourceId: 'docs', path: 'C:\\Windows\\x' }, 'source_path_invalid', null],
    ['sread', { sourceId: 'one', path: 'other.txt' }, 'source_path_invalid', null],
    ['sread', { sourceId: 'gone', path: 'a' }, 'source_not_authorized', null],
    ['sread', { sourceId: 'elsewhere', path: 'a' }, 'source_not_authorized', null],
    ['doc', { sourceId: 'docs', path: 'a.pdf' }, 'ok', ['ProjectRead', { root: 'C:\\Users\\me\\docs', path: 'a.pdf', bytes: true }]],
    ['doc', { sourceId: 'docs' }, 'source_path_invalid', null],
  ];
  await kernel.call('Complete', { workId: model.id, executorId: 'e1', result: actionsOutcome(calls.map(([toolId, args]) => ({ toolId, arguments: args }))) });
  const { work } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  assert.equal(work.length, calls.length);
  for (const [k, [, args, expected, native]] of calls.entries()) {
    const item = work[k];
    await kernel.call('Claim', { workId: item.id, executorId: 'e1' });
    asked.length = 0;
    assert.equal(await kernel.code('ReadSource', { workId: item.id, executorId: 'e1' }), expected, JSON.stringify(args));
    if (!native) {
      assert.deepEqual(asked, [], 'nothing asked of the core');
    } else if (native[0] === 'ProjectRead') {
      // The run is named, so that the core reads only the folders this run was started with.
      assert.deepEqual(asked, [[native[0], { runId: run.id, ...native[1] }]]);
    } else {
      assert.equal(asked[0][0], 'Tool');
      assert.deepEqual([asked[0][1].route.name, asked[0][1].root], [native[1], 'C:\\Users\\me\\docs']);
    }
  }
});

// The front end's document reader gets the bytes; what keeps a document from it is an answer the
// model reads, not a failed command.
test('documents reach the reader whole, or as a limitation the model can read', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const pdf = Buffer.from('%PDF-1.4\n\u0000binary');
  const answers = {
    'report.pdf': { ok: true, result: { size: pdf.length, base64: pdf.toString('base64') } },
    'big.pdf': { ok: false, error: { code: 'native_output_limit' } },
    'huge.pdf': { ok: true, result: { size: DOCUMENT_BYTES + 1, base64: Buffer.alloc(DOCUMENT_BYTES + 1).toString('base64') } },
    'gone.pdf': { ok: false, error: { code: 'native_executor_error', noEffect: false } },
    'slow.pdf': { ok: false, error: { code: 'native_unavailable', noEffect: false } },
  };
  kernel.nativeHandler = (frame) => answers[frame.payload.path];
  const tools = [{ id: 'doc', name: 'document_read', description: '', parameters: {} },
    { id: 'find', name: 'document_search', description: '', parameters: {} }];
  const sources = { version: 1, workspace: null, entries: [
    { id: 'docs', path: '/home/me/docs', requestedPath: '/home/me/docs', kind: 'directory', status: 'available', dev: 1, ino: 2 },
    { id: 'one', path: '/home/me/report.pdf', requestedPath: '/home/me/report.pdf', kind: 'file', status: 'available', dev: 1, ino: 3 }] };
  const run = await kernel.call('Start', startCommand({ request: { tools, sources }, config: { allowedTools: ['doc', 'find'] } }));
  const model = await claimModel(kernel, run.id, 'e1');
  const calls = [
    ['doc', { sourceId: 'docs', path: 'report.pdf' }, (a) => {
      assert.deepEqual(a, { kind: 'document', name: 'report.pdf', path: 'report.pdf', sourceId: 'docs', base64: pdf.toString('base64'),
        sha256: crypto.createHash('sha256').update(pdf).digest('hex') });
    }],
    ['find', { sourceId: 'one', query: 'итог' }, (a) => assert.deepEqual([a.name, a.path, a.sourceId, a.base64], ['report.pdf', '', 'one', pdf.toString('base64')])],
    ['doc', { sourceId: 'docs', path: 'big.pdf' }, (a) => assert.deepEqual([a.isError, a.error, a.limitReasons], [true, { code: 'resource_limit' }, ['bytes']])],
    ['doc', { sourceId: 'docs', path: 'huge.pdf' }, (a) => assert.deepEqual([a.isError, a.error], [true, { code: 'resource_limit' }])],
    ['doc', { sourceId: 'docs', path: 'gone.pdf' }, (a) => assert.deepEqual([a.isError, a.error, a.path], [true, { code: 'unavailable' }, 'gone.pdf'])],
    ['doc', { sourceId: 'docs', path: 'slow.pdf' }, 'native_unavailable'],
  ];
  await kernel.call('Complete', { workId: model.id, executorId: 'e1', result: actionsOutcome(calls.map(([toolId, args]) => ({ toolId, arguments: args }))) });
  const { work } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  for (const [k, [, args, expected]] of calls.entries()) {
    await kernel.call('Claim', { workId: work[k].id, executorId: 'e1' });
    const fields = { workId: work[k].id, executorId: 'e1' };
    if (typeof expected === 'string') assert.equal(await kernel.code('ReadSource', fields), expected, JSON.stringify(args));
    else expected(await kernel.call('ReadSource', fields));
  }
});

test('finished runs give their stored parts up to compressed archives, pinned runs keep them', async (t) => {
  const folder = tempFolder();
  const kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const text = 'строка результата\n'.repeat(4000);
  const runs = [];
  for (const chatId of ['chat-a', 'chat-b', 'chat-live']) {
    const run = await kernel.call('Start', startCommand({ top: { chatId } }));
    const model = await claimModel(kernel, run.id, 'e1');
    await kernel.call('Complete', { workId: model.id, executorId: 'e1', result: actionsOutcome([{ toolId: 'read' }]) });
    const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
    await kernel.call('Claim', { workId: tool.id, executorId: 'e1' });
    await kernel.call('StoreToolResultPart', { workId: tool.id, executorId: 'e1', part: { kind: 'text', index: 0, text: `${chatId}\n${text}` } });
    runs.push(run);
    if (chatId === 'chat-live') continue;
    await kernel.call('Complete', { workId: tool.id, executorId: 'e1', result: { status: 'succeeded', data: 'x' } });
    await drive(kernel, run.id, () => answerOutcome('ok'), { executorId: 'e1' });
  }
  await kernel.call('PinResults', { runId: runs[1].id, pinned: true });
  const before = await kernel.call('ResultStorage');
  const archived = await kernel.call('ArchiveResults');
  assert.equal(archived.archivedRuns, 1);
  assert.equal(archived.archivedParts, 1);
  assert.ok(archived.savedBytes > 0);
  assert.equal(archived.storage.usedBytes, before.usedBytes - archived.savedBytes);
  const filesOf = (run) => fs.readdirSync(path.join(folder, 'results', Buffer.from(run.id).toString('hex')));
  assert.match(filesOf(runs[0])[0], /^[0-9a-f]{64}\.text\.gz$/);
  assert.match(filesOf(runs[1])[0], /^[0-9a-f]{64}\.text$/, 'pinned');
  assert.match(filesOf(runs[2])[0], /^[0-9a-f]{64}\.text$/, 'still running');
  assert.equal((await kernel.call('ArchiveResults')).archivedParts, 0, 'nothing twice');
});

test('a paused run with an unknown effect stays paused once reconciled, and Resume continues it', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', startCommand());
  const model = await claimModel(kernel, run.id, 'e1');
  await kernel.call('Complete', { workId: model.id, executorId: 'e1', result: actionsOutcome([{ toolId: 'read' }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  await kernel.call('Claim', { workId: tool.id, executorId: 'e1' });
  assert.equal((await kernel.call('Pause', { runId: run.id })).state, 'stopping');
  const lost = await kernel.call('Recover', { runId: run.id, executorId: 'e2' });
  assert.deepEqual([lost.state, lost.error.code], ['blocked', 'outcome_unknown']);
  const { run: after } = await kernel.call('ReconcileEffect', { runId: run.id, operationId: tool.operation.id, reconciliationId: 'rec-p' });
  assert.deepEqual([after.state, after.error.code, after.interruption.status], ['blocked', 'run_paused', 'paused']);
  const resumed = await kernel.call('Resume', { runId: run.id, interruptionId: after.interruption.id });
  assert.equal(resumed.state, 'queued');
  const done = await drive(kernel, run.id, () => answerOutcome('Готово'), { executorId: 'e2' });
  assert.equal(done.state, 'completed');
});
