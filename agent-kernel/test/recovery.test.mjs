import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Kernel, startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome } from './support/kernel.mjs';

const TERMINAL = new Set(['completed', 'failed', 'cancelled', 'budget_exhausted', 'blocked']);

// The runs' journals: the empty one made ahead for the next run holds none yet.
function journalsOf(folder) {
  const runs = path.join(folder, 'runs');
  return fs.readdirSync(runs).filter((n) => n.endsWith('.journal')).map((n) => path.join(runs, n)).filter((f) => fs.statSync(f).size > 0);
}

function prng(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 0x100000000;
  };
}

// An executor that outlives the service: it remembers which tool calls it has carried out, so a
// reply lost in a crash is answered by sending the same receipt again, never by running the tool twice.
class DurableExecutor {
  constructor(steps) {
    this.id = crypto.randomUUID();
    this.steps = steps;
    this.executions = [];
    this.receipts = new Map();
  }

  outcome(run) {
    return run.turnIndex < this.steps ? actionsOutcome([{ toolId: 'read', arguments: { n: run.turnIndex } }]) : answerOutcome('Готово');
  }

  async pass(kernel, runId) {
    const run = await kernel.call('Snapshot', { runId });
    if (TERMINAL.has(run.state)) return run;
    const { work } = await kernel.call('Work', { runId, executorId: this.id });
    for (const item of work) {
      const { claimed } = await kernel.call('Claim', { workId: item.id, executorId: this.id });
      if (!claimed) continue;
      if (item.kind === 'model') {
        await kernel.call('Complete', { workId: item.id, executorId: this.id, result: this.outcome(item.run) });
        continue;
      }
      const op = item.operation.id;
      if (!this.receipts.has(op)) {
        this.executions.push(op);
        this.receipts.set(op, { status: 'succeeded', data: `read ${item.operation.arguments.n}` });
      }
      await kernel.call('Complete', { workId: item.id, executorId: this.id, result: this.receipts.get(op) });
    }
    return null;
  }
}

// Starts a run and drives it with `executor` while the service is killed with SIGKILL at random
// points (at most `maxKills` times) and started again; the service and the run as they end.
async function driveThroughKills(t, name, executor, config, maxKills) {
  const seed = Number(process.env.VELQUIN_KERNEL_TEST_SEED ?? crypto.randomInt(1, 2 ** 31));
  t.diagnostic(`seed ${seed}`);
  console.log(`kill -9 ${name} seed: ${seed}`);
  const random = prng(seed);
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  const { id: runId } = await kernel.call('Start', startCommand({ config }));
  let kills = 0;
  let end = null;
  while (!end) {
    const victim = kernel;
    let killed = false;
    const timer = kills < maxKills ? setTimeout(() => { kills += 1; killed = true; victim.kill(); }, Math.floor(random() * 40)) : null;
    try {
      while (!end) end = await executor.pass(victim, runId);
    } catch (error) {
      if (!error.disconnected) throw error;
      executor.lost?.();
    }
    clearTimeout(timer);
    // a kill that came after the run's last answer still leaves the checks a dead kernel
    if (!end || killed) {
      await victim.exited;
      kernel = await startKernel(folder, { nonce: crypto.randomUUID() });
    }
  }
  t.after(() => kernel.kill());
  return { kernel, end, runId, folder, seed };
}

test('killed with SIGKILL at random points and restarted, a run ends with nothing lost or doubled', async (t) => {
  const steps = 12;
  const executor = new DurableExecutor(steps);
  const { kernel, end, runId, folder, seed } = await driveThroughKills(t, 'recovery', executor, { maxSteps: 100 }, 15);
  assert.equal(end.state, 'completed', `seed ${seed}`);
  const page = async (kind) => (await kernel.call('History', { runId, kind, offset: 0, limit: 128 })).items;
  const turns = await page('turns');
  const evidence = await page('evidence');
  assert.deepEqual(turns.map((turn) => turn.index), [...Array(steps + 1).keys()], `seed ${seed}`);
  const ops = evidence.map((e) => e.operationId);
  assert.equal(new Set(ops).size, ops.length, `no operation recorded twice (seed ${seed})`);
  assert.deepEqual(ops, [...Array(steps).keys()].map((n) => `${runId}:${n + 1}:0`), `seed ${seed}`);
  assert.equal(new Set(executor.executions).size, executor.executions.length, `no tool run twice (seed ${seed})`);
  assert.equal(executor.executions.length, steps);
  assert.equal(journalsOf(folder).length, 1);
  assert.equal(fs.readFileSync(journalsOf(folder)[0], 'utf8').trim().split('\n').length, 1, 'a finished run is compacted');
});

