import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startKernel, tempFolder, startCommand, actionsOutcome } from './support/kernel.mjs';

const NAMES = ['Start', 'Pause', 'Cancel', 'Snapshot', 'RefreshMailTools', 'Reconciliations', 'EffectReconciliations', 'Steer',
  'Resume', 'Answer', 'Events', 'History', 'Attempts', 'Recover', 'Release', 'UndoFiles', 'PinResults', 'ExportResearch', 'VerifyResearch',
  'ReconcileEffect', 'ReconcileHistory', 'Jobs', 'CancelJob', 'JobOutput', 'IncreaseJobQuota', 'Work', 'Claim', 'Complete', 'Fail',
  'ReadFile', 'WriteFile', 'ReadSource', 'ResearchWeb', 'ExploreProject', 'ReadResearchFile', 'StoreToolResultPart', 'ReadToolResultPart', 'PermitWork',
  'ReportModel', 'BeginAttempt', 'ReportAttempt', 'BeginAuxiliary', 'List', 'ResultStorage', 'ArchiveResults', 'ExecutorStatus',
  'IncreaseResultQuota'];

// Every command of the table is answered once: its main path on a live run, and its refusal for a
// run or work item that does not exist (or the honest not_built).
test('each command answers its main path and its refusal', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  kernel.nativeHandler = () => ({ ok: true, result: [] });
  const e = 'exec-1';
  const run = await kernel.call('Start', startCommand());
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: e });
  await kernel.call('Claim', { workId: model.id, executorId: e });
  await kernel.call('BeginAttempt', { workId: model.id, executorId: e, attemptId: 'attempt:0', estimatedInputTokens: 1 });
  await kernel.call('Complete', { workId: model.id, executorId: e, result: actionsOutcome([{ toolId: 'read' }, { toolId: 'read' }]) });
  const { work: [tool, tool2] } = await kernel.call('Work', { runId: run.id, executorId: e });
  const other = await kernel.call('Start', startCommand({ top: { chatId: 'chat-2' } }));
  const { work: [model2] } = await kernel.call('Work', { runId: other.id, executorId: e });
  const R = { runId: run.id };
  const W = { workId: tool.id, executorId: e };
  const M = { workId: model2.id, executorId: e };
  const T2 = { workId: tool2.id, executorId: e };
  const missingRun = { runId: 'run_none' };
  const missingWork = { workId: 'work:none', executorId: e };
  const batch = { version: 1, profile: '', records: [], source: 'manual', readOperations: 0, status: 'complete' };
  const report = { version: 2, status: 'succeeded', durationMs: 1, errorClass: null, errorCode: null, providerRequestId: null,
    providerGenerationId: null, usage: { inputTokens: 1, outputTokens: 1, cachedInputTokens: null, cacheWriteTokens: null, reasoningTokens: null } };
  const rows = [
    ['Start', startCommand({ top: { chatId: 'chat-3' } }), 'ok', startCommand(), 'active_run_conflict'],
    ['Snapshot', R, 'ok', missingRun, 'not_found'],
    ['List', { chatId: 'chat-1' }, 'ok', null, null],
    ['Work', { ...R, executorId: e }, 'ok', { ...missingRun, executorId: e }, 'not_found'],
    ['Claim', W, 'ok', missingWork, 'work_not_found'],
    ['StoreToolResultPart', { ...W, part: { kind: 'text', index: 0, text: 'x' } }, 'ok', { ...W, part: { kind: 'text', index: 2, text: 'x' } }, 'invalid_result_part'],
    ['ReadToolResultPart', { ...R, reference: `result:${crypto.createHash('sha256').update('x').digest('hex')}` }, 'ok', { ...R, reference: 'result:../x' }, 'invalid_command'],
    ['Complete', { ...W, result: { status: 'succeeded', data: 'x' } }, 'ok', { ...W, result: { status: 'succeeded', data: 'y' } }, 'operation_conflict'],
    ['Claim', { workId: tool2.id, executorId: e }, 'ok', null, null],
    ['Fail', { workId: tool2.id, executorId: 'someone', error: { code: 'x' } }, 'run_held', missingWork, 'work_not_found'],
    ['ReadFile', { workId: tool2.id, executorId: e }, 'snapshot_workspace_required', missingWork, 'work_not_found'],
    ['WriteFile', T2, 'snapshot_tool_not_supported', missingWork, 'work_not_found'],
    ['ReadSource', T2, 'tool_mismatch', missingWork, 'work_not_found'],
    ['ResearchWeb', T2, 'tool_mismatch', W, 'work_not_claimed'],
    ['ExploreProject', T2, 'tool_mismatch', missingWork, 'work_not_found'],
    ['ReadResearchFile', T2, 'research_unavailable', missingWork, 'work_not_found'],
    ['Claim', M, 'ok', null, null],
    ['BeginAttempt', { ...M, attemptId: 'attempt:1', estimatedInputTokens: 5 }, 'ok', { ...missingWork, attemptId: 'attempt:1', estimatedInputTokens: 5 }, 'work_not_found'],
    ['ReportAttempt', { ...M, attemptId: 'attempt:1', report }, 'ok', { ...M, attemptId: 'attempt:9', report }, 'not_found'],
    ['ReportModel', { ...M, report: { version: 1, phase: 'work', status: 'streaming', durationMs: 1, channels: {}, inputTokens: 1, outputTokens: 1 } }, 'ok', missingWork, 'work_not_found'],
    ['Attempts', { runId: other.id, offset: 0, limit: 128 }, 'ok', missingRun, 'not_found'],
    ['PermitWork', { ...M, allowed: true }, 'work_not_found', missingWork, 'work_not_found'],
    ['Steer', { runId: other.id, inputId: 'in-1', text: 'уточнение' }, 'ok', { ...missingRun, inputId: 'i', text: 't' }, 'not_found'],
    ['History', { ...R, kind: 'evidence', offset: 0, limit: 32 }, 'ok', { ...missingRun, kind: 'turns' }, 'not_found'],
    ['Answer', { ...R, questionId: 'q', answer: 'да' }, 'not_found', { ...missingRun, questionId: 'q', answer: 'да' }, 'not_found'],
    ['Pause', { runId: other.id }, 'ok', missingRun, 'not_found'],
    ['Resume', { runId: other.id, interruptionId: 'interruption:wrong' }, 'conflict', { ...missingRun, interruptionId: 'i' }, 'not_found'],
    ['Release', { ...R, executorId: e, epoch: 0 }, 'ok', { ...R, executorId: e, epoch: 'x' }, 'invalid_command'],
    ['Recover', { ...R, executorId: 'exec-2' }, 'ok', { ...missingRun, executorId: e }, 'not_found'],
    ['PinResults', { ...R, pinned: true }, 'ok', { ...missingRun, pinned: true }, 'not_found'],
    ['ReconcileHistory', { ...R, reconciliationId: 'rec-1', batch }, 'ok', { ...missingRun, reconciliationId: 'r', batch }, 'not_found'],
    ['Reconciliations', R, 'ok', missingRun, 'not_found'],
    ['BeginAuxiliary', { reservationId: 'aux:1', category: 'probe', httpAllowance: 1, ...R }, 'ok', { reservationId: 'aux:2', category: 'probe', httpAllowance: 1, ...missingRun }, 'not_found'],
    ['Jobs', R, 'ok', missingRun, 'not_found'],
    ['CancelJob', { ...R, jobId: 'job-1' }, 'ok', { ...missingRun, jobId: 'job-1' }, 'not_found'],
    ['JobOutput', { ...R, jobId: 'job-1', offset: 0, limit: 10 }, 'ok', { ...missingRun, jobId: 'job-1' }, 'not_found'],
    ['IncreaseJobQuota', R, 'ok', missingRun, 'not_found'],
    ['ResultStorage', {}, 'ok', null, null],
    ['IncreaseResultQuota', {}, 'ok', null, null],
    ['ExecutorStatus', {}, 'ok', null, null],
    ['Events', { ...R, afterSequence: 0 }, 'ok', { ...R, afterSequence: -1 }, 'invalid_event_cursor'],
    ['RefreshMailTools', R, 'mail_tools_absent', missingRun, 'not_found'],
    ['EffectReconciliations', R, 'ok', missingRun, 'not_found'],
    ['ReconcileEffect', { ...R, operationId: tool2.operation.id, reconciliationId: 'r' }, 'ok', { ...missingRun, operationId: 'o', reconciliationId: 'r' }, 'not_found'],
    ['UndoFiles', { ...R, chatId: 'chat-1', checkpointId: 'k' }, 'snapshot_not_found', { ...R, chatId: 'chat-9', checkpointId: 'k' }, 'snapshot_scope_mismatch'],
    ['ExportResearch', { ...R, chatId: 'chat-1' }, 'research_unavailable', { ...missingRun, chatId: 'chat-1' }, 'not_found'],
    ['VerifyResearch', { ...R, chatId: 'chat-1', packageId: 'a'.repeat(64) }, 'research_unavailable', { ...R, chatId: 'chat-9', packageId: 'a'.repeat(64) }, 'not_found'],
    ['ArchiveResults', {}, 'ok', null, null],
    ['Cancel', R, 'ok', missingRun, 'not_found'],
  ];
  assert.deepEqual(new Set(rows.map((row) => row[0])), new Set(NAMES), 'the table covers every command');
  for (const [command, fields, expected, badFields, badCode] of rows) {
    assert.equal(await kernel.code(command, fields), expected, `${command} main path`);
    if (badFields) assert.equal(await kernel.code(command, badFields), badCode, `${command} refusal`);
  }
  assert.equal(await kernel.code('Snapshot', R, { accountId: 'acc-2', workspaceId: 'desktop' }), 'not_found', 'another scope sees nothing');
});
