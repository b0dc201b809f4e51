import { ok, fail, runInScope, isIdentifier, event, digestOf } from './common.mjs';
import { isTerminal } from '../run_state.mjs';

const CATEGORIES = new Set(['probe', 'review', 'catalog', 'history', 'compaction']);
const REMEMBERED = 4096;

// ctx.auxiliary holds the answers by reservation id, so that a repeat after a lost reply counts once.
function remember(answers, key, answer) {
  if (answers.size >= REMEMBERED) answers.delete(answers.keys().next().value);
  answers.set(key, answer);
  return ok(answer);
}

export function beginAuxiliary(ctx, p) {
  if (!isIdentifier(p.reservationId) || !CATEGORIES.has(p.category)) return fail('invalid_command');
  if (!Number.isSafeInteger(p.httpAllowance) || p.httpAllowance < 1 || p.httpAllowance > 9) return fail('invalid_command');
  const key = JSON.stringify([p.scope.accountId, p.scope.workspaceId, p.reservationId]);
  const answers = ctx.auxiliary;
  if (answers.has(key)) return ok(answers.get(key));
  if (typeof p.runId !== 'string') return remember(answers, key, { accepted: true });
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (isTerminal(run)) return remember(answers, key, { accepted: false, reason: 'terminal_run' });
  const limit = run.execution.budget?.httpAttempts;
  if (Number.isSafeInteger(limit) && run.execution.httpAttempts + p.httpAllowance > limit) {
    return remember(answers, key, { accepted: false, reason: 'budget_exhausted' });
  }
  const c = ctx.store.commit(run, event(ctx, 'auxiliary_reserved', {
    reservationId: p.reservationId, category: p.category, httpAllowance: p.httpAllowance,
  }));
  return c.error ? c : remember(answers, key, { accepted: true });
}

export function reconcileHistory(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (!isIdentifier(p.reconciliationId) || !p.batch || typeof p.batch !== 'object') return fail('invalid_command');
  const digest = digestOf(p.batch);
  const seenAll = run.reconciliations?.seen ?? {};
  const seen = Object.hasOwn(seenAll, p.reconciliationId) ? seenAll[p.reconciliationId] : undefined;
  if (seen !== undefined) {
    if (seen !== digest) return fail('operation_conflict');
    return ok(run.reconciliations.last?.reconciliationId === p.reconciliationId ? run.reconciliations.last : { version: 1, runId: run.id, reconciliationId: p.reconciliationId });
  }
  const c = ctx.store.commit(run, event(ctx, 'history_reconciled', { reconciliationId: p.reconciliationId, batch: p.batch, digest }));
  return c.error ? c : ok(run.reconciliations.last);
}

export function reconciliations(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const rec = r.value.reconciliations;
  return ok({ last: rec?.last ?? null, readOperations: rec?.readOperations ?? 0 });
}