// The executor of the chat's road: a completion asks for what comes next (`next`), and the model
// step it opens comes back claimed in the same journal write. Only after a lost reply does it look
// with Work again. With `threeTrips`, a step takes three requests: BeginAttempt with the step's
// opening report, the model's Complete with the attempt's closing report and its tool calls claimed
// in the same write, and the tool's Complete; otherwise each tool call has its own Claim.
class NextStepExecutor extends DurableExecutor {
  constructor(steps, { threeTrips = false } = {}) {
    super(steps);
    this.threeTrips = threeTrips;
    // a begun attempt is asked again under its own id, as the client does after a lost reply
    this.attempts = new Map();
  }

  // a reply lost with the service: what it offered is looked up again
  lost() {
    this.offered = null;
  }

  async modelResult(kernel, item) {
    const result = this.outcome(item.run);
    if (!this.threeTrips) return { result };
    const attemptId = this.attempts.get(item.id) ?? `attempt:${crypto.randomUUID()}`;
    this.attempts.set(item.id, attemptId);
    const opening = { version: 1, phase: 'work', status: 'started', durationMs: 0, channels: { text: 0 }, inputTokens: 5, outputTokens: 0 };
    const begun = await kernel.call('BeginAttempt', { workId: item.id, executorId: this.id, attemptId, estimatedInputTokens: 5, report: opening });
    assert.equal(begun.accepted, true);
    const report = { version: 2, status: 'succeeded', durationMs: 1, errorClass: null, errorCode: null, providerRequestId: `req-${item.id}`, providerGenerationId: null, usage: null };
    return { result, attempt: { attemptId, report } };
  }

  async pass(kernel, runId) {
    let work = this.offered;
    this.offered = null;
    if (!work) {
      const run = await kernel.call('Snapshot', { runId });
      if (TERMINAL.has(run.state)) return run;
      ({ work } = await kernel.call('Work', { runId, executorId: this.id }));
    }
    for (const item of work) {
      if (!item.claimed && !(await kernel.call('Claim', { workId: item.id, executorId: this.id })).claimed) continue;
      let fields;
      if (item.kind === 'model') {
        fields = await this.modelResult(kernel, item);
      } else {
        const op = item.operation.id;
        if (!this.receipts.has(op)) {
          this.executions.push(op);
          this.receipts.set(op, { status: 'succeeded', data: `read ${item.operation.arguments.n}` });
        }
        fields = { result: this.receipts.get(op) };
      }
      const next = this.threeTrips ? { claimTools: true } : true;
      const reply = await kernel.call('Complete', { workId: item.id, executorId: this.id, ...fields, next });
      this.offered = reply.work;
      for (const w of reply.work) if (w.claimed) this.claimedAhead[w.kind] += 1;
      if (this.offered.length === 0) this.offered = null;
      return null;
    }
    return null;
  }

  claimedAhead = { model: 0, tool: 0 };
}

for (const threeTrips of [false, true]) {
  const road = threeTrips ? 'with the attempt reports and the tool calls carried by the completions' : 'with each completion claiming the next model step in the same write';
  test(`${road}, SIGKILL at random points loses and doubles nothing`, async (t) => {
    const steps = 12;
    const executor = new NextStepExecutor(steps, { threeTrips });
    const { kernel, end, runId, seed } = await driveThroughKills(t, threeTrips ? 'three-trip recovery' : 'next-step recovery', executor, { maxSteps: 100 }, 15);
    assert.equal(end.state, 'completed', `seed ${seed}`);
    const turns = (await kernel.call('History', { runId, kind: 'turns', offset: 0, limit: 128 })).items;
    assert.deepEqual(turns.map((turn) => turn.index), [...Array(steps + 1).keys()], `seed ${seed}`);
    const ops = (await kernel.call('History', { runId, kind: 'evidence', offset: 0, limit: 128 })).items.map((e) => e.operationId);
    assert.deepEqual(ops, [...Array(steps).keys()].map((n) => `${runId}:${n + 1}:0`), `seed ${seed}`);
    assert.equal(new Set(executor.executions).size, executor.executions.length, `no tool run twice (seed ${seed})`);
    assert.equal(executor.executions.length, steps);
    assert.ok(executor.claimedAhead.model > 0, 'model steps came back claimed');
    if (!threeTrips) return;
    assert.ok(executor.claimedAhead.tool > 0, 'tool calls came back claimed');
    // every step's attempt is closed by the report its completion carried, once
    const { items } = await kernel.call('Attempts', { runId, offset: 0, limit: 128 });
    assert.deepEqual(items.map((a) => a.status), Array(steps + 1).fill('succeeded'), `seed ${seed}`);
    assert.equal(new Set(items.map((a) => a.workId)).size, steps + 1, `one attempt a step (seed ${seed})`);
    assert.ok(items.every((a) => a.providerRequestId === `req-${a.workId}`), `seed ${seed}`);
  });
}

