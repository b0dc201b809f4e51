import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { ResultStore } from '../lib/result_store.mjs';
import { startKernel, tempFolder, startCommand, actionsOutcome, SCOPE } from './support/kernel.mjs';

async function claimedTool(kernel, chatId = 'chat-1') {
  const run = await kernel.call('Start', startCommand({ top: { chatId } }));
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e' });
  await kernel.call('Complete', { workId: model.id, executorId: 'e', result: actionsOutcome([{ toolId: 'read' }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: tool.id, executorId: 'e' });
  return { run, tool };
}

test('tool result parts are stored by content under a quota that can be raised', async (t) => {
  const folder = tempFolder();
  const env = { VELQUIN_KERNEL_RESULT_QUOTA_BYTES: '1000', VELQUIN_KERNEL_RUN_RESULT_QUOTA_BYTES: '100000' };
  let kernel = await startKernel(folder, { env });
  const { tool } = await claimedTool(kernel);
  const store = (part, executorId = 'e') => kernel.call('StoreToolResultPart', { workId: tool.id, executorId, part });
  const text = await store({ kind: 'text', index: 0, text: 'а'.repeat(300) });
  assert.equal(text.bytes, 600);
  assert.equal(text.sha256, crypto.createHash('sha256').update('а'.repeat(300)).digest('hex'));
  assert.deepEqual(await store({ kind: 'text', index: 0, text: 'а'.repeat(300) }), text);
  const media = await store({ kind: 'media', index: 7, data: Buffer.from('png bytes').toString('base64'), mimeType: 'image/png' });
  assert.deepEqual([media.kind, media.bytes, media.mimeType], ['media', 9, 'image/png']);
  const cases = [
    [{ kind: 'text', index: 1, text: 'x' }, 'invalid_result_part'],
    [{ kind: 'media', index: 8, data: 'AAAA', mimeType: 'image/png' }, 'invalid_result_part'],
    [{ kind: 'media', index: 0, data: 'not base64!', mimeType: 'image/png' }, 'invalid_result_part'],
    [{ kind: 'file', index: 0 }, 'invalid_result_part'],
    [{ kind: 'text', index: 0, text: 'b'.repeat(500) }, 'result_quota'],
  ];
  for (const [part, code] of cases) {
    await assert.rejects(store(part), (e) => e.code === code, JSON.stringify(part).slice(0, 80));
  }
  await assert.rejects(store({ kind: 'text', index: 0, text: 'x' }, 'other'), (e) => e.code === 'run_held');
  assert.deepEqual(await kernel.call('ResultStorage'), { version: 1, usedBytes: 609, quotaBytes: 1000, runQuotaBytes: 100000, runs: 1 });
  assert.equal((await kernel.call('IncreaseResultQuota')).quotaBytes, 2000);
  await store({ kind: 'text', index: 0, text: 'b'.repeat(500) });
  await kernel.shutdown();
  kernel = await startKernel(folder, { env });
  t.after(() => kernel.kill());
  assert.deepEqual(await kernel.call('ResultStorage'), { version: 1, usedBytes: 1109, quotaBytes: 2000, runQuotaBytes: 100000, runs: 1 });
});

test('job commands ask the core through native requests; a native failure fails only that command', async (t) => {
  // Long enough for a busy machine to answer the calls that are answered; the unanswered one waits it out.
  const kernel = await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_NATIVE_TIMEOUT_MS: '5000' } });
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', startCommand());
  const seen = [];
  kernel.nativeHandler = (frame) => {
    seen.push(frame);
    if (frame.method === 'Jobs') return { ok: true, result: { jobs: [{ id: 'job-1' }] } };
    if (frame.method === 'JobOutput') return { ok: false, error: { code: 'job_not_found', noEffect: true } };
    if (frame.method === 'CancelJob') return null;
    return { ok: false, error: { code: 'native_tool_unavailable', noEffect: true } };
  };
  const listed = await kernel.call('Jobs', { runId: run.id });
  assert.deepEqual(listed.jobs, { jobs: [{ id: 'job-1' }] });
  assert.equal(listed.run.id, run.id);
  assert.deepEqual(seen[0], { method: 'Jobs', nativeId: seen[0].nativeId, payload: { runId: run.id, scope: SCOPE } });
  const line = kernel.lines.find((l) => l.includes('"method":"Jobs"'));
  assert.ok(line.startsWith('{"method":"Jobs","nativeId":'), line);
  assert.equal(await kernel.code('JobOutput', { runId: run.id, jobId: 'job-1', offset: 0, limit: 10 }), 'job_not_found');
  assert.deepEqual(seen[1].payload, { jobId: 'job-1', args: { job_id: 'job-1', offset: 0, limit: 10 }, runId: run.id, scope: SCOPE });
  assert.equal(await kernel.code('CancelJob', { runId: run.id, jobId: 'job-1' }), 'native_timeout');
  assert.equal(await kernel.code('Jobs', { runId: 'run_missing' }), 'not_found');
  assert.equal(seen.length, 3, 'a missing run asks the core nothing');
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).state, 'queued', 'the run is untouched');
  const cancelJobs = kernel.nativeRequest('CancelRunJobs');
  await kernel.call('Cancel', { runId: run.id });
  assert.deepEqual((await cancelJobs).payload.runId, run.id);
  assert.equal(seen.at(-1).method, 'CancelRunJobs');
});

