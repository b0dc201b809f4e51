/*
 * Answers status, output and list requests, and cancels jobs. Requests for a single job go through
 * check_job_scope, which returns the entry only if its record belongs to the given scope and run.
 * Cancelling just sets cancel_requested and polls the record until the watcher thread has stored a
 * final state. Where two locks are held together, the table is locked before a record; taking them
 * the other way round could deadlock.
 */
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent_jobs/agent_jobs.h"

namespace velquin::agent_jobs {

namespace {

constexpr std::string_view kInvalid = "job_invalid_request";
constexpr std::string_view kStorage = "job_storage_unavailable";

// A missing or unsuitable value counts as 0.
std::uint64_t unsigned_or_zero(const Json& record, const char* key) {
  return unsigned_integer(json_at(record, {key})).value_or(0);
}

// Gives all n bytes or an error, never a shorter string. pread may return less than asked, so it
// is repeated; reaching the end of the file early is a failure. The file is opened even when n is
// 0.
Result<std::string> read_exactly(const fs::path& path, std::uint64_t offset, std::size_t n) {
  int fd = VQ_TRY(open_job_file(path, false));
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, bytes.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (got != n) return fail(std::string(kStorage));
  return bytes;
}

const Json* text_at(const Json& payload, std::initializer_list<const char*> path) {
  const Json* found = json_at(payload, path);
  return found && found->is_string() ? found : nullptr;
}

Json scope_of(const Json& payload) {
  const Json* scope = json_at(payload, {"scope"});
  return scope ? *scope : Json(nullptr);
}

// A record without a scope matches a null scope, but one without a text runId matches no run.
bool belongs_to_run(const Json& record, const Json& scope, std::string_view run_id) {
  const Json* own_scope = json_at(record, {"scope"});
  const Json* own_run = json_at(record, {"runId"});
  return same_json(own_scope ? *own_scope : Json(nullptr), scope) && own_run && own_run->is_string() &&
         own_run->get_ref<const std::string&>() == run_id;
}

// "jobId" first, then "args"."job_id".
const Json* named_job(const Json& payload) {
  if (const Json* id = text_at(payload, {"jobId"})) return id;
  return text_at(payload, {"args", "job_id"});
}

}  // namespace

// Locks the record itself, so callers must have released it first. The lock covers only the copy,
// not the file read that may follow.
Result<Json> job_status_json(JobEntry& entry) {
  Json status;
  {
    auto record = entry.record.lock();
    if (record.poisoned()) return fail("job_unavailable");
    status = *record;
  }
  // The output is attached only once the job has ended and it no longer grows; for a running job
  // read_agent_job_output serves it in pieces.
  if (!job_state_active(status)) {
    std::uint64_t n = std::min<std::uint64_t>(unsigned_or_zero(status, "outputBytes"), kJobOutputLimit);
    status["output"] = lossy_utf8(VQ_TRY(read_exactly(entry.output_path, 0, static_cast<std::size_t>(n))));
  }
  status.erase("binding");
  status.erase("processScope");
  return status;
}

Result<std::shared_ptr<JobEntry>> check_job_scope(JobStore& store, const Json& scope, std::string_view run_id,
                                                  std::string_view job_id) {
  std::shared_ptr<JobEntry> entry;
  {
    auto table = store.table.lock();
    if (table.poisoned()) return fail("job_unavailable");
    auto it = table->find(std::string(job_id));
    if (it == table->end()) return fail("job_not_found");
    // The shared pointer keeps the entry alive after the table lock is released.
    entry = it->second;
  }
  auto record = entry->record.lock();
  if (record.poisoned()) return fail("job_unavailable");
  if (!belongs_to_run(*record, scope, run_id)) return fail("job_scope_mismatch");
  return entry;
}

Result<Json> agent_job_status(JobStore& store, const Json& payload) {
  const Json* run = text_at(payload, {"runId"});
  const Json* job = named_job(payload);
  if (!run || !job) return fail(std::string(kInvalid));
  auto entry = VQ_TRY(check_job_scope(store, scope_of(payload), run->get<std::string>(), job->get<std::string>()));
  return job_status_json(*entry);
}

Result<Json> read_agent_job_output(JobStore& store, const Json& payload) {
  const Json* job = text_at(payload, {"args", "job_id"});
  const Json* run = text_at(payload, {"runId"});
  if (!run || !job) return fail(std::string(kInvalid));
  std::string job_id = job->get<std::string>();
  auto entry = VQ_TRY(check_job_scope(store, scope_of(payload), run->get<std::string>(), job_id));
  // Stays locked during the file read, so outputBytes cannot change between the bounds check and
  // the answer.
  auto record = entry->record.lock();
  if (record.poisoned()) return fail("job_unavailable");
  std::uint64_t total = unsigned_or_zero(*record, "outputBytes");
  std::uint64_t offset = unsigned_integer(json_at(payload, {"args", "offset"})).value_or(0);
  // An offset equal to the total is allowed and gives empty text, so a reader can ask again at the
  // end while the job still runs.
  if (offset > total) return fail("job_invalid_cursor");
  std::uint64_t limit = 32768;
  if (auto given = unsigned_integer(json_at(payload, {"args", "limit"}))) limit = std::clamp<std::uint64_t>(*given, 1, 65536);
  // With a total of 100000, offset 65536 and the default limit, 34464 bytes remain and 32768 are
  // read: nextOffset is 98304 and hasMore is true. The next call reads the last 1696.
  std::uint64_t n = std::min(limit, total - offset);
  std::string bytes = VQ_TRY(read_exactly(entry->output_path, offset, static_cast<std::size_t>(n)));
  // The offsets count bytes in the file, not the length of the converted text. For a running job,
  // hasMore false means only that nothing more is stored yet.
  return Json{{"jobId", job_id},
              {"offset", offset},
              {"nextOffset", offset + n},
              {"hasMore", offset + n < total},
              {"text", lossy_utf8(bytes)}};
}

Result<Json> list_run_jobs(JobStore& store, const Json& scope, std::string_view run_id) {
  // The entries are copied out so that the table is not locked while job_status_json reads output
  // files.
  std::vector<std::shared_ptr<JobEntry>> entries;
  {
    auto table = store.table.lock();
    if (table.poisoned()) return fail("job_unavailable");
    for (const auto& [id, entry] : *table) entries.push_back(entry);
  }
  Json jobs = Json::array();
  for (const auto& entry : entries) {
    bool ours = false;
    {
      auto record = entry->record.lock();
      if (record.poisoned()) continue;
      ours = belongs_to_run(*record, scope, run_id);
    }
    if (!ours) continue;
    Json status = VQ_TRY(job_status_json(*entry));
    status.erase("output");
    jobs.push_back(std::move(status));
  }
  std::uint64_t limit = 0;
  std::size_t records = 0;
  {
    auto quota = store.quota.lock();
    if (quota.poisoned()) return fail("job_unavailable");
    limit = *quota;
  }
  {
    auto table = store.table.lock();
    if (table.poisoned()) return fail("job_unavailable");
    // Counts the whole table, not only this run's jobs, because that is the number start_agent_job
    // compares with the quota.
    records = table->size();
  }
  return Json{{"jobs", jobs}, {"quota", {{"records", records}, {"limit", limit}, {"maximum", kMaximumJobQuota}}}};
}

Result<Json> increase_job_quota(JobStore& store, const Json& scope, std::string_view run_id) {
  {
    auto quota = store.quota.lock();
    if (quota.poisoned()) return fail("job_unavailable");
    std::uint64_t raised = std::min<std::uint64_t>(*quota * 2, kMaximumJobQuota);
    // Written before the value in memory changes, so a failed write leaves the old quota in force.
    // The lock ends with this block because list_run_jobs takes it again.
    VQ_TRY_STATUS(write_job_record(store.jobs_folder / "job-quota.settings", Json{{"version", 1}, {"records", raised}}));
    *quota = raised;
  }
  return list_run_jobs(store, scope, run_id);
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr auto kCancelWait = std::chrono::seconds(3);
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

}  // namespace

Result<Json> cancel_agent_job(JobStore& store, const Json& payload) {
  const Json* job = named_job(payload);
  const Json* run = text_at(payload, {"runId"});
  if (!run || !job) return fail(std::string(kInvalid));
  auto entry = VQ_TRY(check_job_scope(store, scope_of(payload), run->get<std::string>(), job->get<std::string>()));
  // watch_process checks this flag at the top of its loop and does the stopping on its own thread.
  entry->cancel_requested = true;
  auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  while (true) {
    Json status = VQ_TRY(job_status_json(*entry));
    if (!job_state_active(status)) return status;
    // Checked after the state, so a job that has already ended is returned at once. The request
    // stays set after this error, and the job may still stop later.
    if (std::chrono::steady_clock::now() >= deadline) return fail("job_cancel_unknown");
    std::this_thread::sleep_for(kCancelPoll);
  }
}

Result<Json> cancel_run_jobs(JobStore& store, const Json& scope, std::string_view run_id) {
  {
    auto runs = store.cancelled_runs.lock();
    if (runs.poisoned()) return fail("job_unavailable");
    // Recorded before the jobs are collected, so starts that reach check_run_open from now on are
    // refused.
    runs->insert(run_key(scope, Json(std::string(run_id))));
  }
  // Only ids are gathered under the lock, since check_job_scope and cancel_agent_job lock the
  // table themselves.
  std::vector<std::string> ids;
  {
    auto table = store.table.lock();
    if (table.poisoned()) return fail("job_unavailable");
    for (const auto& [id, entry] : *table) {
      auto record = entry->record.lock();
      if (!record.poisoned() && belongs_to_run(*record, scope, run_id)) ids.push_back(id);
    }
  }
  // Every job is asked to stop before any is waited for, and one job's failure does not spare
  // the others: the first error is reported once all were tried.
  for (const auto& id : ids)
    if (auto entry = check_job_scope(store, scope, run_id, id)) (*entry)->cancel_requested = true;
  Json statuses = Json::array();
  std::optional<Error> first_error;
  for (const auto& id : ids) {
    auto status = cancel_agent_job(store, Json{{"scope", scope}, {"runId", run_id}, {"jobId", id}});
    if (status) statuses.push_back(std::move(*status));
    else if (!first_error) first_error = status.error();
  }
  if (first_error) return fail(*first_error);
  return Json{{"jobs", statuses}};
}

// Refuses new starts, asks the jobs in the table to stop, and waits at most 3 seconds for all of
// them together, not for each. It returns then even if some are still active.
void shutdown_job_store(JobStore& store) {
  store.closed = true;
  std::vector<std::shared_ptr<JobEntry>> entries;
  {
    auto table = store.table.lock();
    if (!table.poisoned())
      for (const auto& [id, entry] : *table) entries.push_back(entry);
  }
  for (const auto& entry : entries) entry->cancel_requested = true;
  auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  while (std::chrono::steady_clock::now() < deadline) {
    bool active = false;
    for (const auto& entry : entries) {
      auto record = entry->record.lock();
      // A poisoned record is passed over, so it cannot hold up the shutdown.
      if (!record.poisoned() && job_state_active(*record)) active = true;
    }
    if (!active) return;
    std::this_thread::sleep_for(kCancelPoll);
  }
}

}  // namespace velquin::agent_jobs