test('a Start asked with next hands over its first step claimed, in the run\'s first write: acknowledged, the claim survives a SIGKILL; a repeat hands it over as Work would', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  const command = startCommand({ top: { executorId: 'e', next: { heldTools: 2, claimTools: true } } });
  const { run, work: [step, ...more] } = await kernel.call('Start', command);
  assert.deepEqual([run.state, run.request, run.requestHeld, more.length], ['running', null, true, 0]);
  assert.deepEqual([step.kind, step.claimed, step.run.id, step.run.requestHeld], ['model', true, run.id, true]);
  assert.deepEqual(await kernel.call('Work', { runId: run.id, executorId: 'other' }), { work: [] }, 'another executor is offered nothing');
  await kernel.kill();

  const [file] = journalsOf(folder);
  assert.deepEqual(fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l).t), ['created', 'claimed']);
  kernel = await startKernel(folder, { nonce: crypto.randomUUID() });
  t.after(() => kernel.kill());
  assert.deepEqual((await kernel.call('Work', { runId: run.id, executorId: 'other' })).work, [], 'the claim held over the restart');
  // the same Start again: the run it made, its step offered to the executor that holds it, whole without `next` held
  const again = await kernel.call('Start', { ...command, next: true });
  assert.deepEqual([again.run.id, again.run.request.tools.length, again.work.map((w) => [w.id, w.claimed])], [run.id, 2, [[step.id, undefined]]]);
  assert.deepEqual(await kernel.call('Claim', { workId: step.id, executorId: 'e' }), { claimed: true });
  assert.equal(await kernel.code('Start', startCommand({ top: { commandId: command.commandId, executorId: 'e', next: true }, request: { text: 'Другое' } })), 'command_conflict');
});

test('a Start without next answers the run alone, its step open for its executor to claim', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', startCommand({ top: { executorId: 'e' } }));
  assert.deepEqual([run.state, run.request.tools.length, run.work], ['queued', 2, undefined]);
  const { work: [step] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  assert.deepEqual([step.kind, step.claimed], ['model', undefined]);
  assert.equal(await kernel.code('Start', startCommand({ top: { next: true } })), 'invalid_command', 'next needs the executor it claims for');
});

