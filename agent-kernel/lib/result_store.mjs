import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { writeFileDurably } from './journal.mjs';

const QUOTA_FILE = 'quota.json';
const TEXT_LIMIT = 2 * 1024 * 1024;
const SHA256 = /^[0-9a-f]{64}$/;

// Tool result parts too large for a receipt, stored by content under one quota for the whole service.
export class ResultStore {
  constructor(folder, { quotaBytes, runQuotaBytes }) {
    this.folder = folder;
    this.defaultQuota = quotaBytes;
    this.runQuotaBytes = runQuotaBytes;
    this.quotaBytes = quotaBytes;
    this.usedBytes = 0;
    this.byRun = new Map();
  }

  open() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    try {
      const saved = JSON.parse(fs.readFileSync(path.join(this.folder, QUOTA_FILE), 'utf8'));
      if (Number.isSafeInteger(saved.quotaBytes) && saved.quotaBytes >= this.defaultQuota) this.quotaBytes = saved.quotaBytes;
    } catch {
      // No saved quota yet: the default holds.
    }
    for (const name of fs.readdirSync(this.folder)) {
      const runFolder = path.join(this.folder, name);
      if (!fs.lstatSync(runFolder).isDirectory()) continue;
      let used = 0;
      for (const file of fs.readdirSync(runFolder)) {
        if (file.endsWith('.tmp')) continue;
        used += fs.lstatSync(path.join(runFolder, file)).size;
      }
      this.byRun.set(name, used);
      this.usedBytes += used;
    }
  }

  // Returns {value: reference} or {error: code}; a part already stored for the run costs nothing.
  store(runId, kind, bytes) {
    const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    const runKey = Buffer.from(runId).toString('hex');
    const runFolder = path.join(this.folder, runKey);
    const file = path.join(runFolder, `${sha256}.${kind}`);
    const reference = { version: 1, kind, id: `result:${sha256}`, sha256, bytes: bytes.length };
    if (fs.existsSync(file) || fs.existsSync(`${file}.gz`)) return { value: reference };
    const runUsed = this.byRun.get(runKey) ?? 0;
    if (runUsed + bytes.length > this.runQuotaBytes || this.usedBytes + bytes.length > this.quotaBytes) return { error: 'result_quota' };
    try {
      fs.mkdirSync(runFolder, { recursive: true, mode: 0o700 });
      writeFileDurably(file, bytes);
    } catch (err) {
      return { error: err && err.code === 'ENOSPC' ? 'disk_full' : 'storage_unavailable' };
    }
    this.byRun.set(runKey, runUsed + bytes.length);
    this.usedBytes += bytes.length;
    return { value: reference };
  }

  // The stored text part of a run, loose or archived, checked against its sha256. The file name is
  // built only from a validated digest, inside the run's own folder.
  readText(runId, sha256) {
    if (typeof sha256 !== 'string' || !SHA256.test(sha256)) return { error: 'invalid_command' };
    const file = path.join(this.folder, Buffer.from(runId).toString('hex'), `${sha256}.text`);
    let bytes;
    try {
      bytes = readRegular(file, TEXT_LIMIT) ?? inflate(readRegular(`${file}.gz`, TEXT_LIMIT));
    } catch {
      return { error: 'storage_unavailable' };
    }
    if (!bytes) return { error: 'result_not_found' };
    if (crypto.createHash('sha256').update(bytes).digest('hex') !== sha256) return { error: 'result_corrupt' };
    return { value: bytes.toString('utf8') };
  }

  // Compresses the parts of finished runs in place. Each archive is read back and checked against the
  // part's sha256 before the original goes, so a failure at any point loses nothing.
  archive(isFinishedRun) {
    const out = { version: 1, archivedRuns: 0, archivedParts: 0, savedBytes: 0 };
    for (const [runKey, used] of this.byRun) {
      const runId = Buffer.from(runKey, 'hex').toString('utf8');
      if (!isFinishedRun(runId)) continue;
      const runFolder = path.join(this.folder, runKey);
      let names;
      try {
        names = fs.readdirSync(runFolder);
      } catch {
        continue;
      }
      let saved = 0;
      let parts = 0;
      for (const name of names) {
        const match = /^([0-9a-f]{64})\.(text|media)$/.exec(name);
        if (!match) continue;
        const file = path.join(runFolder, name);
        try {
          const bytes = fs.readFileSync(file);
          if (crypto.createHash('sha256').update(bytes).digest('hex') !== match[1]) return { error: 'result_archive_corrupt' };
          const packed = zlib.gzipSync(bytes, { level: 9 });
          // Media that does not shrink stays as it is.
          if (packed.length >= bytes.length) continue;
          writeFileDurably(`${file}.gz`, packed);
          const back = zlib.gunzipSync(fs.readFileSync(`${file}.gz`));
          if (crypto.createHash('sha256').update(back).digest('hex') !== match[1]) {
            fs.rmSync(`${file}.gz`, { force: true });
            return { error: 'result_archive_corrupt' };
          }
          fs.rmSync(file);
          saved += bytes.length - packed.length;
          parts += 1;
          this.usedBytes -= bytes.length - packed.length;
          this.byRun.set(runKey, used - saved);
        } catch (err) {
          return { error: err && err.code === 'ENOSPC' ? 'disk_full' : 'storage_unavailable' };
        }
      }
      if (parts > 0) out.archivedRuns += 1;
      out.archivedParts += parts;
      out.savedBytes += saved;
    }
    return { value: { ...out, storage: this.status() } };
  }

  // The parts of a run that is gone from the record.
  dropRun(runId) {
    const runKey = Buffer.from(runId).toString('hex');
    try {
      fs.rmSync(path.join(this.folder, runKey), { recursive: true, force: true });
    } catch {
      return;
    }
    this.usedBytes -= this.byRun.get(runKey) ?? 0;
    this.byRun.delete(runKey);
  }

  status() {
    return { version: 1, usedBytes: this.usedBytes, quotaBytes: this.quotaBytes, runQuotaBytes: this.runQuotaBytes, runs: this.byRun.size };
  }

  increaseQuota() {
    const next = Math.min(this.quotaBytes * 2, Number.MAX_SAFE_INTEGER);
    try {
      writeFileDurably(path.join(this.folder, QUOTA_FILE), JSON.stringify({ quotaBytes: next }));
    } catch (err) {
      return { error: err && err.code === 'ENOSPC' ? 'disk_full' : 'storage_unavailable' };
    }
    this.quotaBytes = next;
    return { value: this.status() };
  }
}

// A regular file's bytes, or null when there is none; a link or an oversized file is refused.
function readRegular(file, limit) {
  let stat;
  try {
    stat = fs.lstatSync(file);
  } catch (err) {
    if (err && err.code === 'ENOENT') return null;
    throw err;
  }
  if (!stat.isFile() || stat.size > limit) throw new Error('unexpected result file');
  return fs.readFileSync(file);
}

function inflate(packed) {
  return packed && zlib.gunzipSync(packed, { maxOutputLength: TEXT_LIMIT });
}