function jobRun(kernel, chatId) {
  return kernel.call('Start', startCommand({
    top: { chatId },
    request: {
      tools: [{ id: 'job', name: 'project_job_start', description: '', parameters: {} }],
      binding: { model: 'm1', provider: 'quorvanta', cwd: '/work/project' },
      toolRoutes: [{ id: 'job', serverId: 'velquin-project', name: 'project_job_start' }],
    },
    config: { allowedTools: ['job'] },
  }));
}

async function jobCall(kernel, chatId, args) {
  const run = await jobRun(kernel, chatId);
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e' });
  await kernel.call('Complete', { workId: model.id, executorId: 'e', result: actionsOutcome([{ toolId: 'job', arguments: args }]) });
  const { work: [tool] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  return { run, tool };
}

test('a job start waits for the executor\'s permit and is started by the service, never by the executor', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const starts = [];
  kernel.nativeHandler = (frame) => {
    if (frame.method !== 'JobStart') return { ok: false, error: { code: 'native_tool_unavailable', noEffect: true } };
    starts.push(frame.payload);
    if (frame.payload.args.command === 'busy') return { ok: false, error: { code: 'job_port_busy', noEffect: true } };
    if (frame.payload.args.command === 'lost') return { ok: false, error: { code: 'job_storage_unavailable', noEffect: false } };
    return { ok: true, result: { jobId: frame.payload.jobId, state: 'running' } };
  };
  const args = { command: 'npm test', timeout_seconds: 60 };
  const { run, tool } = await jobCall(kernel, 'chat-job', args);
  assert.equal(tool.needsApproval, true, 'a job start is an approval item even where nobody is asked');
  assert.deepEqual(await kernel.call('Claim', { workId: tool.id, executorId: 'e' }), { claimed: false });
  assert.deepEqual(await kernel.call('PermitWork', { workId: tool.id, executorId: 'e', allowed: true, permit: 'job-permit-' + 'a'.repeat(64) }), { allowed: true });
  assert.equal(starts.length, 1);
  const jobId = starts[0].jobId;
  assert.match(jobId, /^job-[0-9a-f]{40}$/);
  assert.deepEqual(starts[0], {
    scope: SCOPE, runId: run.id, jobId, operationId: starts[0].operationId, root: '/work/project',
    route: { name: 'project_job_start' }, args, permit: 'job-permit-' + 'a'.repeat(64),
  });
  const after = await kernel.call('Snapshot', { runId: run.id });
  const receipt = after.evidence.at(-1).receipt;
  assert.equal(receipt.status, 'succeeded');
  assert.deepEqual(JSON.parse(receipt.data), { job: { jobId, state: 'running' } });
  const { work } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  assert.ok(work.every((w) => w.kind === 'model'), 'nothing is left for the executor to run');
  assert.deepEqual(await kernel.call('Complete', { workId: tool.id, executorId: 'e', result: { status: 'failed', data: 'x' } }), { withdrawn: true });

  const cases = [
    ['busy', { allowed: true, permit: 'p' }, 'failed', 'job_port_busy', 'Порт уже занят. Укажите свободный порт; команда не запущена.'],
    ['lost', { allowed: true, permit: 'p' }, 'outcome_unknown', 'job_storage_unavailable', 'Процесс не запущен: job_storage_unavailable.'],
    ['no permit', { allowed: true }, 'failed', 'job_permission_required', 'Системная команда не получила разрешение.'],
    ['refused', { allowed: false }, 'failed', 'permission_denied', 'Пользователь не разрешил системную команду. Она не запущена.'],
  ];
  for (const [command, answer, status, code, message] of cases) {
    const before = starts.length;
    const { run: other, tool: item } = await jobCall(kernel, 'chat-' + command.replace(' ', '-'), { command });
    await kernel.call('PermitWork', { workId: item.id, executorId: 'e', ...answer });
    const last = (await kernel.call('Snapshot', { runId: other.id })).evidence.at(-1).receipt;
    assert.deepEqual([last.status, last.error?.code, last.error?.message], [status, code, message], command);
    assert.equal(starts.length - before, answer.permit ? 1 : 0, command + ': the core is asked only with a permit');
  }
});