test('a completion and the claim it carries are one write: acknowledged, both survive a SIGKILL; cut after the first, the step is open again; a held request is left out', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  const { id: runId } = await kernel.call('Start', startCommand());
  const { work: [model] } = await kernel.call('Work', { runId, executorId: 'e' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e' });
  // the step's closing progress report rides with its completion
  const closing = { version: 1, phase: 'work', status: 'completed', durationMs: 7, channels: { text: 0 }, inputTokens: 20, outputTokens: 0 };
  const afterModel = await kernel.call('Complete', { workId: model.id, executorId: 'e', result: actionsOutcome([{ toolId: 'read', arguments: { n: 1 } }]), next: true, report: closing });
  assert.deepEqual((await kernel.call('Snapshot', { runId })).execution.lastReport, closing);
  const [tool] = afterModel.work;
  assert.equal(tool.kind, 'tool');
  assert.equal(tool.claimed, undefined, 'a tool call is claimed only by the executor about to run it');
  await kernel.call('Claim', { workId: tool.id, executorId: 'e' });
  const receipt = { status: 'succeeded', data: 'read 1' };
  // the executor holds the request with both its tools: the reply leaves it out
  const afterTool = await kernel.call('Complete', { workId: tool.id, executorId: 'e', result: receipt, next: { heldTools: 2 } });
  const [step] = afterTool.work;
  assert.deepEqual([step.kind, step.claimed, step.run.evidence.length, step.run.request, step.run.requestHeld], ['model', true, 1, null, true]);
  const repeat = await kernel.call('Complete', { workId: tool.id, executorId: 'e', result: receipt, next: { heldTools: 1 } });
  assert.deepEqual(repeat.work[0].run.request.tools.map((x) => x.id), ['read', 'ask'], 'an executor holding fewer tools gets the whole request');
  await kernel.kill();

  const [file] = journalsOf(folder);
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines.slice(-2).map((l) => [l.t, l.workId]), [['tool_completed', tool.id], ['claimed', step.id]]);
  kernel = await startKernel(folder, { nonce: crypto.randomUUID() });
  assert.deepEqual((await kernel.call('Work', { runId, executorId: 'other' })).work, [], 'the claim held over the restart');
  assert.equal(await kernel.code('Claim', { workId: step.id, executorId: 'e' }), 'ok');
  await kernel.kill();

  // a crash inside the write keeps its first line whole and tears the second: the completion
  // stands, the claim is gone, and the repeated completion answers the same with the step open
  const text = fs.readFileSync(file, 'utf8');
  const torn = text.slice(0, text.lastIndexOf('\n', text.length - 2) + 1) + JSON.stringify(lines.at(-1)).slice(0, 20);
  fs.writeFileSync(file, torn);
  kernel = await startKernel(folder, { nonce: crypto.randomUUID() });
  t.after(() => kernel.kill());
  const again = await kernel.call('Complete', { workId: tool.id, executorId: 'e', result: receipt, next: true });
  assert.deepEqual(again.work.map((w) => [w.id, w.kind, w.claimed]), [[step.id, 'model', undefined]]);
  assert.equal(await kernel.code('Complete', { workId: tool.id, executorId: 'e', result: { status: 'failed' }, next: true }), 'operation_conflict');
  assert.deepEqual(await kernel.call('Claim', { workId: step.id, executorId: 'e' }), { claimed: true });
});

