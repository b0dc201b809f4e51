import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Journal, prepareEmpty, readJournal } from './journal.mjs';
import { bytesWith, stringifyJson } from './json.mjs';
import { applyEvent, FINAL_STATES, liveWorkOf, holdsChat } from './run_state.mjs';

// Journals longer than this are folded into one checkpoint entry, so recovery stays quick.
const COMPACT_AFTER = 4096;

function storageCode(err) {
  return err && (err.code === 'ENOSPC' || err.code === 'EDQUOT') ? 'disk_full' : 'storage_unavailable';
}

const DAY_MS = 24 * 60 * 60 * 1000;

// Finished: final and nothing left to resume.
function isFinished(run) {
  return FINAL_STATES.has(run.state) && !holdsChat(run);
}

// What List and the look-ups need of a finished run whose full record is not held in memory.
function stubOf(run) {
  return {
    stub: true,
    id: run.id,
    commandId: run.commandId,
    commandDigest: run.commandDigest,
    chatId: run.chatId,
    scope: run.scope,
    state: run.state,
    revision: run.revision,
    config: run.config,
    createdAt: run.createdAt,
    updatedAt: run.updatedAt,
    pinned: run.pinned,
  };
}

// A finished run keeps one checkpoint line; a live one is compacted once its journal grows long.
const needsCompaction = (run, entryCount) => (FINAL_STATES.has(run.state) && entryCount > 1) || entryCount > COMPACT_AFTER;

export class RunStore {
  // limits: {finishedKept, finishedDays, finishedResident, syncMs}; onDelete(runId) drops what else the run owns.
  constructor(folder, limits = {}, onDelete = () => {}) {
    this.folder = folder;
    this.limits = { finishedKept: 1000, finishedDays: 30, finishedResident: 8, syncMs: 100, ...limits };
    // journals written without their fsync, synced together within `syncMs`
    this.unsynced = new Set();
    this.syncTimer = null;
    this.onDelete = onDelete;
    this.stubs = new Map();
    this.runs = new Map();
    this.journals = new Map();
    this.byCommand = new Map();
    this.workIndex = new Map();
    this.recovery = { runs: 0, entries: 0, tornLines: 0, damaged: [] };
    // The next run's id with its empty journal already on disk, made between commands, so that a
    // Start writes its run with one fsync instead of creating the file then; null while it is made.
    this.spare = null;
    this.preparing = null;
    // runs whose creation is written and still being made durable: their background sync, by run id
    this.creating = new Map();
    // runs whose journal is compacted after the current command's answer
    this.compacting = new Set();
    this.compactTimer = null;
  }

