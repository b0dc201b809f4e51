import crypto from 'node:crypto';

const TERMINAL = new Set(['completed', 'failed', 'cancelled', 'budget_exhausted', 'blocked']);

// Plays the front end's executor: polls Work, claims each item and completes it from a script.
// `script(run)` gives the model outcome for the run's next step; tools answer with their arguments.
export async function drive(kernel, runId, script, { executorId = crypto.randomUUID(), maxPasses = 200 } = {}) {
  for (let pass = 0; pass < maxPasses; pass += 1) {
    const run = await kernel.call('Snapshot', { runId });
    if (TERMINAL.has(run.state)) return run;
    // an executor that did not start the run attaches to it first, as a page that takes it over does
    if (run.executorId && run.executorId !== executorId) await kernel.call('Recover', { runId, executorId });
    const { work } = await kernel.call('Work', { runId, executorId });
    for (const item of work) await runItem(kernel, item, script, executorId);
  }
  throw new Error('run did not finish');
}

export async function runItem(kernel, item, script, executorId) {
  if (item.kind === 'tool' && item.needsApproval) {
    await kernel.call('PermitWork', { workId: item.id, executorId, allowed: true });
    return;
  }
  const { claimed } = await kernel.call('Claim', { workId: item.id, executorId });
  if (!claimed) return;
  if (item.kind === 'model') {
    const attemptId = `attempt:${crypto.randomUUID()}`;
    let admission = await kernel.call('BeginAttempt', { workId: item.id, executorId, attemptId, estimatedInputTokens: 10 });
    while (admission.queued) {
      await new Promise((r) => setTimeout(r, 20));
      admission = await kernel.call('BeginAttempt', { workId: item.id, executorId, attemptId, estimatedInputTokens: 10 });
    }
    if (!admission.accepted) return;
    await kernel.call('ReportAttempt', {
      workId: item.id, executorId, attemptId,
      report: { version: 2, status: 'succeeded', durationMs: 1, errorClass: null, errorCode: null, providerRequestId: null, providerGenerationId: null,
        usage: { inputTokens: 10, outputTokens: 5, cachedInputTokens: null, cacheWriteTokens: null, reasoningTokens: null } },
    });
    await kernel.call('Complete', { workId: item.id, executorId, result: script(item.run) });
    return;
  }
  await kernel.call('Complete', { workId: item.id, executorId, result: { status: 'succeeded', data: JSON.stringify(item.operation.arguments) } });
}
