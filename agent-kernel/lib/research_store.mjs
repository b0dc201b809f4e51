import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { writeFileDurably } from './journal.mjs';
import { encodeCanonical } from './frames.mjs';

const PACKAGE_FILE = 'package.json';
const MANIFEST_FILE = 'manifest.json';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function storageCode(err) {
  return err && (err.code === 'ENOSPC' || err.code === 'EDQUOT') ? 'disk_full' : 'storage_unavailable';
}

// Research packages of finished runs: one folder per package, named by the sha256 of its content,
// so that exporting the same run twice gives the same package and any change to it is seen.
export class ResearchStore {
  constructor(folder) {
    this.folder = path.resolve(folder);
  }

  folderOf(packageId) {
    return path.join(this.folder, packageId);
  }

  // Returns {value: {packageId, path}} or {error}.
  write(content) {
    const bytes = Buffer.from(encodeCanonical(content), 'utf8');
    const packageId = sha256(bytes);
    const folder = this.folderOf(packageId);
    if (this.verify(packageId).value) return { value: { packageId, path: folder } };
    const manifest = { version: 1, packageId, files: [{ name: PACKAGE_FILE, sha256: packageId, bytes: bytes.length }] };
    try {
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      writeFileDurably(path.join(folder, PACKAGE_FILE), bytes);
      writeFileDurably(path.join(folder, MANIFEST_FILE), encodeCanonical(manifest));
    } catch (err) {
      return { error: storageCode(err) };
    }
    return { value: { packageId, path: folder } };
  }

  // Reads the package back and checks every file against the manifest and the package id.
  verify(packageId) {
    const folder = this.folderOf(packageId);
    let manifest;
    let bytes;
    try {
      if (!fs.lstatSync(folder).isDirectory()) return { error: 'research_package_corrupt' };
    } catch {
      return { error: 'research_package_not_found' };
    }
    try {
      manifest = JSON.parse(fs.readFileSync(path.join(folder, MANIFEST_FILE), 'utf8'));
      bytes = fs.readFileSync(path.join(folder, PACKAGE_FILE));
    } catch {
      return { error: 'research_package_corrupt' };
    }
    const entry = Array.isArray(manifest?.files) ? manifest.files.find((f) => f?.name === PACKAGE_FILE) : null;
    const digest = sha256(bytes);
    if (manifest?.packageId !== packageId || digest !== packageId || entry?.sha256 !== digest || entry?.bytes !== bytes.length) {
      return { error: 'research_package_corrupt' };
    }
    try {
      return { value: { packageId, path: folder, content: JSON.parse(bytes.toString('utf8')) } };
    } catch {
      return { error: 'research_package_corrupt' };
    }
  }
}
