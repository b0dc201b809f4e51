import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { PassThrough } from 'node:stream';
import { readJournal, writeFileDurably } from '../lib/journal.mjs';
import { RunStore } from '../lib/run_store.mjs';
import { PROTOCOL_VERSION, ServiceLoop } from '../lib/service_loop.mjs';
import { loadSettings } from '../lib/settings.mjs';
import { SCOPE, startCommand, tempFolder } from './support/kernel.mjs';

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

// The files fsynced through a descriptor of their own on the thread pool (FileHandle.sync) while
// the syncs are let through; `hold` instead keeps each sync of a run's written journal (not of a
// spare being made) waiting until `release(error)`.
function backgroundSyncs({ hold = false } = {}) {
  const synced = [];
  const waiting = [];
  let onWait = () => {};
  const open = fs.promises.open;
  fs.promises.open = async (file, ...rest) => {
    const handle = await open(file, ...rest);
    const sync = handle.sync.bind(handle);
    handle.sync = async () => {
      if (hold && rest[0] === 'r' && String(file).endsWith('.journal')) {
        const error = await new Promise((resolve) => {
          waiting.push(resolve);
          onWait();
        });
        if (error) throw error;
      }
      await sync();
      synced.push(String(file));
    };
    return handle;
  };
  return {
    synced,
    // resolves once a sync is held
    held: () => (waiting.length ? Promise.resolve() : new Promise((resolve) => { onWait = resolve; })),
    release: (error) => waiting.splice(0).forEach((resolve) => resolve(error)),
    restore: () => { fs.promises.open = open; },
  };
}

