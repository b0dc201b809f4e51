// The running phase of a started job, inside this folder only.
#pragma once

#include "agent_jobs/agent_jobs.h"

namespace velquin::agent_jobs {

// Starts a watcher thread that spawns the isolated command of a freshly recorded job, copies
// its output, obeys its time limit and cancellation, probes a server's readiness and records
// its end; returns once the command runs. A spawn that fails marks the job not started. Fails
// only when a record or the output file cannot be written.
Status run_started_job(JobStore& store, const std::shared_ptr<JobEntry>& entry,
                       agent_command_sandbox::IsolatedCommand isolated);

}  // namespace velquin::agent_jobs
