export * from "./limits";
export { LimitsDialog, RunDetails, type LimitsDialogProps, type RunAccounting } from "./LimitsDialog";
export { useLimitResume, limitStoppedAnswer, type LimitResumeDeps } from "./useLimitResume";
