import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome } from './support/kernel.mjs';

const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');
const E = 'exec-files';

// Plays the core's file reader, in the shape of its whole-file answer.
function reader(frame) {
  if (frame.method !== 'ProjectRead') return { ok: false, error: { code: 'native_tool_unavailable', noEffect: true } };
  const bytes = fs.readFileSync(path.join(frame.payload.root, frame.payload.path));
  const content = bytes.toString('utf8');
  return { ok: true, result: { binary: false, size: bytes.length, content, truncated: false, modified: null, total_lines: content.split('\n').length } };
}

test('verified writes and edits stay in the project, keep their originals, and are undone after the run', async (t) => {
  const folder = tempFolder();
  const project = fs.realpathSync(tempFolder());
  const outside = tempFolder();
  fs.writeFileSync(path.join(project, 'a.txt'), 'alpha\n');
  fs.writeFileSync(path.join(project, 'b.txt'), 'x и x');
  fs.writeFileSync(path.join(project, 'c.txt'), 'c\n');
  fs.writeFileSync(path.join(project, 'big.txt'), 'я'.repeat(500));
  fs.symlinkSync(outside, path.join(project, 'link-out'));
  fs.symlinkSync(path.join(outside, 'nowhere'), path.join(project, 'dangling'));
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  kernel.nativeHandler = reader;
  const tools = [{ id: 'w', name: 'project_write_file', description: '', parameters: {} },
    { id: 'ed', name: 'project_edit_file', description: '', parameters: {} },
    { id: 'r', name: 'project_read_file', description: '', parameters: {} }];
  const run = await kernel.call('Start', startCommand({ request: { tools, binding: { model: 'm1', provider: 'quorvanta', cwd: project } }, config: { allowedTools: ['w', 'ed', 'r'] } }));
  const calls = [
    ['w', { path: 'a.txt', content: 'new' }, 'snapshot_read_required'],
    ['r', { path: 'a.txt' }, 'read'],
    ['w', { path: 'a.txt', content: 'beta' }, 'ok'],
    ['w', { path: 'a.txt', content: 'gamma', expected_sha256: sha('alpha\n') }, 'snapshot_version_changed'],
    ['w', { path: './new.txt', content: 'n', expected_sha256: 'absent' }, 'ok'],
    ['w', { path: 'new.txt', content: 'n2', expected_sha256: 'absent' }, 'snapshot_file_exists'],
    ['w', { path: 'x.txt', content: 'n', expected_sha256: 'ABC' }, 'snapshot_expected_hash_invalid'],
    ['ed', { path: 'a.txt', old_text: 'zzz', new_text: 'y' }, 'snapshot_edit_not_found'],
    ['ed', { path: 'b.txt', old_text: 'x', new_text: 'y' }, 'snapshot_edit_ambiguous'],
    ['ed', { path: 'b.txt', old_text: 'x', new_text: 'y', replace_all: true }, 'ok'],
    ['w', { path: 'dir/deep/x.txt', content: 'глубоко' }, 'ok'],
    ['w', { path: '../escape.txt', content: 'x' }, 'snapshot_path_invalid'],
    ['w', { path: '/etc/passwd', content: 'x' }, 'snapshot_path_invalid'],
    ['w', { path: 'link-out/x.txt', content: 'x' }, 'snapshot_symlink'],
    ['w', { path: 'dangling/x.txt', content: 'x' }, 'snapshot_symlink'],
    ['w', { path: 'dangling', content: 'x' }, 'snapshot_symlink'],
    ['r', { path: 'big.txt' }, 'read'],
    ['w', { path: 'big.txt', content: 'short' }, 'snapshot_smaller_write'],
    ['w', { path: 'a.txt', content: 'x', mode: 'prepend' }, 'snapshot_bad_mode'],
    ['r', { path: 'c.txt', start_line: 1, line_count: 1 }, 'read'],
    ['w', { path: 'c.txt', content: 'z' }, 'snapshot_read_required'],
    ['w', { path: 'a.txt', content: 'x'.repeat(32001), mode: 'append' }, 'snapshot_content_too_large'],
    ['w', { path: 'dir', content: 'x' }, 'snapshot_file_type'],
  ];
  fs.mkdirSync(path.join(project, 'dir'));
  let { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: E });
  await kernel.call('Claim', { workId: model.id, executorId: E });
  await kernel.call('Complete', { workId: model.id, executorId: E, result: actionsOutcome(calls.map(([toolId, args]) => ({ toolId, arguments: args }))) });
  const { work } = await kernel.call('Work', { runId: run.id, executorId: E });
  for (const [k, [toolId, args, expected]] of calls.entries()) {
    const item = work[k];
    await kernel.call('Claim', { workId: item.id, executorId: E });
    const command = toolId === 'r' ? 'ReadFile' : 'WriteFile';
    const got = await kernel.code(command, { workId: item.id, executorId: E });
    assert.equal(got, expected === 'read' ? 'ok' : expected, `${k}: ${JSON.stringify(args)}`);
    await kernel.call('Complete', { workId: item.id, executorId: E, result: { status: got === 'ok' ? 'succeeded' : 'failed', data: got } });
  }
  assert.equal(fs.readFileSync(path.join(project, 'a.txt'), 'utf8'), 'beta');
  assert.equal(fs.readFileSync(path.join(project, 'b.txt'), 'utf8'), 'y и y');
  assert.equal(fs.readFileSync(path.join(project, 'dir/deep/x.txt'), 'utf8'), 'глубоко');
  assert.equal(fs.existsSync(path.join(outside, 'x.txt')), false);
  assert.equal(fs.existsSync(path.join(outside, 'nowhere')), false);
  assert.equal(fs.readdirSync(project).filter((n) => n.endsWith('.tmp')).length, 0);

  let snap = await kernel.call('Snapshot', { runId: run.id });
  const checkpoint = snap.fileCheckpoint;
  assert.deepEqual([checkpoint.status, checkpoint.fileCount], ['available', 4]);
  const U = { runId: run.id, chatId: 'chat-1', checkpointId: checkpoint.id };
  assert.equal(await kernel.code('UndoFiles', U), 'snapshot_run_active', 'not while the run goes on');

  await kernel.kill();
  kernel = await startKernel(folder);
  ({ work: [model] } = await kernel.call('Work', { runId: run.id, executorId: E }));
  await kernel.call('Claim', { workId: model.id, executorId: E });
  await kernel.call('Complete', { workId: model.id, executorId: E, result: answerOutcome('Готово') });
  fs.writeFileSync(path.join(project, 'new.txt'), 'изменено человеком');
  assert.equal(await kernel.code('UndoFiles', { ...U, checkpointId: 'checkpoint:other' }), 'snapshot_not_found');
  assert.equal(await kernel.code('UndoFiles', { ...U, chatId: 'chat-2' }), 'snapshot_scope_mismatch');
  snap = (await kernel.call('UndoFiles', U)).run;
  assert.deepEqual([snap.fileCheckpoint.status, snap.fileCheckpoint.restoredCount], ['undoing', 3]);
  assert.equal(fs.readFileSync(path.join(project, 'a.txt'), 'utf8'), 'alpha\n');
  assert.equal(fs.readFileSync(path.join(project, 'b.txt'), 'utf8'), 'x и x');
  assert.equal(fs.existsSync(path.join(project, 'dir/deep/x.txt')), false);
  assert.equal(fs.readFileSync(path.join(project, 'new.txt'), 'utf8'), 'изменено человеком', 'a later change by someone else stays');
  fs.writeFileSync(path.join(project, 'new.txt'), 'n');
  snap = (await kernel.call('UndoFiles', U)).run;
  assert.deepEqual([snap.fileCheckpoint.status, snap.fileCheckpoint.restoredCount], ['undone', 4]);
  assert.equal(fs.existsSync(path.join(project, 'new.txt')), false);
  assert.equal((await kernel.call('UndoFiles', U)).run.revision, snap.revision, 'a repeat changes nothing');
});