test('a model completion writes its attempt report, itself and the claims of its tool calls in one write; a call that needs approval stays open', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const command = startCommand({
    request: {
      tools: [{ id: 'read', name: 'project_read_file', description: '', parameters: {} }, { id: 'write', name: 'project_write_file', description: '', parameters: {} }],
      toolRoutes: [
        { id: 'read', serverId: 'project', name: 'project_read_file', permission: 'allow', pinned: false, annotations: {} },
        { id: 'write', serverId: 'project', name: 'project_write_file', permission: 'ask', pinned: false, annotations: {} },
      ],
    },
    config: { executor: 'background-v1', allowedTools: ['read', 'write'] },
  });
  const { id: runId } = await kernel.call('Start', command);
  const { work: [model] } = await kernel.call('Work', { runId, executorId: 'e' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e' });
  const opening = { version: 1, phase: 'work', status: 'started', durationMs: 0, channels: { text: 0 }, inputTokens: 9, outputTokens: 0 };
  await kernel.call('BeginAttempt', { workId: model.id, executorId: 'e', attemptId: 'attempt:1', estimatedInputTokens: 9, report: opening });
  assert.deepEqual((await kernel.call('Snapshot', { runId })).execution.lastReport, opening, 'the opening report came with the attempt');
  const report = { version: 2, status: 'succeeded', durationMs: 3, errorClass: null, errorCode: null, providerRequestId: 'req-1', providerGenerationId: null, usage: null };
  const result = actionsOutcome([{ toolId: 'read', arguments: { n: 1 } }, { toolId: 'read', arguments: { n: 2 } }, { toolId: 'write', arguments: {} }]);
  const complete = (fields) => kernel.call('Complete', { workId: model.id, executorId: 'e', result, next: { claimTools: true }, ...fields });
  const before = fs.readFileSync(journalsOf(folder)[0], 'utf8');
  assert.equal(await kernel.code('Complete', { workId: model.id, executorId: 'e', result, attempt: { attemptId: 'attempt:2', report } }), 'not_found');
  assert.equal(fs.readFileSync(journalsOf(folder)[0], 'utf8'), before, 'an unknown attempt writes nothing');
  const reply = await complete({ attempt: { attemptId: 'attempt:1', report } });
  assert.deepEqual(reply.work.map((w) => [w.kind, w.claimed ?? false, w.needsApproval]), [['tool', true, false], ['tool', true, false], ['tool', false, true]]);
  const offered = (await kernel.call('Work', { runId, executorId: 'other' })).work;
  assert.deepEqual(offered, [], 'another executor is offered none of the run: it has its holder');
  const own = (await kernel.call('Work', { runId, executorId: 'e' })).work;
  assert.deepEqual(own.map((w) => w.id), reply.work.map((w) => w.id), 'the holder is offered its claimed calls and the one that waits for approval');
  await kernel.kill();

  const file = journalsOf(folder)[0];
  const text = fs.readFileSync(file, 'utf8');
  const written = text.slice(before.length).trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(written.map((l) => l.t), ['attempt_reported', 'model_completed', 'claimed', 'claimed']);
  // a crash inside the write keeps only the report: the step is still this executor's, and its
  // completion goes through again with the same report, counted once
  fs.writeFileSync(file, before + JSON.stringify(written[0]) + '\n' + JSON.stringify(written[1]).slice(0, 30));
  kernel = await startKernel(folder, { nonce: crypto.randomUUID() });
  const again = await complete({ attempt: { attemptId: 'attempt:1', report } });
  assert.deepEqual(again.work.map((w) => w.claimed ?? false), [true, true, false]);
  const { items } = await kernel.call('Attempts', { runId, offset: 0, limit: 128 });
  assert.deepEqual(items.map((a) => [a.attemptId, a.status, a.providerRequestId]), [['attempt:1', 'succeeded', 'req-1']]);
  assert.equal((await kernel.call('Snapshot', { runId })).execution.modelRequests, 1);
});

// A service whose fsyncs are noted; `syncs()` counts those of the run's journal so far.
async function kernelNotingSyncs(t, syncMs) {
  const folder = tempFolder();
  const log = path.join(tempFolder(), 'fsyncs');
  fs.writeFileSync(log, '');
  const probe = path.join(path.dirname(new URL(import.meta.url).pathname), 'support', 'fsync_probe.mjs');
  const kernel = await startKernel(folder, {
    env: { NODE_OPTIONS: `--import=${probe}`, VELQUIN_TEST_FSYNC_LOG: log, VELQUIN_KERNEL_JOURNAL_SYNC_MS: String(syncMs) },
  });
  t.after(() => kernel.kill());
  const syncs = () => {
    const [journal] = journalsOf(folder);
    return fs.readFileSync(log, 'utf8').split('\n').filter((line) => line === journal).length;
  };
  const written = () => fs.readFileSync(journalsOf(folder)[0], 'utf8').trim().split('\n').map((l) => JSON.parse(l).t);
  const command = startCommand({
    request: {
      tools: [{ id: 'read', name: 'project_read_file', description: '', parameters: {} }],
      toolRoutes: [{ id: 'read', serverId: 'project', name: 'project_read_file', permission: 'allow', pinned: false, annotations: {} }],
    },
    config: { executor: 'background-v1', allowedTools: ['read'] },
  });
  const { id: runId } = await kernel.call('Start', command);
  const { work: [model] } = await kernel.call('Work', { runId, executorId: 'e' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e' });
  return { kernel, runId, model, syncs, written };
}

const stepReport = { version: 2, status: 'succeeded', durationMs: 3, errorClass: null, errorCode: null, providerRequestId: 'req-1', providerGenerationId: null, usage: null };

test('a tool step syncs its journal once: the claims of its calls are on disk before the reply, its attempt and the call\'s completion with the next durable write', async (t) => {
  const { kernel, model, syncs, written } = await kernelNotingSyncs(t, 600_000);
  const begin = (workId, attemptId) => kernel.call('BeginAttempt', { workId, executorId: 'e', attemptId, estimatedInputTokens: 5 });
  let synced = syncs();
  await begin(model.id, 'attempt:1');
  // in the file at once, so a killed service keeps it; on disk with what comes next
  assert.equal(written().at(-1), 'attempt_begun');
  assert.equal(syncs(), synced, 'the attempt waits for the step\'s completion');
  const { work: [call] } = await kernel.call('Complete', {
    workId: model.id, executorId: 'e', result: actionsOutcome([{ toolId: 'read', arguments: {} }]),
    attempt: { attemptId: 'attempt:1', report: stepReport }, next: { claimTools: true },
  });
  assert.equal(call.claimed, true);
  assert.equal(syncs(), synced + 1, 'a claimed call is on disk before it can run');
  synced = syncs();
  const { work: [next] } = await kernel.call('Complete', { workId: call.id, executorId: 'e', result: { status: 'succeeded', output: 'ok' }, next: { claimTools: true } });
  assert.equal(written().at(-2), 'tool_completed');
  await begin(next.id, 'attempt:2');
  assert.equal(syncs(), synced, 'the call\'s completion and the next attempt wait');
  await kernel.call('Complete', { workId: next.id, executorId: 'e', result: answerOutcome('Готово'), attempt: { attemptId: 'attempt:2', report: stepReport } });
  assert.equal(syncs(), synced + 1);
});

// a store that never synced what waits would hang here: the test's own limit fails it instead
test('what waits for its fsync is synced within the store\'s delay, and at shutdown', { timeout: 120_000 }, async (t) => {
  for (const [syncMs, end] of [[1, 'delay'], [600_000, 'shutdown']]) {
    const { kernel, model, syncs } = await kernelNotingSyncs(t, syncMs);
    const synced = syncs();
    await kernel.call('BeginAttempt', { workId: model.id, executorId: 'e', attemptId: 'attempt:1', estimatedInputTokens: 5 });
    if (end === 'shutdown') await kernel.shutdown();
    while (syncs() === synced) await new Promise((resolve) => setTimeout(resolve, 5));
    assert.equal(syncs(), synced + 1, end);
  }
});

// The same executor for a task run: a contract first, the work, then a review that accepts it.
class DurableTaskExecutor extends DurableExecutor {
  outcome(run) {
    if (run.task.phase === 'contract') {
      return { kind: 'task_contract', mode: 'execute', requirements: [{ id: 'result', description: 'итог', verification: 'receipt' }] };
    }
    if (run.task.phase === 'review') {
      return { kind: 'task_review', decision: 'completed', nextAction: '', assessments: [{ id: 'result', status: 'fulfilled', evidence: [], note: '' }] };
    }
    return run.turnIndex <= this.steps ? actionsOutcome([{ toolId: 'read', arguments: { n: run.turnIndex } }]) : answerOutcome('Готово');
  }
}

test('a task run killed with SIGKILL at random points ends reviewed, each phase once', async (t) => {
  const steps = 6;
  const executor = new DurableTaskExecutor(steps);
  const { kernel, end, runId, seed } = await driveThroughKills(t, 'task recovery', executor, { maxSteps: null, task: { version: 3 } }, 10);
  assert.equal(end.state, 'completed', `seed ${seed}`);
  assert.deepEqual([end.task.status, end.task.reviewCount, end.task.contractRevision], ['completed', 1, 1], `seed ${seed}`);
  const turns = (await kernel.call('History', { runId, kind: 'turns', offset: 0, limit: 128 })).items;
  assert.deepEqual(turns.map((turn) => turn.kind), ['task_contract', ...Array(steps + 1).fill('turn'), 'task_review'], `seed ${seed}`);
  assert.equal(new Set(executor.executions).size, executor.executions.length, `no tool run twice (seed ${seed})`);
  assert.equal(executor.executions.length, steps);
  assert.deepEqual(end.result, [{ type: 'text', text: 'Готово' }]);
});

test('a torn last line is dropped; a damaged line inside keeps what came before and sets the file aside', async () => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  const run = await kernel.call('Start', startCommand());
  const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: item.id, executorId: 'e' });
  const claimed = await kernel.call('Snapshot', { runId: run.id });
  await kernel.shutdown();
  const [file] = journalsOf(folder);
  const whole = fs.readFileSync(file, 'utf8');
  fs.appendFileSync(file, '{"t":"model_completed","at":1,"workId":');

  kernel = await startKernel(folder);
  const after = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(after.revision, claimed.revision);
  assert.equal(after.state, 'running');
  assert.equal(fs.readFileSync(file, 'utf8'), whole, 'the torn tail is cut off the file');
  assert.equal(fs.existsSync(`${file}.damaged`), false);
  await kernel.call('Complete', { workId: item.id, executorId: 'e', result: answerOutcome('ok') });
  await kernel.shutdown();

  const other = startCommand({ top: { chatId: 'chat-2' } });
  kernel = await startKernel(folder);
  const second = await kernel.call('Start', other);
  const { work: [w2] } = await kernel.call('Work', { runId: second.id, executorId: 'e' });
  await kernel.call('Claim', { workId: w2.id, executorId: 'e' });
  await kernel.shutdown();
  const file2 = journalsOf(folder).find((f) => f !== file);
  const lines = fs.readFileSync(file2, 'utf8').split('\n');
  fs.writeFileSync(file2, [lines[0], '{broken', lines[1], ''].join('\n'));

  kernel = await startKernel(folder);
  const kept = await kernel.call('Snapshot', { runId: second.id });
  assert.equal(kept.state, 'queued', 'the entries after the damage are not trusted');
  assert.ok(fs.existsSync(`${file2}.damaged`));
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).state, 'completed');
  await kernel.shutdown();
});

