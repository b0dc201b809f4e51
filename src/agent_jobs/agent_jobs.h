// Agent jobs: job permits, the job store with its records and recovery, starting jobs inside the
// command isolation and watching them run, their status, output, listing and cancellation.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "agent_command_access/agent_command_access.h"
#include "agent_command_sandbox/agent_command_sandbox.h"
#include "base/base.h"
#include "lib/commands/commands.h"
#include "one_time_permits/one_time_permits.h"
#include "platform/platform.h"

namespace velquin::agent_jobs {

inline constexpr std::size_t kMaxPendingJobPermits = 64;

// Which job routes each run may start without asking, as the tool routes of the `Start` the
// front end began it with say. Bounded: the oldest run is forgotten first, and a forgotten run
// needs permits again.
class AutomaticJobRuns {
 public:
  explicit AutomaticJobRuns(std::size_t capacity = 4096) : capacity_(capacity) {}
  // From a `Start` command the kernel accepted and the run record it answered with: the routes of
  // the "velquin-project" server whose permission is "allow".
  void note_started_run(const Json& start_command, const Json& run);
  void allow(const Json& scope, std::string_view run_id, std::set<std::string> routes);
  bool allows(const Json& scope, std::string_view run_id, std::string_view route) const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> runs_;
  std::deque<std::string> order_;
};

struct AgentJobState {
  explicit AgentJobState(one_time_permits::Clock clock = one_time_permits::steady_clock())
      : permits(kMaxPendingJobPermits, std::move(clock)) {}

  // Each permit holds the job request it was issued for.
  one_time_permits::PermitStore<Json> permits;
  // How long an issued job permit can be redeemed.
  std::chrono::milliseconds permit_lifetime{90000};
  // Outlives the kernel connections, whose job stores consult it.
  std::shared_ptr<AutomaticJobRuns> automatic_runs = std::make_shared<AutomaticJobRuns>();
};

// A checked job request.
struct ValidatedJobRequest {
  fs::path project;
  std::string command;
  std::uint64_t timeout_secs = 0;
  std::optional<std::string> ready_url;
  std::optional<std::uint16_t> ready_port;
};

// "job_invalid_request" or "job_invalid_address" for a request that is not acceptable.
Result<ValidatedJobRequest> validate_job_request(const Json& request);
// Issues "job-permit-" + 64 hex characters for a valid request; the caller is checked first.
Result<Json> project_authorize_job(AgentJobState& state, const platform::Caller& caller, const Json& request);
// Uses the permit up; it applies only unexpired and to an equal request.
Status redeem_job_permit(AgentJobState& state, std::string_view permit, const Json& request);

// A JSON integer that is not negative, whether it was read as signed or unsigned; a fraction
// such as 512.0 is none.
std::optional<std::uint64_t> unsigned_integer(const Json* value);

// Equal values of equal kinds; an integer never equals a fraction.
bool same_json(const Json& a, const Json& b);

void register_job_permit_commands(commands::CommandTable& table);

// ---------------------------------------------------------------------------------------------
// The job store: one per kernel connection, shared by the request threads.

inline constexpr std::uint64_t kJobRecordLimit = 262144;
inline constexpr std::uint64_t kJobOutputLimit = 262144;
inline constexpr std::uint64_t kDefaultJobQuota = 256;
inline constexpr std::uint64_t kMaximumJobQuota = 4096;
inline constexpr std::size_t kMaxActiveJobs = 8;
inline constexpr std::uint64_t kJobMinimumFreeBytes = 67108864;

// Free bytes of the volume holding a folder; none when that cannot be told.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const fs::path&)>;
// statvfs: the bytes available to this process.
std::optional<std::uint64_t> volume_free_bytes(const fs::path& folder);

struct JobEntry {
  fs::path record_path;
  fs::path output_path;
  fs::path project;
  FreeSpaceProbe free_space;
  // The truth; the record file mirrors it after every change.
  Guarded<Json> record;
  std::atomic<bool> cancel_requested{false};
};

struct JobStoreOptions {
  FreeSpaceProbe free_space = volume_free_bytes;
  agent_command_sandbox::IsolationSettings isolation;
  // How often the running phase rewrites a record whose output grows.
  std::chrono::milliseconds output_flush_interval{250};
  // The runs whose configuration lets them start jobs without a permit.
  std::shared_ptr<const AutomaticJobRuns> automatic_runs = std::make_shared<AutomaticJobRuns>();
};

class JobStore {
 public:
  JobStore(fs::path jobs_folder, JobStoreOptions options);
  // Ends every job still running and waits for its watcher.
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const fs::path jobs_folder;
  const JobStoreOptions options;
  Guarded<std::map<std::string, std::shared_ptr<JobEntry>>> table;
  Guarded<std::set<std::string>> cancelled_runs;
  Guarded<std::uint64_t> quota{std::in_place, kDefaultJobQuota};
  std::atomic<bool> closed{false};
  // What recovery did to files it could not keep as they were: moved aside or pruned.
  Guarded<std::vector<std::string>> recovery_notes;

