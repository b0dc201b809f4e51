/*
 * Turns a start request into a recorded, running job. start_agent_job normalises and validates the
 * request, then holds the table lock while it looks for an earlier job with the same id, checks
 * the limits, the permission and the port, and prepares the isolation. create_and_run then writes
 * the output file and the record, puts the entry in the table and hands the command to the watcher
 * thread. Repeating a start with the same job id and binding returns the existing job's status
 * instead of running the command again.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "agent_jobs/agent_jobs.h"
#include "agent_jobs/job_running.h"

namespace velquin::agent_jobs {

namespace {

constexpr std::string_view kInvalid = "job_invalid_request";

bool valid_identifier(const Json* id) {
  if (!id || !id->is_string()) return false;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.empty() || text.size() > 256) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '-' && c != ':' && c != '_') return false;
  return true;
}

Json member_or_null(const Json& payload, std::initializer_list<const char*> path) {
  const Json* found = json_at(payload, path);
  return found ? *found : Json(nullptr);
}

std::uint64_t start_timeout(const Json& payload, bool shell_route) {
  const Json* given = json_at(payload, {"args", "timeout_seconds"});
  std::uint64_t high = shell_route ? 900 : 28800;
  if (!given || !given->is_number()) return 120;
  double seconds = given->get<double>();
  if (!std::isfinite(seconds) || seconds <= 0) return 120;
  double floored = std::floor(seconds);
  // Compared as doubles before the cast, since converting a double too large for the integer type
  // is undefined.
  if (floored >= static_cast<double>(high)) return high;
  return std::max<std::uint64_t>(5, static_cast<std::uint64_t>(floored));
}

// Tries the port by binding and listening on the loopback address, then lets it go so that the job
// can take it. Failing to create a socket counts as busy.
Status port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("job_port_busy");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  if (!ok) return fail("job_port_busy");
  return {};
}

Status check_run_open(JobStore& store, const std::string& key) {
  // A store shut down by shutdown_job_store answers like a cancelled run.
  if (store.closed) return fail("job_run_cancelled");
  auto runs = store.cancelled_runs.lock();
  if (runs.poisoned()) return fail("job_unavailable");
  if (runs->contains(key)) return fail("job_run_cancelled");
  return {};
}

Status check_free_space(JobStore& store, const fs::path& project) {
  // Both folders are asked because they can lie on different file systems. Space that cannot be
  // determined is treated as too little.
  for (const fs::path& folder : {project, store.jobs_folder}) {
    auto free = store.options.free_space ? store.options.free_space(folder) : std::nullopt;
    if (!free || *free < kJobMinimumFreeBytes) return fail("job_disk_space");
  }
  return {};
}

// An automatic start passes without a permit only for a run whose configuration, recorded when
// the run began, allows this route; the request's own word is not enough.
Status check_permission(JobStore& store, const PermitGrants* grants, const Json& payload, const StartRequest& start,
                        const ValidatedJobRequest& checked) {
  const Json* automatic = json_at(payload, {"automatic"});
  // Only a JSON true takes this path; other values, such as the text "true", fall through to the
  // permit.
  if (automatic && automatic->is_boolean() && automatic->get<bool>()) {
    const Json* permission = json_at(payload, {"route", "permission"});
    if (!permission || *permission != "allow") return fail("job_permission_required");
    const Json* route = json_at(payload, {"route", "name"});
    const auto& runs = store.options.automatic_runs;
    if (!route || !route->is_string() || !runs ||
        !runs->allows(member_or_null(payload, {"scope"}), start.run_id, route->get_ref<const std::string&>()))
      return fail("job_permission_required");
    return {};
  }
  const Json* permit = json_at(payload, {"permit"});
  if (!permit || !permit->is_string() || !grants) return fail("job_permission_required");
  // The shell route redeems its permit against root, command and timeout; other routes hand over
  // the whole normalised request, so a changed member in build_start_request also changes what is
  // redeemed.
  if (start.shell_route) {
    const Json* root = json_at(payload, {"root"});
    auto redeemed = agent_command_access::consume_command_permit(
        grants->commands, permit->get<std::string>(), root->get<std::string>(), checked.command, checked.timeout_secs);
    if (!redeemed) return fail(redeemed.error().message);
    return {};
  }
  return redeem_job_permit(grants->jobs, permit->get<std::string>(), start.request);
}

// An output file without a job in the table is left by a start that failed, or by a record
// recovery moved aside; the job id stays usable, so it is replaced.
Status create_output_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  int fd = VQ_TRY(open_job_file(path, true));
  // Writes and syncs 32 times 8192, that is 262144, zero bytes before the command runs, so a disk
  // that cannot take them fails the start and not the running job. store_output later overwrites
  // them from offset 0.
  std::string zeros(8192, '\0');
  bool ok = true;
  for (int i = 0; i < 32 && ok; ++i) ok = write_fully(fd, zeros) == 0;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("job_storage_unavailable");
  return {};
}

std::uint64_t record_timeout(const Json& payload, std::uint64_t timeout) {
  auto deadline = unsigned_integer(json_at(payload, {"activeDeadlineMs"}));
  if (!deadline) return timeout;
  std::uint64_t ms = *deadline;
  // Rounds up without adding to ms first, which could overflow: 1000 gives 1 and 1500 gives 2. The
  // result can fall below the 5 seconds that start_timeout keeps as its minimum.
  std::uint64_t seconds = ms / 1000 + (ms % 1000 ? 1 : 0);
  return std::min(seconds, timeout);
}

Json new_record(const StartRequest& start, const Json& payload, const ValidatedJobRequest& checked,
                const agent_command_sandbox::IsolatedCommand& isolated) {
  // Other steps depend on these members: begin_watch reads timeoutSeconds and url, belongs_to_run
  // compares scope and runId, and a repeated start is compared with binding.
  return Json{{"version", 1},
              {"jobId", start.job_id},
              {"scope", member_or_null(payload, {"scope"})},
              {"runId", start.run_id},
              {"operationId", member_or_null(payload, {"operationId"})},
              {"binding", start.binding},
              {"mode", checked.ready_port ? "server" : "command"},
              {"state", "starting"},
              {"command", checked.command},
              {"startedAt", unix_time_ms()},
              {"timeoutSeconds", record_timeout(payload, checked.timeout_secs)},
              {"outputBytes", 0},
              {"outputLimit", kJobOutputLimit},
              {"identity", nullptr},
              {"exit_code", nullptr},
              {"timed_out", false},
              {"seconds", 0},
              {"ready", false},
              {"url", checked.ready_url ? Json(*checked.ready_url) : Json(nullptr)},
              {"sandbox", agent_command_sandbox::command_sandbox_profile(isolated)},
              {"processScope", agent_command_sandbox::command_process_scope(isolated)}};
}

// Steps after the isolation is prepared; the caller discards the scratch folder on failure.
Result<Json> create_and_run(JobStore& store, std::map<std::string, std::shared_ptr<JobEntry>>& table,
                            const StartRequest& start, const Json& payload, const ValidatedJobRequest& checked,
                            agent_command_sandbox::IsolatedCommand& isolated, bool& handed_over) {
  std::string stem = job_file_stem(start.job_id);
  fs::path output = store.jobs_folder / (stem + ".output");
  fs::path record_path = store.jobs_folder / (stem + ".json");
  // The output file comes before the record, so a record that was written has its output beside
  // it. If the record fails, the output file is removed again.
  VQ_TRY_STATUS(create_output_file(output));
  Json record = new_record(start, payload, checked, isolated);
  if (auto written = write_job_record(record_path, record); !written) {
    std::error_code ec;
    fs::remove(output, ec);
    return fail(written.error());
  }
  auto entry = std::make_shared<JobEntry>();
  entry->record_path = record_path;
  entry->output_path = output;
  entry->project = checked.project;
  entry->free_space = store.options.free_space;
  *entry->record.lock() = std::move(record);
  // The job enters the table before it is spawned and stays there if the spawn fails, so its id
  // then leads to the recorded outcome. The caller holds the table lock.
  table.emplace(start.job_id, entry);
  // From here run_started_job is responsible for ending the isolation, even when it fails; the
  // caller ends it only while this is false.
  handed_over = true;
  VQ_TRY_STATUS(run_started_job(store, entry, std::move(isolated)));
  return job_status_json(*entry);
}

}  // namespace

Result<StartRequest> build_start_request(const Json& payload) {
  StartRequest start;
  const Json* job_id = json_at(payload, {"jobId"});
  const Json* run_id = json_at(payload, {"runId"});
  if (!valid_identifier(job_id) || !valid_identifier(run_id)) return fail(std::string(kInvalid));
  start.job_id = job_id->get<std::string>();
  start.run_id = run_id->get<std::string>();
  const Json* route = json_at(payload, {"route", "name"});
  start.shell_route = route && route->is_string() && *route == "project_run_command";
  const Json* mode = json_at(payload, {"args", "mode"});
  // Defaults are filled in and the timeout is already clamped, so requests that differ only there,
  // such as 90 and 90.7 seconds, give the same binding. The shell route ignores mode and
  // ready_url.
  start.request = Json{{"path", member_or_null(payload, {"root"})},
                       {"command", member_or_null(payload, {"args", "command"})},
                       {"timeoutSecs", start_timeout(payload, start.shell_route)},
                       {"mode", start.shell_route || !mode || !mode->is_string() ? Json("command") : *mode},
                       {"readyUrl", start.shell_route ? Json(nullptr) : member_or_null(payload, {"args", "ready_url"})}};
  // The job id is left out because it is the key under which the binding is looked up.
  start.binding = Json{{"scope", member_or_null(payload, {"scope"})},
                       {"runId", start.run_id},
                       {"operationId", member_or_null(payload, {"operationId"})},
                       {"request", start.request}};
  return start;
}

Result<Json> start_agent_job(JobStore& store, const PermitGrants* grants, const Json& payload) {
  // Has to be built by the same run_key as in cancel_run_jobs, or a cancelled run would not be
  // recognised.
  std::string key = run_key(member_or_null(payload, {"scope"}), member_or_null(payload, {"runId"}));
  VQ_TRY_STATUS(check_run_open(store, key));
  StartRequest start = VQ_TRY(build_start_request(payload));
  ValidatedJobRequest checked = VQ_TRY(validate_job_request(start.request));
  VQ_TRY_STATUS(check_free_space(store, checked.project));

  // Held until the function returns, including the wait for the spawn. The checks below thus stay
  // true until the job is in the table, and two starts with one id cannot both spawn.
  auto table = store.table.lock();
  if (table.poisoned()) return fail("job_unavailable");
  // Comes before the quota, the job limit and the permission, so a repeated start needs no second
  // permit and still works when the history is full.
  if (auto it = table->find(start.job_id); it != table->end()) {
    std::shared_ptr<JobEntry> existing = it->second;
    {
      auto record = existing->record.lock();
      if (record.poisoned()) return fail("job_unavailable");
      const Json* binding = json_at(*record, {"binding"});
      if (!binding || !same_json(*binding, start.binding)) return fail("job_binding_changed");
    }
    return job_status_json(*existing);
  }
  {
    auto quota = store.quota.lock();
    if (quota.poisoned()) return fail("job_unavailable");
    // Counts the finished jobs in the table as well, whereas the next limit counts only active
    // ones.
    if (table->size() >= *quota) return fail("job_history_limit");
  }
  if (count_active_jobs(*table) >= kMaxActiveJobs) return fail("job_limit");
  // Follows the refusals above, so a start turned away by them has not touched its permit.
  VQ_TRY_STATUS(check_permission(store, grants, payload, start, checked));
  if (checked.ready_port) VQ_TRY_STATUS(port_is_free(*checked.ready_port));

  agent_command_access::CommandRequest command{checked.project.string(), checked.command, checked.timeout_secs};
  auto isolated = agent_command_sandbox::prepare_command_isolation(command, checked.ready_port, store.options.isolation);
  if (!isolated) return fail("job_sandbox_unavailable");
  bool handed_over = false;
  auto started = create_and_run(store, *table, start, payload, checked, *isolated, handed_over);
  if (!handed_over) agent_command_sandbox::end_isolation(*isolated);
  return started;
}

Result<Json> start_agent_job(JobStore& store, platform::Shell* shell, const Json& payload) {
  // Without a shell there are no grants, so only an automatic start can pass check_permission.
  if (!shell) return start_agent_job(store, static_cast<const PermitGrants*>(nullptr), payload);
  PermitGrants grants{shell->states().get<AgentJobState>(),
                      shell->states().get<agent_command_access::AgentCommandAccessState>()};
  return start_agent_job(store, &grants, payload);
}

}  // namespace velquin::agent_jobs