test('a run that finished but was stopped before its compaction is compacted at the next start', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  const run = await kernel.call('Start', startCommand());
  const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: item.id, executorId: 'e' });
  const [file] = journalsOf(folder);
  // a folder where the compaction writes its temporary file makes it fail, as a kill at that point would
  fs.mkdirSync(`${file}.tmp`);
  await kernel.call('Complete', { workId: item.id, executorId: 'e', result: answerOutcome('ok') });
  const lines = () => fs.readFileSync(file, 'utf8').trim().split('\n').length;
  assert.ok(lines() > 1);
  kernel.kill();
  await kernel.exited;
  fs.rmdirSync(`${file}.tmp`);
  kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).state, 'completed');
  assert.equal(lines(), 1);
});

test('a journal of 10,000 entries is recovered whole', async (t) => {
  const folder = tempFolder();
  const runs = path.join(folder, 'runs');
  fs.mkdirSync(runs);
  const runId = 'run_long';
  const scope = { accountId: 'acc-1', workspaceId: 'desktop' };
  const command = startCommand({ config: { maxSteps: null } });
  const lines = [{ t: 'created', at: 1, runId, commandId: command.commandId, commandDigest: 'x', chatId: 'chat-1', scope,
    request: command.request, config: command.config, workId: 'w:m0' }];
  for (let i = 0; lines.length < 10_000; i += 1) {
    lines.push({ t: 'claimed', at: 2, workId: `w:m${i}`, executorId: 'e', leaseUntil: 3 });
    lines.push({ t: 'model_completed', at: 2, workId: `w:m${i}`, digest: 'd', nextWorkId: `w:x${i}`, toolWorkIds: [`w:t${i}`],
      outcome: actionsOutcome([{ toolId: 'read', arguments: { n: i } }]) });
    lines.push({ t: 'claimed', at: 2, workId: `w:t${i}`, executorId: 'e', leaseUntil: 3 });
    lines.push({ t: 'tool_completed', at: 2, workId: `w:t${i}`, digest: 'd', nextWorkId: `w:m${i + 1}`, receipt: { status: 'succeeded', data: 'x' } });
  }
  fs.writeFileSync(path.join(runs, `${Buffer.from(runId).toString('hex')}.journal`), `${lines.slice(0, 10_000).map((l) => JSON.stringify(l)).join('\n')}\n`);
  const kernel = new Kernel(folder);
  t.after(() => kernel.kill());
  const attach = await kernel.attach();
  assert.equal(attach.result.recovery.entries, 10_000);
  const run = await kernel.call('Snapshot', { runId });
  assert.equal(run.history.turnTotal, 2500);
  assert.equal(run.history.evidenceTotal, 2499);
  assert.equal(run.state, 'running');
});

test('finished runs hold no file descriptors, before and after a restart', async (t) => {
  const folder = tempFolder();
  const finish = async (kernel, chatId) => {
    const run = await kernel.call('Start', startCommand({ top: { chatId } }));
    const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
    await kernel.call('Claim', { workId: item.id, executorId: 'e' });
    await kernel.call('Complete', { workId: item.id, executorId: 'e', result: answerOutcome('ok') });
  };
  let kernel = await startKernel(folder, { fdLimit: 64 });
  for (let i = 0; i < 80; i += 1) await finish(kernel, `a${i}`);
  await kernel.shutdown();
  kernel = await startKernel(folder, { fdLimit: 64 });
  t.after(() => kernel.kill());
  for (let i = 0; i < 10; i += 1) await finish(kernel, `b${i}`);
  assert.equal((await kernel.call('List', {})).length, 64);
  assert.equal((await kernel.call('ExecutorStatus')).liveRuns, 0);
});
