import { ok, fail, runInScope, event, isIdentifier } from './common.mjs';
import { snapshotOf } from '../run_state.mjs';

function effectOf(item) {
  return {
    operationId: item.operationId,
    toolId: item.toolId,
    turnIndex: item.turnIndex,
    status: item.reconciliation ? 'reconciled' : 'unknown',
    error: item.receipt?.error ?? null,
    reconciliationId: item.reconciliation?.reconciliationId ?? null,
    reconciledAt: item.reconciliation?.reconciledAt ?? null,
  };
}

function unknownEffects(run) {
  return run.evidence.filter((item) => item.receipt?.status === 'outcome_unknown');
}

export function effectReconciliations(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  return ok({ version: 1, runId: run.id, revision: run.revision, items: unknownEffects(run).map(effectOf) });
}

// Idempotent by reconciliation id: a repeat after a lost reply answers the same, the same id for
// another operation is a conflict.
export function reconcileEffect(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (!isIdentifier(p.operationId) || !isIdentifier(p.reconciliationId)) return fail('invalid_command');
  const earlier = run.reconciledEffects?.[p.reconciliationId];
  if (earlier !== undefined && Object.hasOwn(run.reconciledEffects, p.reconciliationId)) {
    if (earlier !== p.operationId) return fail('operation_conflict');
    const item = run.evidence.find((x) => x.operationId === p.operationId);
    return ok({ run: snapshotOf(run), reconciliation: effectOf(item) });
  }
  const item = unknownEffects(run).find((x) => x.operationId === p.operationId);
  if (!item) return fail('effect_not_found');
  if (item.reconciliation) return ok({ run: snapshotOf(run), reconciliation: effectOf(item) });
  const c = ctx.store.commit(run, event(ctx, 'effect_reconciled', {
    operationId: p.operationId,
    reconciliationId: p.reconciliationId,
    nextWorkId: `work:${ctx.uuid()}`,
    toolWorkIds: run.pendingCalls.map(() => `work:${ctx.uuid()}`),
  }));
  return c.error ? c : ok({ run: snapshotOf(run), reconciliation: effectOf(item) });
}
