import { fail, runInScope, isIdentifier } from './common.mjs';

// File checkpoints come from verified writes through the service; without a native write request there
// are none, so every checkpoint asked for is unknown. The chat and the checkpoint id are still checked
// first, so a command meant for another chat never learns about this run.
export function undoFiles(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r.error === 'not_found' ? fail('snapshot_not_found') : r;
  const run = r.value;
  if (!isIdentifier(p.chatId) || !isIdentifier(p.checkpointId)) return fail('invalid_command');
  if (run.chatId !== p.chatId) return fail('snapshot_scope_mismatch');
  return fail('snapshot_not_found');
}
