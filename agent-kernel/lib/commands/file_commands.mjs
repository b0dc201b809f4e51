import { ok, fail, runInScope, isIdentifier, event } from './common.mjs';
import { snapshotOf, FINAL_STATES, isTerminal } from '../run_state.mjs';
import { claimedCall } from './tool_commands.mjs';
import { FileError, projectFolder, resolveTarget, readTarget, writeTarget, removeTarget, sha256 } from '../project_files.mjs';

const CONTENT_CHARS = 32000;
const CONTENT_BYTES = 32768;
const WRITE_TOOLS = new Set(['project_write_file', 'project_edit_file']);

function claimedWrite(ctx, p) {
  const r = claimedCall(ctx, p);
  if (r.error) return r;
  const { run, call, name } = r.value;
  if (!WRITE_TOOLS.has(name)) return fail('snapshot_tool_not_supported');
  return ok({ run, call, name, args: call.arguments && typeof call.arguments === 'object' ? call.arguments : {} });
}

function asText(bytes) {
  const text = bytes.toString('utf8');
  if (text.includes('\u0000') || !Buffer.from(text, 'utf8').equals(bytes)) throw new FileError('snapshot_not_text');
  return text;
}

function boundedContent(value, code) {
  if (typeof value !== 'string') throw new FileError(code);
  if (value.length > CONTENT_CHARS || Buffer.byteLength(value) > CONTENT_BYTES) throw new FileError('snapshot_content_too_large');
  return value;
}

// The new content of a full write or an append, checked against the version the run last saw.
function writtenContent(run, target, current, args) {
  const content = boundedContent(args.content, 'snapshot_content_too_large');
  const mode = args.mode ?? 'overwrite';
  if (mode !== 'overwrite' && mode !== 'append') throw new FileError('snapshot_bad_mode');
  const expected = args.expected_sha256;
  if (expected !== undefined && expected !== null && expected !== 'absent' && !(typeof expected === 'string' && /^[0-9a-f]{64}$/.test(expected))) {
    throw new FileError('snapshot_expected_hash_invalid');
  }
  if (!current) {
    if (typeof expected === 'string' && expected !== 'absent') throw new FileError('snapshot_file_missing');
    return { bytes: Buffer.from(content, 'utf8') };
  }
  if (expected === 'absent') throw new FileError('snapshot_file_exists');
  const before = asText(current);
  if (mode === 'append') return { bytes: Buffer.from(before + content, 'utf8') };
  const basis = typeof expected === 'string' ? expected : run.verifiedFiles?.[target.rel];
  if (!basis) throw new FileError('snapshot_read_required');
  if (basis !== sha256(current)) throw new FileError('snapshot_version_changed');
  if (before.length >= 400 && content.length < before.length * 0.3 && args.overwrite_smaller !== true) throw new FileError('snapshot_smaller_write');
  return { bytes: Buffer.from(content, 'utf8') };
}

function editedContent(current, args) {
  if (!current) throw new FileError('snapshot_file_missing');
  if (typeof args.old_text !== 'string' || args.old_text === '') throw new FileError('snapshot_edit_missing');
  const replacement = boundedContent(args.new_text, 'snapshot_edit_missing');
  const before = asText(current);
  const count = before.split(args.old_text).length - 1;
  if (count === 0) throw new FileError('snapshot_edit_not_found');
  if (count > 1 && args.replace_all !== true) throw new FileError('snapshot_edit_ambiguous');
  const after = args.replace_all === true ? before.split(args.old_text).join(replacement) : before.replace(args.old_text, () => replacement);
  return { bytes: Buffer.from(after, 'utf8'), replacements: args.replace_all === true ? count : 1 };
}

function fileErrorCode(err) {
  if (err instanceof FileError) return err.code;
  return err && (err.code === 'ENOSPC' || err.code === 'EDQUOT') ? 'snapshot_disk_space' : 'file_write_failed';
}

