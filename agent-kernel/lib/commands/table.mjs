import * as runs from './run_commands.mjs';
import * as works from './work_commands.mjs';
import * as jobs from './job_commands.mjs';
import * as results from './result_commands.mjs';
import * as accounting from './accounting_commands.mjs';
import * as tools from './tool_commands.mjs';
import * as effects from './effect_commands.mjs';
import * as files from './file_commands.mjs';
import * as research from './research_commands.mjs';
import * as helpers from './helper_commands.mjs';

// Every command the core may forward. What needs a side not built yet answers a not_built_* code,
// never a fake success.
export const COMMANDS = {
  Start: runs.start,
  Pause: runs.pause,
  Cancel: runs.cancel,
  Snapshot: runs.snapshot,
  RefreshMailTools: runs.refreshMailTools,
  Reconciliations: accounting.reconciliations,
  EffectReconciliations: effects.effectReconciliations,
  Steer: runs.steer,
  Resume: runs.resume,
  Answer: runs.answer,
  Events: runs.events,
  History: runs.history,
  Attempts: works.attempts,
  Recover: runs.recover,
  Release: runs.release,
  UndoFiles: files.undoFiles,
  PinResults: runs.pinResults,
  ExportResearch: research.exportResearch,
  VerifyResearch: research.verifyResearch,
  ReconcileEffect: effects.reconcileEffect,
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
  WriteFile: files.writeFile,
  ReadSource: tools.readSource,
  ResearchWeb: helpers.researchWeb,
  ExploreProject: helpers.exploreProject,
  ReadResearchFile: tools.readResearchFile,
  StoreToolResultPart: results.storeToolResultPart,
  ReadToolResultPart: results.readToolResultPart,
  PermitWork: works.permitWork,
  ReportModel: works.reportModel,
  BeginAttempt: works.beginAttempt,
  ReportAttempt: works.reportAttempt,
  BeginAuxiliary: accounting.beginAuxiliary,
  List: runs.list,
  ResultStorage: results.resultStorage,
  ArchiveResults: results.archiveResults,
  ExecutorStatus: works.executorStatus,
  IncreaseResultQuota: results.increaseResultQuota,
};