  // Keeps the thread that watches a started job until it has set `done` or the store ends;
  // threads already done are joined here.
  void adopt_watcher(std::thread watcher, std::shared_ptr<std::atomic<bool>> done);

 private:
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Guarded<std::vector<Watcher>> watchers_;
};

// Replaces the file at `target` with the compact JSON of `value`, durably: "job_storage_limit"
// over 262,144 bytes, any other trouble "job_storage_unavailable".
Status write_job_record(const fs::path& target, const Json& value);
// An open descriptor for reading and writing; `create_new` fails when the file exists.
Result<int> open_job_file(const fs::path& path, bool create_new);
std::uint64_t unix_time_ms();
// The lower-case SHA-256 hex of the job id: the name of its ".json" and ".output" files.
std::string job_file_stem(std::string_view job_id);
// The compact JSON of [scope, run id].
std::string run_key(const Json& scope, const Json& run_id);
Status mark_job_not_started(JobEntry& entry);
Status mark_job_outcome_unknown(JobEntry& entry);
std::size_t count_active_jobs(const std::map<std::string, std::shared_ptr<JobEntry>>& table);
bool job_state_active(const Json& record);

// Builds the store from the kernel's private folder: its "jobs" folder, quota and records;
// jobs left active are cleaned up and marked "outcome_unknown". An unreadable record is moved
// aside and the oldest finished jobs are pruned past the quota, both noted in `recovery_notes`.
Result<std::shared_ptr<JobStore>> recover_agent_jobs(const fs::path& kernel_folder, JobStoreOptions options = {});

// ---------------------------------------------------------------------------------------------
// Process trees of job records

struct ProcessTree {
  std::map<std::uint32_t, Json> children;
  Json identity;
  Json process_scope;
};
ProcessTree read_process_tree(const Json& record);
// Ends the recorded children still alive as the same processes, then waits up to 2 seconds:
// true when none remains.
bool wait_process_tree_children(ProcessTree& tree);
Json process_tree_children_json(const ProcessTree& tree);
// The start time /proc gives a process (clock ticks since boot), none when it does not run.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// ---------------------------------------------------------------------------------------------
// Job requests, starting, status, output, listing and cancelling. Every operation takes the
// native request's payload and answers the value or an error whose message is the code.

struct StartRequest {
  std::string job_id;
  std::string run_id;
  bool shell_route = false;
  Json request;  // the job request, as a permit was issued for it
  Json binding;
};
// "JobStart"'s payload -> identifiers, route, job request and binding; "job_invalid_request".
Result<StartRequest> build_start_request(const Json& payload);

// What grants permits: the application's managed states. Absent when the kernel runs without
// the application, so only automatic starts can pass.
struct PermitGrants {
  AgentJobState& jobs;
  agent_command_access::AgentCommandAccessState& commands;
};

Result<Json> start_agent_job(JobStore& store, const PermitGrants* grants, const Json& payload);
Result<Json> start_agent_job(JobStore& store, platform::Shell* shell, const Json& payload);

Result<Json> job_status_json(JobEntry& entry);
Result<std::shared_ptr<JobEntry>> check_job_scope(JobStore& store, const Json& scope, std::string_view run_id,
                                                  std::string_view job_id);
Result<Json> agent_job_status(JobStore& store, const Json& payload);
Result<Json> read_agent_job_output(JobStore& store, const Json& payload);
Result<Json> list_run_jobs(JobStore& store, const Json& scope, std::string_view run_id);
Result<Json> increase_job_quota(JobStore& store, const Json& scope, std::string_view run_id);

Result<Json> cancel_agent_job(JobStore& store, const Json& payload);
Result<Json> cancel_run_jobs(JobStore& store, const Json& scope, std::string_view run_id);
void shutdown_job_store(JobStore& store);

}  // namespace velquin::agent_jobs
