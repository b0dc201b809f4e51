import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { readJournal, writeFileDurably } from '../lib/journal.mjs';
import { RunStore } from '../lib/run_store.mjs';
import { tempFolder } from './support/kernel.mjs';

test('a durable write replaces a leftover temporary file and never writes through a link planted there', () => {
  const folder = tempFolder();
  const victim = path.join(folder, 'victim');
  fs.writeFileSync(victim, 'keep');
  const target = path.join(folder, 'state.journal');
  fs.symlinkSync(victim, `${target}.tmp`);
  writeFileDurably(target, 'new\n');
  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep');
  assert.equal(fs.readFileSync(target, 'utf8'), 'new\n');
  fs.writeFileSync(`${target}.tmp`, 'half');
  writeFileDurably(target, 'newer\n');
  assert.equal(fs.readFileSync(target, 'utf8'), 'newer\n');
  assert.equal(fs.existsSync(`${target}.tmp`), false);
});

// The files fsynced while `fn` runs, in order.
function fsyncedDuring(fn) {
  const synced = [];
  const fsync = fs.fsyncSync;
  fs.fsyncSync = (fd) => {
    synced.push(fs.readlinkSync(`/proc/self/fd/${fd}`));
    return fsync(fd);
  };
  try {
    fn();
  } finally {
    fs.fsyncSync = fsync;
  }
  return synced;
}

const created = (runId) => ({
  t: 'created', at: Date.now(), runId, commandId: crypto.randomUUID(), commandDigest: 'd', chatId: 'chat-1',
  scope: { accountId: 'acc-1', workspaceId: 'desktop' }, request: { text: 'вопрос', messages: [], tools: [] }, config: {}, workId: `work:${crypto.randomUUID()}`,
});

test('a new run goes into the empty journal made before it: one fsync of its own file, on disk before the store answers; a spare left unused or torn is gone at the next open', async () => {
  const folder = tempFolder();
  const runs = path.join(folder, 'runs');
  const store = new RunStore(runs);
  store.open();
  await store.prepareSpare();
  const runId = store.newRunId();
  const file = store.fileOf(runId);
  assert.equal(fs.readFileSync(file, 'utf8'), '', 'the spare is on disk, empty');

  const synced = fsyncedDuring(() => assert.equal(store.create(created(runId)).error, undefined));
  assert.deepEqual(synced, [file], 'neither a temporary file nor the folder is synced on the way');
  assert.deepEqual(readJournal(file).entries.map((e) => [e.t, e.runId]), [['created', runId]]);

  // the next spare is made between commands; until it is there a run is created as before
  const unready = created(store.newRunId());
  assert.notEqual(unready.runId, runId);
  assert.equal(store.spare, null);
  assert.ok(fsyncedDuring(() => store.create(unready)).includes(runs), 'without a spare the folder is synced');
  await store.prepareSpare();
  const spare = store.fileOf(store.newRunId());
  fs.writeFileSync(spare, '{"t":"created","runI');
  store.close();

  const again = new RunStore(runs);
  again.open();
  assert.deepEqual(new Set(again.all().map((r) => r.id)), new Set([runId, unready.runId]));
  assert.equal(fs.existsSync(spare), false, 'a torn first write held no run');
  await again.prepareSpare();
  const journals = fs.readdirSync(runs).filter((n) => n.endsWith('.journal'));
  assert.equal(journals.length, 3, 'the two runs and one new spare');
  again.close();
});

test('a finished run\'s journal is compacted after the answer that finished it, before the next command is read', async () => {
  const folder = tempFolder();
  const store = new RunStore(path.join(folder, 'runs'));
  store.open();
  const ev = created(store.newRunId());
  const run = store.create(ev).value;
  const file = store.fileOf(run.id);
  const lines = () => fs.readFileSync(file, 'utf8').trim().split('\n').length;
  store.commit(run, { t: 'stop_requested', at: Date.now(), target: 'cancelled' });
  assert.equal(run.state, 'cancelled');
  assert.equal(lines(), 2, 'the change that finished it is on disk, the journal not rewritten yet');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(lines(), 1, 'compacted to one checkpoint');
  assert.equal(readJournal(file).entries[0].t, 'checkpoint');
  store.close();
});
