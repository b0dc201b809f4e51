import test from 'node:test';
import assert from 'node:assert/strict';
import { startKernel, tempFolder, startCommand, actionsOutcome } from './support/kernel.mjs';

// The mail server's tools as a run must end up with them: each name, and whether it only reads.
const MAIL_TOOL_SET = [
  ['mail_accounts', true], ['mail_list', true], ['mail_read', true], ['mail_attachment_read', true],
  ['mail_attachment_attach', false], ['mail_prepare_send', false], ['mail_send', false], ['mail_send_status', true],
  ['mail_update', false],
];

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
  const names = MAIL_TOOL_SET.map(([name]) => name);
  const mailRoutes = refreshed.request.toolRoutes.filter((r) => r.serverId === 'velquin-mail');
  assert.deepEqual(mailRoutes.map((r) => r.name).sort(), [...names].sort());
  assert.deepEqual(refreshed.request.toolRoutes.slice(0, 3), run.request.toolRoutes, 'the tools the run had stay as they were');
  for (const [name, readOnly] of MAIL_TOOL_SET.filter(([n]) => n !== 'mail_list' && n !== 'mail_read')) {
    const added = refreshed.request.toolRoutes.find((r) => r.name === name);
    assert.deepEqual(added, { id: name, serverId: 'velquin-mail', name, permission: 'ask', pinned: false, annotations: { readOnlyHint: readOnly } }, name);
  }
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
