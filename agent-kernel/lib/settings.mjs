// Limits and timers of the service in one place. The core starts the service with a cleared
// environment, so only tests set these variables (to shorten waits).
function intFrom(env, name, fallback) {
  const value = Number.parseInt(env[name] ?? '', 10);
  return Number.isSafeInteger(value) && value > 0 ? value : fallback;
}

function countFrom(env, name, fallback) {
  const value = Number.parseInt(env[name] ?? '', 10);
  return Number.isSafeInteger(value) && value >= 0 ? value : fallback;
}

export function loadSettings(env) {
  return {
    claimLeaseMs: intFrom(env, 'VELQUIN_KERNEL_CLAIM_LEASE_MS', 120_000),
    nativeTimeoutMs: intFrom(env, 'VELQUIN_KERNEL_NATIVE_TIMEOUT_MS', 8_000),
    attemptSlots: intFrom(env, 'VELQUIN_KERNEL_ATTEMPT_SLOTS', 4),
    maxLiveRuns: intFrom(env, 'VELQUIN_KERNEL_MAX_LIVE_RUNS', 64),
    resultQuotaBytes: intFrom(env, 'VELQUIN_KERNEL_RESULT_QUOTA_BYTES', 256 * 1024 * 1024),
    runResultQuotaBytes: intFrom(env, 'VELQUIN_KERNEL_RUN_RESULT_QUOTA_BYTES', 64 * 1024 * 1024),
    finishedRunsKept: intFrom(env, 'VELQUIN_KERNEL_FINISHED_RUNS_KEPT', 1000),
    finishedRunDays: intFrom(env, 'VELQUIN_KERNEL_FINISHED_RUN_DAYS', 30),
    finishedRunsResident: intFrom(env, 'VELQUIN_KERNEL_FINISHED_RUNS_RESIDENT', 8),
    runCheckpointBytes: intFrom(env, 'VELQUIN_KERNEL_RUN_CHECKPOINT_BYTES', 64 * 1024 * 1024),
    helperReplyMs: intFrom(env, 'VELQUIN_KERNEL_HELPER_REPLY_MS', 7_000),
    exploreMs: intFrom(env, 'VELQUIN_KERNEL_EXPLORE_MS', 180_000),
    researchMs: intFrom(env, 'VELQUIN_KERNEL_RESEARCH_MS', 240_000),
    executorSilenceMs: countFrom(env, 'VELQUIN_KERNEL_EXECUTOR_SILENCE_MS', 5_000),
    plainModelMemoryMs: intFrom(env, 'VELQUIN_KERNEL_PLAIN_MODEL_MEMORY_MS', 6 * 60 * 60 * 1000),
    journalSyncMs: intFrom(env, 'VELQUIN_KERNEL_JOURNAL_SYNC_MS', 100),
    exitGraceMs: 3_000,
  };
}
