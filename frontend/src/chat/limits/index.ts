export * from "./limits";
export { LimitsDialog, RunDetails, detailRows, type LimitsDialogProps } from "./LimitsDialog";
export { useLimitResume, limitStoppedAnswer, type LimitResumeDeps } from "./useLimitResume";
