import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// Files of the run's project folder as the service writes them. Every path the model gives is
// relative; it is resolved on canonical paths (links resolved by the file system) and must stay
// inside the canonical project folder, so neither "..", an absolute path nor a link can lead out.

export const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const FILE_LIMIT = 4 * 1024 * 1024;

export class FileError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

export function projectFolder(cwd) {
  if (typeof cwd !== 'string' || cwd === '' || !path.isAbsolute(cwd)) throw new FileError('snapshot_workspace_required');
  let real;
  try {
    real = fs.realpathSync(cwd);
  } catch {
    throw new FileError('snapshot_workspace_required');
  }
  if (!fs.statSync(real).isDirectory()) throw new FileError('snapshot_workspace_required');
  return real;
}

function inside(root, target) {
  return target === root || target.startsWith(root.endsWith(path.sep) ? root : root + path.sep);
}

// The relative path checked and split; "." parts dropped.
export function relativeParts(rel) {
  if (typeof rel !== 'string' || rel === '' || rel.length > 4096 || rel.includes('\u0000')) throw new FileError('snapshot_path_invalid');
  if (path.isAbsolute(rel) || /^[A-Za-z]:/.test(rel) || rel.startsWith('\\')) throw new FileError('snapshot_path_invalid');
  const parts = rel.split(/[\\/]/).filter((p) => p !== '' && p !== '.');
  if (parts.length === 0 || parts.some((p) => p === '..')) throw new FileError('snapshot_path_invalid');
  return parts;
}

// Resolves the target: {full, exists}. A missing file is resolved through its deepest existing folder.
export function resolveTarget(root, rel) {
  const parts = relativeParts(rel);
  const joined = path.join(root, ...parts);
  let real;
  try {
    real = fs.realpathSync(joined);
  } catch {
    real = null;
  }
  if (real) {
    if (!inside(root, real)) throw new FileError('snapshot_symlink');
    const st = fs.statSync(real);
    if (!st.isFile()) throw new FileError('snapshot_file_type');
    if (st.size > FILE_LIMIT) throw new FileError('snapshot_file_limit');
    return { full: real, exists: true, rel: parts.join('/') };
  }
  // A dangling link at the end would be followed by the write: refused.
  try {
    if (fs.lstatSync(joined).isSymbolicLink()) throw new FileError('snapshot_symlink');
  } catch (err) {
    if (err instanceof FileError) throw err;
  }
  let k = parts.length - 1;
  let base = null;
  while (k >= 0) {
    try {
      base = fs.realpathSync(path.join(root, ...parts.slice(0, k)));
      break;
    } catch {
      k -= 1;
    }
  }
  if (base === null || !inside(root, base)) throw new FileError('snapshot_symlink');
  // What does not resolve must not exist at all: a dangling link on the way would be followed.
  for (let j = k + 1; j <= parts.length; j += 1) {
    let found = false;
    try {
      fs.lstatSync(path.join(base, ...parts.slice(k, j)));
      found = true;
    } catch {
      // Missing, as it should be.
    }
    if (found) throw new FileError('snapshot_symlink');
  }
  if (!fs.statSync(base).isDirectory()) throw new FileError('snapshot_file_type');
  return { full: path.join(base, ...parts.slice(k)), exists: false, rel: parts.join('/'), missingFrom: base };
}

export function readTarget(target) {
  return target.exists ? fs.readFileSync(target.full) : null;
}

// Replaces the file whole: a temporary file beside it, then a rename, so a crash leaves old or new.
export function writeTarget(target, bytes) {
  fs.mkdirSync(path.dirname(target.full), { recursive: true });
  const tmp = path.join(path.dirname(target.full), `.${path.basename(target.full)}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  const fd = fs.openSync(tmp, 'wx', 0o644);
  try {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    if (target.exists) fs.chmodSync(tmp, fs.statSync(target.full).mode & 0o7777);
    fs.renameSync(tmp, target.full);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}

export function removeTarget(target) {
  fs.rmSync(target.full, { force: true });
}
