import { ok, fail, workInScope } from './common.mjs';

function claimedCall(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  if (w.kind !== 'tool') return fail('work_not_found');
  if (w.state !== 'claimed' || w.executorId !== p.executorId) return fail('work_not_claimed');
  const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
  if (!call) return fail('work_not_found');
  return ok({ run, call });
}

function lineNumber(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : undefined;
}

// Reads a window of a project file through the core's file reader, which keeps the read inside the
// run's project folder; the model's path is only passed on, never opened here.
export async function readFile(ctx, p) {
  const r = claimedCall(ctx, p);
  if (r.error) return r;
  const { run, call } = r.value;
  const root = run.request?.binding?.cwd;
  if (typeof root !== 'string' || root === '') return fail('snapshot_workspace_required');
  const args = call.arguments && typeof call.arguments === 'object' ? call.arguments : {};
  const file = args.path ?? args.file_path;
  if (typeof file !== 'string' || file === '' || file.includes('\u0000')) return fail('snapshot_path_invalid');
  const payload = { root, path: file };
  const startLine = lineNumber(args.start_line ?? args.startLine);
  const lineCount = lineNumber(args.line_count ?? args.lineCount);
  if (startLine !== undefined) payload.start_line = startLine;
  if (lineCount !== undefined) payload.line_count = lineCount;
  const answer = await ctx.native.request('ProjectRead', payload);
  if (answer.error) return fail(answer.error);
  return ok(answer.value);
}
