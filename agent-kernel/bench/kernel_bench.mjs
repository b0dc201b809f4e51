// Measures the service over its pipes: commands per second, recovery of a 10,000-entry journal, and
// resident memory after 1,000 finished runs. Run: node agent-kernel/bench/kernel_bench.mjs
import fs from 'node:fs';
import path from 'node:path';
import { Kernel, startKernel, tempFolder, startCommand, answerOutcome, actionsOutcome } from '../test/support/kernel.mjs';

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

async function commandsPerSecond() {
  const kernel = await startKernel(tempFolder());
  const run = await kernel.call('Start', startCommand());
  const n = 5000;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i += 1) await kernel.call('Snapshot', { runId: run.id });
  const sequential = n / (Number(process.hrtime.bigint() - t0) / 1e9);
  const t1 = process.hrtime.bigint();
  for (let i = 0; i < n; i += 8) {
    await Promise.all(Array.from({ length: 8 }, () => kernel.call('Snapshot', { runId: run.id })));
  }
  const pipelined = n / (Number(process.hrtime.bigint() - t1) / 1e9);
  await kernel.shutdown();
  return { sequential, pipelined };
}

async function journaledCommandsPerSecond() {
  const kernel = await startKernel(tempFolder());
  const run = await kernel.call('Start', startCommand({ config: { maxSteps: null } }));
  const n = 500;
  const t0 = process.hrtime.bigint();
  const batch = { version: 1, profile: '', records: [], source: 'manual', readOperations: 0, status: 'complete' };
  for (let i = 0; i < n; i += 1) await kernel.call('ReconcileHistory', { runId: run.id, reconciliationId: `rec-${i}`, batch });
  await kernel.shutdown();
  return n / (Number(process.hrtime.bigint() - t0) / 1e9);
}

async function recovery() {
  const folder = tempFolder();
  const runs = path.join(folder, 'runs');
  fs.mkdirSync(runs);
  const runId = 'run_long';
  const command = startCommand({ config: { maxSteps: null } });
  const lines = [{ t: 'created', at: 1, runId, commandId: command.commandId, commandDigest: 'x', chatId: 'c', scope: { accountId: 'acc-1', workspaceId: 'desktop' },
    request: command.request, config: command.config, workId: 'w:m0' }];
  for (let i = 0; lines.length < 10_000; i += 1) {
    lines.push({ t: 'claimed', at: 2, workId: `w:m${i}`, executorId: 'e', leaseUntil: 3 });
    lines.push({ t: 'model_completed', at: 2, workId: `w:m${i}`, digest: 'd', nextWorkId: `w:x${i}`, toolWorkIds: [`w:t${i}`],
      outcome: actionsOutcome([{ toolId: 'read', arguments: { path: `src/file${i}.ts` } }]) });
    lines.push({ t: 'claimed', at: 2, workId: `w:t${i}`, executorId: 'e', leaseUntil: 3 });
    lines.push({ t: 'tool_completed', at: 2, workId: `w:t${i}`, digest: 'd', nextWorkId: `w:m${i + 1}`, receipt: { status: 'succeeded', data: 'x'.repeat(200) } });
  }
  fs.writeFileSync(path.join(runs, `${Buffer.from(runId).toString('hex')}.journal`), `${lines.slice(0, 10_000).map((l) => JSON.stringify(l)).join('\n')}\n`);
  const t0 = process.hrtime.bigint();
  const kernel = new Kernel(folder);
  await kernel.attach();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  await kernel.shutdown();
  return ms;
}

async function memoryAfterFinishedRuns() {
  const kernel = await startKernel(tempFolder());
  const before = rssMiB(kernel.child.pid);
  for (let i = 0; i < 1000; i += 1) {
    const run = await kernel.call('Start', startCommand({ top: { chatId: `chat-${i}` } }));
    const { work: [item] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
    await kernel.call('Claim', { workId: item.id, executorId: 'e' });
    await kernel.call('Complete', { workId: item.id, executorId: 'e', result: answerOutcome(`Ответ ${i}`) });
  }
  const after = rssMiB(kernel.child.pid);
  await kernel.shutdown();
  return { before, after };
}

const cps = await commandsPerSecond();
console.log(`Snapshot commands per second: ${cps.sequential.toFixed(0)} one at a time, ${cps.pipelined.toFixed(0)} eight in flight`);
console.log(`journaled (fsync) commands per second: ${(await journaledCommandsPerSecond()).toFixed(0)}`);
console.log(`start and recovery of a 10,000-entry journal until Attach answers: ${(await recovery()).toFixed(0)} ms`);
const mem = await memoryAfterFinishedRuns();
console.log(`resident memory: ${mem.before.toFixed(1)} MiB at start, ${mem.after.toFixed(1)} MiB after 1,000 finished runs`);