  open() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    for (const name of fs.readdirSync(this.folder)) {
      // A compaction cut short leaves its temporary file; the journal beside it is still whole.
      if (name.endsWith('.journal.tmp')) fs.rmSync(path.join(this.folder, name), { force: true });
      if (!name.endsWith('.journal')) continue;
      this.recoverOne(path.join(this.folder, name));
      // Keeps the memory of a start bounded however many finished runs lie on disk.
      if (this.runs.size > this.limits.finishedResident * 2) this.evictFinished();
    }
    this.bound(Date.now());
    this.prepareSpare();
  }

  // A new run's id: the spare's when it is ready.
  newRunId() {
    return this.spare ?? freshRunId();
  }

  // Makes the next spare journal; a failure leaves Start to create its journal as before.
  prepareSpare() {
    if (this.spare || this.preparing) return this.preparing ?? Promise.resolve();
    const runId = freshRunId();
    this.preparing = prepareEmpty(this.fileOf(runId))
      .then(() => { this.spare = runId; }, () => {})
      .finally(() => { this.preparing = null; });
    return this.preparing;
  }

  recoverOne(file) {
    const { entries, damaged } = readJournal(file);
    if (damaged) this.recovery.damaged.push(path.basename(file));
    // A spare that no Start used, or one whose first write a crash tore: it never held a run.
    if (entries.length === 0 && !damaged) {
      fs.rmSync(file, { force: true });
      return;
    }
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
    // A stop between a run's last entry and its compaction left the long journal; nothing else would compact it.
    if (needsCompaction(run, entries.length)) this.compact(run);
  }

  index(run) {
    this.runs.set(run.id, run);
    this.byCommand.set(commandKey(run.scope, run.commandId), run.id);
    for (const id of Object.keys(run.work)) this.workIndex.set(id, run.id);
  }

  fileOf(runId) {
    return path.join(this.folder, `${Buffer.from(runId).toString('hex')}.journal`);
  }

  // Writes the event, then applies it; a failed write changes nothing in memory.
  // `more`: events of the same change that follow the creation in its first write; `known`: UTF-8 texts
  // of the event's members that the caller wrote already (its request, some 60 KB), as stringifyJson writes them.
  // A run written into the spare journal is made durable on the thread pool while the command answers:
  // nothing is paid for it before `createdOnDisk` says it is on disk. Any other is durable at once.
  create(event, more = [], known = null) {
    let journal;
    const spare = event.runId === this.spare;
    const entries = [event, ...more];
    const lines = [known ? bytesWith(event, known) : stringifyJson(event), ...more.map(stringifyJson)];
    try {
      journal = spare ? Journal.fill(this.fileOf(event.runId), entries, lines, { sync: false }) : Journal.create(this.fileOf(event.runId), entries, lines);
    } catch (err) {
      return { error: storageCode(err) };
    } finally {
      if (spare) {
        this.spare = null;
        this.prepareSpare();
      }
    }
    let run = applyEvent(null, event);
    for (const e of more) run = applyEvent(run, e);
    this.journals.set(run.id, journal);
    this.index(run);
    if (spare) this.syncCreation(run.id, journal);
    return { value: run };
  }

  syncCreation(runId, journal) {
    const background = journal.syncInBackground();
    this.creating.set(runId, background);
    background.then(() => {
      if (this.creating.get(runId) === background) this.creating.delete(runId);
    }, () => {});
    // should the background sync fail and nothing wait for it, the run is still synced soon
    this.syncSoon(journal);
  }

  // Null when the run's creation is on disk; else a promise of {} once it is, or of {error} when it
  // cannot be made so. A background sync that failed is tried again here, on the loop.
  createdOnDisk(runId) {
    const pending = this.creating.get(runId);
    if (!pending) return null;
    return pending.then(() => ({}), () => {
      try {
        this.journals.get(runId)?.sync();
      } catch (err) {
        return { error: storageCode(err) };
      }
      if (this.creating.get(runId) === pending) this.creating.delete(runId);
      return {};
    });
  }

  commit(run, event, options) {
    return this.commitAll(run, [event], options);
  }

  // Several events of one change, made durable together (one fsync), then applied in order.
  // `durable: false` is for a change whose loss in a crash of the machine leaves a state that
  // recovery already handles: it is written at once and made durable by the run's next durable
  // change or within `syncMs`, whichever comes first.
  commitAll(run, events, { durable = true } = {}) {
    const journal = this.journals.get(run.id);
    try {
      journal.appendAll(events, { sync: durable });
    } catch (err) {
      return { error: storageCode(err) };
    }
    if (!durable) this.syncSoon(journal);
    for (const event of events) applyEvent(run, event);
    this.stubs.delete(run.id);
    this.runs.set(run.id, run);
    // New work is always live right after the event that opened it.
    for (const w of liveWorkOf(run)) this.workIndex.set(w.id, run.id);
    if (needsCompaction(run, journal.entryCount)) this.compactSoon(run);
    if (isFinished(run)) this.bound(events.at(-1).at);
    return { value: run };
  }

  // A compaction rewrites the whole run (two fsyncs), and the change that calls for it is durable
  // already: it runs once the command's answer is out, before the service reads its next input.
  compactSoon(run) {
    this.compacting.add(run.id);
    if (this.compactTimer) return;
    this.compactTimer = setImmediate(() => this.compactPending());
  }

  compactPending() {
    clearImmediate(this.compactTimer);
    this.compactTimer = null;
    for (const runId of this.compacting) {
      const run = this.runs.get(runId);
      const journal = this.journals.get(runId);
      // deleted or evicted meanwhile: its journal is gone, or compacted when it was put aside
      if (run && journal && needsCompaction(run, journal.entryCount)) this.compact(run);
    }
    this.compacting.clear();
  }

  // Finished runs: the newest few stay in memory, the others are read back from their checkpoint when
  // asked for (a run holds the whole history its chat sent, so a few dozen of a long chat would hold
  // tens of MiB). Unpinned ones go from disk once they finished more than `finishedDays` ago or more than
  // `finishedKept` newer finished runs exist. Live and pinned runs are never touched.
  bound(now) {
    const finished = [];
    for (const run of this.runs.values()) if (isFinished(run)) finished.push(run);
    for (const stub of this.stubs.values()) finished.push(stub);
    finished.sort((a, b) => b.updatedAt - a.updatedAt || (a.id < b.id ? -1 : 1));
    let kept = 0;
    for (const run of finished) {
      if (run.pinned) continue;
      kept += 1;
      if (kept > this.limits.finishedKept || now - run.updatedAt > this.limits.finishedDays * DAY_MS) this.delete(run);
    }
    this.evictFinished();
  }

  evictFinished() {
    const resident = [...this.runs.values()].filter(isFinished).sort((a, b) => b.updatedAt - a.updatedAt);
    for (const run of resident.slice(this.limits.finishedResident)) {
      for (const id of Object.keys(run.work)) this.workIndex.delete(id);
      this.runs.delete(run.id);
      this.stubs.set(run.id, stubOf(run));
    }
  }

  delete(run) {
    const journal = this.journals.get(run.id);
    try {
      journal?.close();
      fs.rmSync(this.fileOf(run.id), { force: true });
      fs.rmSync(`${this.fileOf(run.id)}.damaged`, { force: true });
    } catch {
      // Still on disk: it is tried again at the next bound.
      return;
    }
    if (run.work) for (const id of Object.keys(run.work)) this.workIndex.delete(id);
    this.runs.delete(run.id);
    this.stubs.delete(run.id);
    this.journals.delete(run.id);
    this.byCommand.delete(commandKey(run.scope, run.commandId));
    this.onDelete(run.id);
  }

  // Reads an evicted run back from its journal; it stays in memory until the next bound.
  load(runId) {
    const { entries } = readJournal(this.fileOf(runId));
    let run = null;
    for (const entry of entries) run = applyEvent(run, entry);
    if (!run) return null;
    this.evictFinished();
    this.stubs.delete(runId);
    this.runs.set(runId, run);
    return run;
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
    const run = this.runs.get(runId);
    if (run) return run;
    if (!this.stubs.has(runId)) return null;
    try {
      return this.load(runId);
    } catch {
      return null;
    }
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
    return id ? this.get(id) : null;
  }

  // The runs held in memory: every live run, and the newest finished ones.
  all() {
    return [...this.runs.values()];
  }

  // Every run on record, evicted finished runs as their list entries only.
  entries() {
    return [...this.runs.values(), ...this.stubs.values()];
  }

  syncSoon(journal) {
    this.unsynced.add(journal);
    if (this.syncTimer) return;
    this.syncTimer = setTimeout(() => this.syncPending(), this.limits.syncMs);
    this.syncTimer.unref?.();
  }

  syncPending() {
    clearTimeout(this.syncTimer);
    this.syncTimer = null;
    for (const journal of this.unsynced) {
      try {
        journal.sync();
      } catch {
        // Still marked: the run's next durable change syncs it with its own.
      }
    }
    this.unsynced.clear();
  }

  close() {
    this.compactPending();
    this.syncPending();
    for (const journal of this.journals.values()) {
      try {
        journal.close();
      } catch {
        // closed all the same; what it held unsynced was written
      }
    }
  }
}

function freshRunId() {
  return `run_${crypto.randomUUID().replace(/-/g, '')}`;
}

function commandKey(scope, commandId) {
  return JSON.stringify([scope?.accountId, scope?.workspaceId, commandId]);
}
