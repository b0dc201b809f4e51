import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { writeFileDurably } from '../lib/journal.mjs';
import { tempFolder } from './support/kernel.mjs';

test('a durable write replaces a leftover temporary file and never writes through a link planted there', () => {
  const folder = tempFolder();
  const victim = path.join(folder, 'victim');
  fs.writeFileSync(victim, 'keep');
  const target = path.join(folder, 'state.journal');
  fs.symlinkSync(victim, `${target}.tmp`);
  writeFileDurably(target, 'new\n');
  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep');
  assert.equal(fs.readFileSync(target, 'utf8'), 'new\n');
  fs.writeFileSync(`${target}.tmp`, 'half');
  writeFileDurably(target, 'newer\n');
  assert.equal(fs.readFileSync(target, 'utf8'), 'newer\n');
  assert.equal(fs.existsSync(`${target}.tmp`), false);
});