test('a write cut short between its journaled intent and its record is still undone', async (t) => {
  const folder = tempFolder();
  const project = fs.realpathSync(tempFolder());
  fs.writeFileSync(path.join(project, 'a.txt'), 'исходный текст');
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const tools = [{ id: 'ed', name: 'project_edit_file', description: '', parameters: {} }];
  const run = await kernel.call('Start', startCommand({ request: { tools, binding: { model: 'm1', provider: 'quorvanta', cwd: project } }, config: { allowedTools: ['ed'] } }));
  let { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: E });
  await kernel.call('Claim', { workId: item.id, executorId: E });
  await kernel.call('Complete', { workId: item.id, executorId: E, result: actionsOutcome([{ toolId: 'ed', arguments: { path: 'a.txt', old_text: 'исходный', new_text: 'новый' } }]) });
  ({ work: [item] } = await kernel.call('Work', { runId: run.id, executorId: E }));
  await kernel.call('Claim', { workId: item.id, executorId: E });
  await kernel.call('WriteFile', { workId: item.id, executorId: E });
  await kernel.kill();
  // The crash came after the file changed, before its record was written.
  const journal = path.join(folder, 'runs', `${Buffer.from(run.id).toString('hex')}.journal`);
  const lines = fs.readFileSync(journal, 'utf8').trimEnd().split('\n');
  assert.equal(JSON.parse(lines.at(-1)).t, 'file_written');
  fs.writeFileSync(journal, `${lines.slice(0, -1).join('\n')}\n`);
  assert.equal(fs.readFileSync(path.join(project, 'a.txt'), 'utf8'), 'новый текст');

  kernel = await startKernel(folder);
  const lost = await kernel.call('Recover', { runId: run.id, executorId: 'e2' });
  assert.equal(lost.error.code, 'outcome_unknown', 'the edit is not vouched for');
  await kernel.call('Cancel', { runId: run.id });
  const { run: undone } = await kernel.call('UndoFiles', { runId: run.id, chatId: 'chat-1', checkpointId: lost.fileCheckpoint.id });
  assert.equal(undone.fileCheckpoint.status, 'undone');
  assert.equal(fs.readFileSync(path.join(project, 'a.txt'), 'utf8'), 'исходный текст');
});