test('auxiliary admissions count against the run budget once per reservation; history reconciliations are kept', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const budget = { version: 1, modelRequests: 10, activeMs: null, httpAttempts: 5 };
  const run = await kernel.call('Start', startCommand({ config: { executionBudget: budget } }));
  const aux = (reservationId, httpAllowance, runId = run.id) => kernel.call('BeginAuxiliary', { reservationId, category: 'catalog', httpAllowance, runId });
  assert.deepEqual(await aux('aux:1', 4), { accepted: true });
  assert.deepEqual(await aux('aux:1', 4), { accepted: true });
  assert.deepEqual(await aux('aux:2', 2), { accepted: false, reason: 'budget_exhausted' });
  assert.deepEqual(await aux('aux:3', 1), { accepted: true });
  assert.deepEqual(await kernel.call('BeginAuxiliary', { reservationId: 'aux:4', category: 'probe', httpAllowance: 9 }), { accepted: true });
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).execution.httpAttempts, 5);

  const batch = { version: 1, profile: '', records: [], source: 'manual', readOperations: 2, status: 'complete' };
  const stored = await kernel.call('ReconcileHistory', { runId: run.id, reconciliationId: 'rec-1', batch });
  assert.equal(stored.reconciliationId, 'rec-1');
  assert.deepEqual(await kernel.call('ReconcileHistory', { runId: run.id, reconciliationId: 'rec-1', batch }), stored);
  assert.equal(await kernel.code('ReconcileHistory', { runId: run.id, reconciliationId: 'rec-1', batch: { ...batch, status: 'failed' } }), 'operation_conflict');
  const summary = await kernel.call('Reconciliations', { runId: run.id });
  assert.deepEqual(summary, { last: stored, readOperations: 2 });
});

test('ReadFile reads the claimed call file through the core, rooted at the run folder', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const seen = [];
  kernel.nativeHandler = (frame) => {
    seen.push(frame);
    return frame.payload.path === 'missing.txt'
      ? { ok: false, error: { code: 'native_executor_error', noEffect: false } }
      : { ok: true, result: { text: 'строка', sha256: 'x' } };
  };
  const run = await kernel.call('Start', startCommand({ request: { binding: { model: 'm1', provider: 'quorvanta', cwd: '/home/u/project' } } }));
  const e = 'e';
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e });
  await kernel.call('Claim', { workId: model.id, executorId: e });
  const calls = [
    { toolId: 'read', arguments: { path: 'src/a.ts', start_line: 10, line_count: 'five' } },
    { toolId: 'read', arguments: { path: 'missing.txt' } },
    { toolId: 'read', arguments: { path: 7 } },
  ];
  await kernel.call('Complete', { workId: model.id, executorId: e, result: actionsOutcome(calls) });
  const { work } = await kernel.call('Work', { runId: run.id, executorId: e });
  for (const item of work) await kernel.call('Claim', { workId: item.id, executorId: e });
  const read = (item) => kernel.call('ReadFile', { workId: item.id, executorId: e });
  assert.deepEqual(await read(work[0]), { text: 'строка', sha256: 'x' });
  assert.deepEqual(seen[0].payload, { runId: run.id, path: 'src/a.ts', root: '/home/u/project', start_line: 10 });
  await assert.rejects(read(work[1]), (err) => err.code === 'native_executor_error');
  await assert.rejects(read(work[2]), (err) => err.code === 'snapshot_path_invalid');
  await assert.rejects(kernel.call('ReadFile', { workId: work[0].id, executorId: 'other' }), (err) => err.code === 'run_held');
  assert.equal(seen.length, 2);
});

