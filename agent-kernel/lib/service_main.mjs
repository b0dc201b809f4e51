// The agent kernel service's start: its folders, its stores and the loop that reads the core's frames.
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from './args.mjs';
import { checkLease } from './lease.mjs';
import { loadSettings } from './settings.mjs';
import { RunStore } from './run_store.mjs';
import { ResultStore } from './result_store.mjs';
import { ServiceLoop } from './service_loop.mjs';
import { ResearchStore } from './research_store.mjs';
import { CheckpointStore } from './checkpoint_store.mjs';

function privateFolderError(directory) {
  try {
    const stat = fs.lstatSync(directory);
    return stat.isDirectory() ? null : 'storage_unavailable';
  } catch {
    return 'storage_unavailable';
  }
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.error) {
    process.stderr.write(`agent kernel: ${args.error}\n`);
    process.exit(2);
  }
  const { directory, nonce } = args.value;
  const settings = loadSettings(process.env);
  const ownerPid = process.ppid;
  const ownerCheck = () => {
    const lease = checkLease(directory, nonce, ownerPid);
    return lease.error ? { error: lease.error } : {};
  };
  let startError = privateFolderError(directory);
  const results = new ResultStore(path.join(directory, 'results'), {
    quotaBytes: settings.resultQuotaBytes,
    runQuotaBytes: settings.runResultQuotaBytes,
  });
  const checkpoints = new CheckpointStore(path.join(directory, 'checkpoints'), settings.runCheckpointBytes);
  const store = new RunStore(path.join(directory, 'runs'), {
    finishedKept: settings.finishedRunsKept,
    finishedDays: settings.finishedRunDays,
    finishedResident: settings.finishedRunsResident,
    syncMs: settings.journalSyncMs,
  }, (runId) => {
    results.dropRun(runId);
    checkpoints.dropRun(runId);
  });
  if (!startError) {
    try {
      results.open();
      store.open();
    } catch {
      startError = 'storage_unavailable';
    }
  }
  const loop = new ServiceLoop({
    input: process.stdin,
    output: process.stdout,
    store,
    results,
    research: new ResearchStore(path.join(directory, 'research')),
    checkpoints,
    settings,
    ownerCheck,
    startError,
    onExit: (code) => process.exit(code),
  });
  loop.run();
  // Asked to leave by the core (it found the loop held up for long): finish what is in flight.
  process.on('SIGTERM', () => loop.stop());
}

main();