test('a new run goes into the empty journal made before it: its own file synced once, off the loop; a spare left unused or torn is gone at the next open', async () => {
  const folder = tempFolder();
  const runs = path.join(folder, 'runs');
  const store = new RunStore(runs);
  store.open();
  await store.prepareSpare();
  const runId = store.newRunId();
  const file = store.fileOf(runId);
  assert.equal(fs.readFileSync(file, 'utf8'), '', 'the spare is on disk, empty');

  const background = backgroundSyncs();
  let unready;
  try {
    const synced = fsyncedDuring(() => assert.equal(store.create(created(runId)).error, undefined));
    assert.deepEqual(synced, [], 'nothing is synced on the loop: neither a temporary file, nor the folder, nor the journal');
    // the next spare is made between commands; until it is there a run is created as before
    unready = created(store.newRunId());
    assert.notEqual(unready.runId, runId);
    assert.equal(store.spare, null);
    assert.ok(fsyncedDuring(() => store.create(unready)).includes(runs), 'without a spare the folder is synced');
    assert.deepEqual(readJournal(file).entries.map((e) => [e.t, e.runId]), [['created', runId]]);
    assert.deepEqual(await store.createdOnDisk(runId), {});
    assert.ok(background.synced.includes(file), 'the journal itself was synced before the run counts as on disk');
    assert.equal(store.createdOnDisk(runId), null, 'once on disk, nothing waits for it');
  } finally {
    background.restore();
  }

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

// The text of the request written once for the digest and the journal must give the texts each was
// written with on its own: the journal's entry the plain text of the created event, the digest that
// of the canonical command, whatever order the members came in.
test('a Start writes the same journal entry and command digest whether its request came in canonical order or not', async () => {
  const { start } = await import('../lib/commands/run_commands.mjs');
  const { digestOf } = await import('../lib/commands/common.mjs');
  const { loadSettings } = await import('../lib/settings.mjs');
  const { parseJson, stringifyJson } = await import('../lib/json.mjs');
  const tool = (parameters) => `{"description":"Читает файл","id":"read","name":"project_read_file","parameters":${parameters}}`;
  const request = (tools, extra = '') =>
    `{"assistantId":"a-1","binding":{"model":"m1","provider":"quorvanta","temperature":0.7},"messages":[{"content":"Привет 𝒳, цена $& и $' $$","role":"user"}],"storageKey":"s-1","text":"Сделай отчёт","tools":[${tools}]${extra}}`;
  const cases = [
    { name: 'canonical, as the core sends it', request: request(tool('{"properties":{"path":{"type":"string"}},"type":"object"}')) },
    { name: 'members out of order', request: `{"text":"вопрос","tools":[${tool('{"type":"object","properties":{}}')}],"messages":[],"binding":{"provider":"quorvanta","model":"m1"},"storageKey":"s-1","assistantId":"a-1"}` },
    { name: 'numbers a double cannot hold', request: request(tool('{"maximum":12345678901234567890,"minimum":-1e400,"type":"integer"}')) },
    { name: 'names past ASCII', request: request(tool('{"properties":{"é":{},"z":{},"𝒳":{},"ｚ":{}},"type":"object"}')) },
    { name: 'a member named __proto__', request: request(tool('{"__proto__":{"type":"string"},"type":"object"}')) },
  ];
  const folder = tempFolder();
  const store = new RunStore(path.join(folder, 'runs'));
  store.open();
  const ctx = { store, settings: loadSettings({}), now: () => 1_700_000_000_000, uuid: () => crypto.randomUUID() };
  for (const [i, c] of cases.entries()) {
    const p = parseJson(`{"chatId":"chat-${i}","command":"Start","commandId":"cmd-${i}","config":{"allowedTools":["read"],"maxSteps":20,"modelId":"m1","profile":{"id":"general"}},"executorId":"e","next":true,"request":${c.request},"scope":{"accountId":"acc-1","workspaceId":"desktop"}}`);
    await store.prepareSpare();
    const r = start(ctx, p);
    assert.equal(r.error, undefined, c.name);
    const [line] = fs.readFileSync(store.fileOf(r.value.run.id), 'utf8').split('\n');
    const written = parseJson(line);
    assert.equal(written.commandDigest, digestOf({ chatId: p.chatId, config: p.config, request: p.request }), c.name);
    assert.equal(line, stringifyJson({ ...written, request: p.request, config: p.config }), c.name);
  }
  store.close();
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

// A loop of the service over streams nobody reads, with the store given.
function loopOver(store) {
  const loop = new ServiceLoop({ input: new PassThrough(), output: new PassThrough(), store, settings: loadSettings({}), ownerCheck: () => ({}) });
  loop.dispatch({ command: 'Attach', version: PROTOCOL_VERSION });
  return loop;
}

const settled = async (promise) => {
  let done = false;
  promise.then(() => { done = true; }, () => { done = true; });
  await new Promise((resolve) => setImmediate(resolve));
  return done;
};

test('a Start answers while its run is still being made durable, and the model is asked for it only once it is on disk: its first attempt waits for that, and one whose sync fails is refused until a sync succeeds', async (t) => {
  const store = new RunStore(path.join(tempFolder(), 'runs'));
  store.open();
  await store.prepareSpare();
  const loop = loopOver(store);
  const background = backgroundSyncs({ hold: true });
  t.after(() => background.restore());
  const executorId = 'exec-1';
  const attempt = (work, n) => loop.dispatch({ command: 'BeginAttempt', scope: SCOPE, executorId, workId: work.id, attemptId: `attempt:${n}`, estimatedInputTokens: 1 });

  const started = loop.dispatch({ command: 'Start', scope: SCOPE, executorId, next: true, ...startCommand() });
  assert.equal(started.error, undefined, 'the Start answers at once');
  const { run, work: [work] } = started.value;
  const waiting = attempt(work, 1);
  await background.held();
  assert.equal(await settled(waiting), false, 'the attempt waits while the run is not on disk');
  background.release();
  assert.deepEqual(await waiting, { value: { accepted: true, attemptId: 'attempt:1' } });
  assert.equal(store.createdOnDisk(run.id), null);

  // the next run's sync fails, and so does the loop's own try: no attempt is admitted
  await store.prepareSpare();
  const other = loop.dispatch({ command: 'Start', scope: SCOPE, executorId, next: true, ...startCommand({ top: { chatId: 'chat-2' } }) });
  const refused = attempt(other.value.work[0], 2);
  await background.held();
  const fsync = fs.fsyncSync;
  fs.fsyncSync = () => { throw Object.assign(new Error('no space'), { code: 'ENOSPC' }); };
  try {
    background.release(Object.assign(new Error('no space'), { code: 'ENOSPC' }));
    assert.deepEqual(await refused, { error: 'disk_full' });
    assert.deepEqual(await attempt(other.value.work[0], 3), { error: 'disk_full' }, 'a run still not on disk admits no attempt');
  } finally {
    fs.fsyncSync = fsync;
  }
  assert.deepEqual(await attempt(other.value.work[0], 4), { value: { accepted: true, attemptId: 'attempt:4' } }, 'the loop\'s next sync puts it on disk');
  assert.equal(store.createdOnDisk(other.value.run.id), null);
  store.close();
});
