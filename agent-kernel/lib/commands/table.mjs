import { fail } from './common.mjs';
import * as runs from './run_commands.mjs';
import * as works from './work_commands.mjs';
import * as jobs from './job_commands.mjs';
import * as results from './result_commands.mjs';
import * as accounting from './accounting_commands.mjs';
import * as tools from './tool_commands.mjs';

const notBuilt = () => fail('not_built');

// Every command the core may forward. Those not built yet answer not_built, never a fake success.
export const COMMANDS = {
  Start: runs.start,
  Pause: runs.pause,
  Cancel: runs.cancel,
  Snapshot: runs.snapshot,
  RefreshMailTools: notBuilt,
  Reconciliations: accounting.reconciliations,
  EffectReconciliations: notBuilt,
  Steer: runs.steer,
  Resume: runs.resume,
  Answer: runs.answer,
  Events: notBuilt,
  History: runs.history,
  Attempts: works.attempts,
  Recover: runs.recover,
  UndoFiles: notBuilt,
  PinResults: runs.pinResults,
  ExportResearch: notBuilt,
  VerifyResearch: notBuilt,
  ReconcileEffect: notBuilt,
  ReconcileHistory: accounting.reconcileHistory,
  Jobs: jobs.jobs,
  CancelJob: jobs.cancelJob,
  JobOutput: jobs.jobOutput,
  IncreaseJobQuota: jobs.increaseJobQuota,
  Work: works.work,
  Claim: works.claim,
  Complete: works.complete,
  Fail: works.failWork,
  ReadFile: tools.readFile,
  WriteFile: notBuilt,
  ReadSource: notBuilt,
  ResearchWeb: notBuilt,
  ExploreProject: notBuilt,
  ReadResearchFile: notBuilt,
  StoreToolResultPart: results.storeToolResultPart,
  PermitWork: works.permitWork,
  ReportModel: works.reportModel,
  BeginAttempt: works.beginAttempt,
  ReportAttempt: works.reportAttempt,
  BeginAuxiliary: accounting.beginAuxiliary,
  List: runs.list,
  ResultStorage: results.resultStorage,
  ArchiveResults: notBuilt,
  ExecutorStatus: works.executorStatus,
  IncreaseResultQuota: results.increaseResultQuota,
};
