import { isTerminal } from './run_state.mjs';

// Model requests across all runs share a few slots; each run's requests share its budget.
export function liveAttempts(ctx) {
  let n = 0;
  for (const run of ctx.store.all()) {
    if (isTerminal(run)) continue;
    for (const a of run.attempts) {
      if (a.status === 'started' && run.work[a.workId]?.state === 'claimed') n += 1;
    }
  }
  return n;
}

export function budgetReached(run) {
  const b = run.execution.budget;
  const x = run.execution;
  if (!b) return false;
  if (Number.isInteger(b.modelRequests) && x.modelRequests >= b.modelRequests) return true;
  if (Number.isInteger(b.totalTokens) && x.totalTokens >= b.totalTokens) return true;
  if (typeof b.spendRub === 'number' && x.spendRub >= b.spendRub) return true;
  if (Number.isInteger(b.activeMs) && x.activeMs >= b.activeMs) return true;
  return false;
}