test('a stored text part is read back page by page, in its own run and scope only', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  const { run, tool } = await claimedTool(kernel);
  const text = `ab${'😀'.repeat(10000)}конец`;
  const { id } = await kernel.call('StoreToolResultPart', { workId: tool.id, executorId: 'e', part: { kind: 'text', index: 0, text } });
  const read = (fields) => kernel.call('ReadToolResultPart', { runId: run.id, reference: id, ...fields });
  assert.deepEqual(await read({ offset: 3, limit: 3 }), { offset: 2, totalCharacters: text.length, text: '😀', nextOffset: 4, complete: false });
  assert.equal((await read({})).text.length, 16384);
  let whole = '';
  for (let offset = 0; offset !== null;) {
    const page = await read({ offset, limit: 16383 });
    assert.ok(!/[\ud800-\udbff]$/.test(page.text), 'no page ends inside a pair');
    whole += page.text;
    offset = page.nextOffset;
  }
  assert.equal(whole, text);
  assert.deepEqual(await read({ offset: text.length }), { offset: text.length, totalCharacters: text.length, text: '', nextOffset: null, complete: true });
  const bad = [{ offset: -1 }, { offset: text.length + 1 }, { limit: 0 }, { limit: 16385 }, { limit: 1.5 }, { offset: '0' },
    { reference: `result:${'A'.repeat(64)}` }, { reference: '../../quota.json' }, { reference: `result:${'a'.repeat(63)}/` }, { reference: 7 }];
  for (const fields of bad) assert.equal(await kernel.code('ReadToolResultPart', { runId: run.id, reference: id, ...fields }), 'invalid_command', JSON.stringify(fields));
  const other = await claimedTool(kernel, 'chat-2');
  const { id: otherId } = await kernel.call('StoreToolResultPart', { workId: other.tool.id, executorId: 'e', part: { kind: 'text', index: 0, text: 'чужое' } });
  assert.equal(await kernel.code('ReadToolResultPart', { runId: run.id, reference: otherId }), 'result_not_found', "another run's part");
  assert.equal(await kernel.code('ReadToolResultPart', { runId: run.id, reference: id }, { accountId: 'acc-2', workspaceId: 'desktop' }), 'not_found');
  await kernel.shutdown();
  kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  assert.equal((await read({ offset: 20000 })).text, '😀конец', 'read back after a restart');
});

test('the result store reads archived text parts and refuses tampered or linked files', () => {
  const folder = tempFolder();
  const store = new ResultStore(folder, { quotaBytes: 1 << 20, runQuotaBytes: 1 << 20 });
  store.open();
  const text = 'строка результата\n'.repeat(2000);
  const { value: ref } = store.store('run-1', 'text', Buffer.from(text));
  assert.equal(store.archive(() => true).value.archivedParts, 1);
  assert.deepEqual(store.readText('run-1', ref.sha256), { value: text });
  assert.deepEqual(store.readText('run-2', ref.sha256), { error: 'result_not_found' });
  const runFolder = path.join(folder, Buffer.from('run-1').toString('hex'));
  const { value: tampered } = store.store('run-1', 'text', Buffer.from('верно'));
  fs.writeFileSync(path.join(runFolder, `${tampered.sha256}.text`), 'подмена');
  assert.deepEqual(store.readText('run-1', tampered.sha256), { error: 'result_corrupt' });
  const linked = crypto.createHash('sha256').update('link').digest('hex');
  fs.symlinkSync(path.join(folder, 'quota.json'), path.join(runFolder, `${linked}.text`));
  assert.deepEqual(store.readText('run-1', linked), { error: 'storage_unavailable' });
});
