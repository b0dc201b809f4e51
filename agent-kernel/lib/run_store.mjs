import fs from 'node:fs';
import path from 'node:path';
import { Journal, readJournal } from './journal.mjs';
import { applyEvent, FINAL_STATES, liveWorkOf } from './run_state.mjs';

// Journals longer than this are folded into one checkpoint entry, so recovery stays quick.
const COMPACT_AFTER = 4096;

function storageCode(err) {
  return err && (err.code === 'ENOSPC' || err.code === 'EDQUOT') ? 'disk_full' : 'storage_unavailable';
}

export class RunStore {
  constructor(folder) {
    this.folder = folder;
    this.runs = new Map();
    this.journals = new Map();
    this.byCommand = new Map();
    this.workIndex = new Map();
    this.recovery = { runs: 0, entries: 0, tornLines: 0, damaged: [] };
  }

  open() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    for (const name of fs.readdirSync(this.folder)) {
      // A compaction cut short leaves its temporary file; the journal beside it is still whole.
      if (name.endsWith('.journal.tmp')) fs.rmSync(path.join(this.folder, name), { force: true });
      if (!name.endsWith('.journal')) continue;
      this.recoverOne(path.join(this.folder, name));
    }
  }

  recoverOne(file) {
    const { entries, damaged } = readJournal(file);
    if (damaged) this.recovery.damaged.push(path.basename(file));
    let run = null;
    for (const entry of entries) {
      try {
        run = applyEvent(run, entry);
      } catch {
        // An entry this version cannot apply ends the replay; what came before stays.
        this.recovery.damaged.push(path.basename(file));
        break;
      }
    }
    if (!run) return;
    this.recovery.runs += 1;
    this.recovery.entries += entries.length;
    this.index(run);
    this.journals.set(run.id, new Journal(file, entries.length));
  }

  index(run) {
    this.runs.set(run.id, run);
    this.byCommand.set(commandKey(run.scope, run.commandId), run.id);
    for (const id of Object.keys(run.work)) this.workIndex.set(id, run.id);
  }

  fileOf(runId) {
    return path.join(this.folder, `${Buffer.from(runId).toString('hex')}.journal`);
  }

  // Writes the event durably, then applies it; a failed write changes nothing in memory.
  create(event) {
    let journal;
    try {
      journal = Journal.create(this.fileOf(event.runId), event);
    } catch (err) {
      return { error: storageCode(err) };
    }
    const run = applyEvent(null, event);
    this.journals.set(run.id, journal);
    this.index(run);
    return { value: run };
  }

  commit(run, event) {
    const journal = this.journals.get(run.id);
    try {
      journal.append(event);
    } catch (err) {
      return { error: storageCode(err) };
    }
    applyEvent(run, event);
    // New work is always live right after the event that opened it.
    for (const w of liveWorkOf(run)) this.workIndex.set(w.id, run.id);
    if (FINAL_STATES.has(run.state) || journal.entryCount > COMPACT_AFTER) this.compact(run);
    return { value: run };
  }

  compact(run) {
    const journal = this.journals.get(run.id);
    try {
      journal.compact({ t: 'checkpoint', at: run.updatedAt, run });
    } catch {
      // The long journal is still whole and valid; compaction is tried again at the next change.
    }
  }

  get(runId) {
    return this.runs.get(runId) ?? null;
  }

  runOfWork(workId) {
    const runId = this.workIndex.get(workId);
    const run = runId ? this.runs.get(runId) : null;
    if (run && !Object.hasOwn(run.work, workId)) {
      this.workIndex.delete(workId);
      return null;
    }
    return run ?? null;
  }

  byCommandId(scope, commandId) {
    const id = this.byCommand.get(commandKey(scope, commandId));
    return id ? this.runs.get(id) : null;
  }

  all() {
    return [...this.runs.values()];
  }

  close() {
    for (const journal of this.journals.values()) journal.close();
  }
}

function commandKey(scope, commandId) {
  return JSON.stringify([scope?.accountId, scope?.workspaceId, commandId]);
}