// A verified write or edit inside the run's project folder. The original is kept in the run's
// checkpoint, and the intent is journaled, before the file changes; the new version becomes the
// run's verified version of the file.
export function writeFile(ctx, p) {
  const r = claimedWrite(ctx, p);
  if (r.error) return r;
  const { run, call, name, args } = r.value;
  try {
    const root = projectFolder(run.request?.binding?.cwd);
    const checkpoint = run.fileCheckpoint;
    if (checkpoint && checkpoint.projectPath !== root) return fail('snapshot_workspace_changed');
    if (checkpoint && checkpoint.status !== 'available') return fail('snapshot_run_restored');
    const target = resolveTarget(root, args.path);
    const current = readTarget(target);
    const next = name === 'project_edit_file' ? editedContent(current, args) : writtenContent(run, target, current, args);
    if (!checkpoint?.files.some((f) => f.path === target.rel)) {
      let original = null;
      if (current) {
        const saved = ctx.checkpoints.save(run.id, current);
        if (saved.error) return saved;
        original = saved.value;
      }
      const c = ctx.store.commit(run, event(ctx, 'file_checkpointed', {
        checkpointId: checkpoint?.id ?? `checkpoint:${ctx.uuid()}`, projectPath: root, path: target.rel, original, operationId: call.operationId,
      }));
      if (c.error) return c;
    }
    const after = sha256(next.bytes);
    writeTarget(target, next.bytes);
    const c = ctx.store.commit(run, event(ctx, 'file_written', { path: target.rel, sha256: after, operationId: call.operationId }));
    if (c.error) return c;
    const text = name === 'project_edit_file'
      ? `Изменено: ${target.full} (замен: ${next.replacements}).`
      : `Сохранено: ${target.full} (${next.bytes.length} байт).`;
    return ok({ version: 1, path: target.full, relativePath: target.rel, bytes: next.bytes.length, sha256: after, created: !current,
      replacements: next.replacements ?? null, text, change: { path: target.rel, beforeSha256: current ? sha256(current) : null, afterSha256: after } });
  } catch (err) {
    return fail(fileErrorCode(err));
  }
}

function restoreOne(ctx, run, root, file) {
  let target;
  try {
    target = resolveTarget(root, file.path);
  } catch {
    return false;
  }
  const current = readTarget(target);
  const now = current ? sha256(current) : null;
  if (now === file.original) return true;
  // Changed again by someone else since the run wrote it: left as it is.
  if (file.after !== null && now !== file.after) return false;
  if (file.original === null) {
    removeTarget(target);
    return true;
  }
  const bytes = ctx.checkpoints.read(run.id, file.original);
  if (!bytes) return false;
  writeTarget(target, bytes);
  return true;
}

export function undoFiles(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r.error === 'not_found' ? fail('snapshot_not_found') : r;
  const run = r.value;
  if (!isIdentifier(p.chatId) || !isIdentifier(p.checkpointId)) return fail('invalid_command');
  if (run.chatId !== p.chatId) return fail('snapshot_scope_mismatch');
  const checkpoint = run.fileCheckpoint;
  if (!checkpoint || checkpoint.id !== p.checkpointId) return fail('snapshot_not_found');
  if (!FINAL_STATES.has(run.state)) return fail('snapshot_run_active');
  if (checkpoint.status === 'undone') return ok({ run: snapshotOf(run) });
  let root;
  try {
    root = projectFolder(run.request?.binding?.cwd);
  } catch {
    return fail('snapshot_workspace_changed');
  }
  if (root !== checkpoint.projectPath) return fail('snapshot_workspace_changed');
  for (const other of ctx.store.all()) {
    if (other.id === run.id || isTerminal(other)) continue;
    try {
      if (projectFolder(other.request?.binding?.cwd) === root) return fail('snapshot_workspace_busy');
    } catch {
      // A live run without a usable folder does not share this one.
    }
  }
  const restored = [];
  try {
    for (const file of checkpoint.files) if (restoreOne(ctx, run, root, file)) restored.push(file.path);
  } catch (err) {
    if (restored.length === 0) return fail(fileErrorCode(err));
  }
  const c = ctx.store.commit(run, event(ctx, 'files_undone', { restored }));
  return c.error ? c : ok({ run: snapshotOf(run) });
}
