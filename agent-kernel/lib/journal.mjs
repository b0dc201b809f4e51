import fs from 'node:fs';
import path from 'node:path';
import { parseJson, stringifyJson } from './json.mjs';

// One append-only file per run: each entry is a compact JSON line, made durable before it is acknowledged.

function fsyncFolder(folder) {
  let fd;
  try {
    fd = fs.openSync(folder, 'r');
    fs.fsyncSync(fd);
  } catch {
    // Some file systems refuse fsync on folders; the rename is still atomic.
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// An empty file whose name survives a crash, made without holding the caller's loop: its own fsync
// and its folder's run on the thread pool.
export async function prepareEmpty(file) {
  const handle = await fs.promises.open(file, 'wx', 0o600);
  try {
    await handle.sync();
  } finally {
    await handle.close();
  }
  const folder = await fs.promises.open(path.dirname(file), 'r');
  try {
    await folder.sync();
  } catch {
    // Some file systems refuse fsync on folders.
  } finally {
    await folder.close();
  }
}

export function writeFileDurably(file, text) {
  const tmp = `${file}.tmp`;
  // A leftover of an interrupted write goes first; a fresh exclusive create never follows a planted link.
  fs.rmSync(tmp, { force: true });
  const fd = fs.openSync(tmp, 'wx', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, file);
  fsyncFolder(path.dirname(file));
}

const NEWLINE = Buffer.from('\n');

// The entries' lines as one write: a text, or bytes when a line is given as bytes.
function joined(lines) {
  if (lines.every((line) => typeof line === 'string')) return lines.map((line) => `${line}\n`).join('');
  return Buffer.concat(lines.flatMap((line) => [typeof line === 'string' ? Buffer.from(line) : line, NEWLINE]));
}

export class Journal {
  // The file is opened on the first append and closed by compaction, so thousands of finished runs
  // hold no descriptors.
  constructor(file, entryCount) {
    this.file = file;
    this.entryCount = entryCount;
    this.fd = undefined;
    // written entries the disk may not hold yet
    this.unsynced = false;
    // appends so far: a background sync clears `unsynced` only when none came after it began
    this.writes = 0;
  }

  // A new journal holds its first entries at once: a run's creation and what its creator did in the same write.
  // `lines`: the entries' texts (or their UTF-8 bytes), when the caller has them.
  static create(file, entries, lines = entries.map(stringifyJson)) {
    writeFileDurably(file, joined(lines));
    return new Journal(file, entries.length);
  }

  // The first entries written into an empty journal whose name is already on disk (`prepareEmpty`):
  // one write and one fsync of the file, as any later append, instead of a new file's two fsyncs.
  // A crash mid-write leaves a torn line, which recovery cuts, and so an empty journal again.
  // With `sync` false the fsync is the caller's (syncInBackground).
  static fill(file, entries, lines, { sync = true } = {}) {
    const journal = new Journal(file, 0);
    journal.appendAll(entries, { lines, sync });
    return journal;
  }

  // Throws the file system error (ENOSPC and the like); the caller turns it into a code.
  append(entry) {
    this.appendAll([entry]);
  }

  // The entries of one change go out in one write and one fsync. A crash may keep a whole prefix of
  // them (recovery cuts a torn last line), so each entry must leave a state that stands on its own.
  // With `sync` false the fsync is left to the next append that syncs, or to sync(): the entries are
  // in the file at once, so only a crash of the machine itself can lose them.
  appendAll(entries, { sync = true, lines = entries.map(stringifyJson) } = {}) {
    const text = joined(lines);
    if (this.fd === undefined) this.fd = fs.openSync(this.file, 'a', 0o600);
    const size = fs.fstatSync(this.fd).size;
    try {
      fs.writeSync(this.fd, text);
      this.writes += 1;
      if (sync) fs.fsyncSync(this.fd);
      this.unsynced = !sync;
    } catch (err) {
      // A half-written line would sit inside the journal once later entries follow it: cut it off.
      try {
        fs.ftruncateSync(this.fd, size);
      } catch {
        // Recovery still drops it when it stays the last line.
      }
      throw err;
    }
    this.entryCount += entries.length;
  }

  // Replaces the whole journal by one entry that carries the full state.
  compact(entry) {
    this.close();
    writeFileDurably(this.file, `${stringifyJson(entry)}\n`);
    this.entryCount = 1;
  }

  // Makes what is in the file so far durable on the thread pool instead of the caller's loop. It syncs
  // through a descriptor of its own, so that closing or compacting this journal meanwhile cannot
  // leave it syncing a descriptor that was closed, or reused for another file.
  async syncInBackground() {
    const upTo = this.writes;
    const handle = await fs.promises.open(this.file, 'r');
    try {
      await handle.sync();
    } finally {
      await handle.close();
    }
    if (this.writes === upTo) this.unsynced = false;
  }

  // Makes what was appended without its fsync durable; the next append that syncs tries again after a failure.
  sync() {
    if (!this.unsynced || this.fd === undefined) return;
    fs.fsyncSync(this.fd);
    this.unsynced = false;
  }

  close() {
    if (this.fd !== undefined) {
      try {
        this.sync();
      } finally {
        fs.closeSync(this.fd);
      }
    }
    this.fd = undefined;
    this.unsynced = false;
  }
}

// Reads the entries of a journal. A torn last line (no LF, or not JSON) is cut off the file. A damaged
// line inside is where trust ends: the entries before it are kept, the original is set aside.
export function readJournal(file) {
  const data = fs.readFileSync(file);
  const entries = [];
  let start = 0;
  let goodEnd = 0;
  let damaged = false;
  while (start < data.length) {
    const lf = data.indexOf(0x0a, start);
    if (lf === -1) break;
    let entry;
    try {
      entry = parseJson(data.subarray(start, lf).toString('utf8'));
    } catch {
      entry = undefined;
    }
    if (!entry || typeof entry !== 'object') {
      damaged = lf + 1 < data.length;
      break;
    }
    entries.push(entry);
    start = lf + 1;
    goodEnd = start;
  }
  if (goodEnd < data.length) {
    if (damaged) fs.copyFileSync(file, `${file}.damaged`);
    const fd = fs.openSync(file, 'r+');
    try {
      fs.ftruncateSync(fd, goodEnd);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  }
  return { entries, damaged };
}
