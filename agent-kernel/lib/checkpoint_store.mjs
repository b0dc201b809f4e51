import fs from 'node:fs';
import path from 'node:path';
import { writeFileDurably } from './journal.mjs';
import { sha256 } from './project_files.mjs';

// The original contents of files a run changed, stored by content under the run, so that UndoFiles
// can put them back after the service or the machine went down.
export class CheckpointStore {
  constructor(folder, runLimitBytes) {
    this.folder = folder;
    this.runLimitBytes = runLimitBytes;
  }

  runFolder(runId) {
    return path.join(this.folder, Buffer.from(runId).toString('hex'));
  }

  usedBy(runId) {
    try {
      return fs.readdirSync(this.runFolder(runId)).reduce((n, name) => n + fs.statSync(path.join(this.runFolder(runId), name)).size, 0);
    } catch {
      return 0;
    }
  }

  // Returns {value: sha256} or {error}.
  save(runId, bytes) {
    const digest = sha256(bytes);
    const file = path.join(this.runFolder(runId), `${digest}.orig`);
    if (fs.existsSync(file)) return { value: digest };
    if (this.usedBy(runId) + bytes.length > this.runLimitBytes) return { error: 'snapshot_storage_limit' };
    try {
      fs.mkdirSync(this.runFolder(runId), { recursive: true, mode: 0o700 });
      writeFileDurably(file, bytes);
    } catch (err) {
      return { error: err && err.code === 'ENOSPC' ? 'snapshot_disk_space' : 'storage_unavailable' };
    }
    return { value: digest };
  }

  // The stored bytes, checked against their name; null when missing or changed.
  read(runId, digest) {
    try {
      const bytes = fs.readFileSync(path.join(this.runFolder(runId), `${digest}.orig`));
      return sha256(bytes) === digest ? bytes : null;
    } catch {
      return null;
    }
  }

  dropRun(runId) {
    fs.rmSync(this.runFolder(runId), { recursive: true, force: true });
  }
}
