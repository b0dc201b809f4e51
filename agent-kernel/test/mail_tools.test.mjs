import test from 'node:test';
import assert from 'node:assert/strict';
import { startKernel, tempFolder, startCommand, actionsOutcome } from './support/kernel.mjs';
import { MAIL_TOOLS } from '../lib/mail_tools.mjs';

const route = (id, serverId, name) => ({ id, serverId, name, permission: 'allow', pinned: false, annotations: {} });
const tool = (id, name = id) => ({ id, name, description: '', parameters: {} });

function mailRun(allowedTools = ['read', 'mail_list', 'mail_read']) {
  return startCommand({
    request: {
      tools: [tool('read', 'project_read_file'), tool('mail_list'), tool('mail_read')],
      toolRoutes: [route('read', 'velquin-project', 'project_read_file'), route('mail_list', 'velquin-mail', 'mail_list'),
        route('mail_read', 'velquin-mail', 'mail_read')],
    },
    config: { allowedTools },
  });
}

test('a run that carries mail tools is brought up to the whole mail tool set, once', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', mailRun());
  const refreshed = await kernel.call('RefreshMailTools', { runId: run.id });
  assert.equal(refreshed.revision, run.revision + 1);
  const names = MAIL_TOOLS.map((m) => m.name);
  const mailRoutes = refreshed.request.toolRoutes.filter((r) => r.serverId === 'velquin-mail');
  assert.deepEqual(mailRoutes.map((r) => r.name).sort(), [...names].sort());
  assert.deepEqual(refreshed.request.toolRoutes.slice(0, 3), run.request.toolRoutes, 'the tools the run had stay as they were');
  const send = refreshed.request.toolRoutes.find((r) => r.name === 'mail_send');
  assert.deepEqual(send, { id: 'mail_send', serverId: 'velquin-mail', name: 'mail_send', permission: 'ask', pinned: false, annotations: { readOnlyHint: false } });
  assert.equal(refreshed.request.tools.length, refreshed.request.toolRoutes.length, 'every tool keeps exactly one route');
  assert.ok(names.every((n) => refreshed.config.allowedTools.includes(n)));
  const again = await kernel.call('RefreshMailTools', { runId: run.id });
  assert.equal(again.revision, refreshed.revision, 'nothing left to add changes nothing');

  // A tool added this way is a tool of the run: the model's call of it becomes work for the executor.
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e1' });
  await kernel.call('Complete', { workId: model.id, executorId: 'e1', result: actionsOutcome([{ toolId: 'mail_send', arguments: { mailboxId: 'm', deliveryId: 'd' } }]) });
  const { work: [call] } = await kernel.call('Work', { runId: run.id, executorId: 'e1' });
  assert.equal(call.operation.toolId, 'mail_send');

  // The refresh is journaled: a restarted service has the same tool set.
  await kernel.kill();
  const later = await startKernel(kernel.folder);
  t.after(() => later.kill());
  const reread = await later.call('Snapshot', { runId: run.id });
  assert.deepEqual(reread.request.toolRoutes, refreshed.request.toolRoutes);
});

test('a refresh never widens what the run may do', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const rows = [
    ['no mail tools at all', startCommand({ top: { chatId: 'c1' } }), 'mail_tools_absent'],
    ['mail partly allowed', { ...mailRun(['read', 'mail_list']), chatId: 'c2' }, 'not allowed'],
  ];
  for (const [label, command, expected] of rows) {
    const run = await kernel.call('Start', command);
    if (expected !== 'not allowed') {
      assert.equal(await kernel.code('RefreshMailTools', { runId: run.id }), expected, label);
      continue;
    }
    const refreshed = await kernel.call('RefreshMailTools', { runId: run.id });
    assert.ok(refreshed.request.tools.some((x) => x.id === 'mail_send'), label);
    assert.deepEqual(refreshed.config.allowedTools, ['read', 'mail_list'], label);
  }
  const done = await kernel.call('Start', { ...mailRun(), chatId: 'c3' });
  await kernel.call('Cancel', { runId: done.id });
  assert.equal(await kernel.code('RefreshMailTools', { runId: done.id }), 'terminal_run');
});
