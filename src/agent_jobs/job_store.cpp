/*
 * Keeps each job's record as one JSON file that is replaced whole, so a reader finds either the
 * old record or the new one. A state change goes through mark_job, which edits the in-memory
 * record under its lock and passes it to write_job_record; that writes a temporary file, renames
 * it over the target and syncs the folder. When the store is destroyed, it flags the jobs in its
 * table for cancellation before it joins the watcher threads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "agent_jobs/agent_jobs.h"

namespace velquin::agent_jobs {

namespace {

constexpr std::string_view kStorage = "job_storage_unavailable";

// Closes on scope exit unless fd is negative, so code that closes by hand must set it back to -1.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Syncing the folder makes a rename in it durable. A target without a parent folder gives an empty
// path and fails here.
Status fsync_folder(const fs::path& folder) {
  if (folder.empty()) return fail(std::string(kStorage));
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) return fail(std::string(kStorage));
  return {};
}

}  // namespace

std::optional<std::uint64_t> volume_free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

JobStore::JobStore(fs::path folder, JobStoreOptions opts) : jobs_folder(std::move(folder)), options(std::move(opts)) {}

JobStore::~JobStore() {
  {
    auto table_lock = table.lock();
    for (auto& [id, entry] : *table_lock) entry->cancel_requested = true;
  }
  // Swapped out under the lock and joined outside it, so a watcher that needs the lock to finish
  // cannot deadlock with the destructor.
  std::vector<Watcher> watchers;
  {
    auto lock = watchers_.lock();
    watchers.swap(*lock);
  }
  for (auto& w : watchers)
    if (w.thread.joinable()) w.thread.join();
}

void JobStore::adopt_watcher(std::thread watcher, std::shared_ptr<std::atomic<bool>> done) {
  auto lock = watchers_.lock();
  // Joins only watchers whose done flag is set, so adopting one does not wait for a job still
  // being watched.
  std::erase_if(*lock, [](Watcher& w) {
    if (!*w.done) return false;
    w.thread.join();
    return true;
  });
  lock->push_back(Watcher{std::move(watcher), std::move(done)});
}

Result<int> open_job_file(const fs::path& path, bool create_new) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create_new ? O_CREAT | O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(std::string(kStorage));
  return fd;
}

Status write_job_record(const fs::path& target, const Json& value) {
  auto random = random_bytes(8);
  if (!random) return fail(std::string(kStorage));
  fs::path temporary = target;
  // The random name stays in the target's folder, where rename is atomic: "ab.json" is written as
  // "ab.", 16 hex digits and ".tmp".
  temporary.replace_extension(hex_encode(*random) + ".tmp");
  std::string text;
  text.reserve(128);
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return fail(std::string(kStorage));
  }
  if (text.size() > kJobRecordLimit) return fail("job_storage_limit");
  Fd file{VQ_TRY(open_job_file(temporary, true))};
  // The contents must be on disk before the rename, or a crash could leave the final name on a
  // partial file.
  if (write_fully(file.fd, text) != 0 || ::fsync(file.fd) != 0) return fail(std::string(kStorage));
  ::close(file.fd);
  file.fd = -1;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(std::string(kStorage));
  return fsync_folder(target.parent_path());
}

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Accepts signed and unsigned storage alike: 5 gives 5, while -1 and 5.0 give none.
std::optional<std::uint64_t> unsigned_integer(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string job_file_stem(std::string_view job_id) { return sha256_hex(job_id); }

std::string run_key(const Json& scope, const Json& run_id) { return dump_json(Json::array({scope, run_id})); }

bool job_state_active(const Json& record) {
  const Json* state = json_at(record, {"state"});
  return state && state->is_string() && (*state == "starting" || *state == "running");
}

namespace {

// The record's lock is held through the write, so two changes reach the disk in the order they
// were made.
Status mark_job(JobEntry& entry, const std::function<void(Json&)>& change) {
  auto record = entry.record.lock();
  if (record.poisoned()) return fail("job_unavailable");
  change(*record);
  return write_job_record(entry.record_path, *record);
}

}  // namespace

Status mark_job_not_started(JobEntry& entry) {
  return mark_job(entry, [](Json& r) {
    r["state"] = "failed";
    r["error"] = "job_not_started";
  });
}

Status mark_job_outcome_unknown(JobEntry& entry) {
  return mark_job(entry, [](Json& r) { r["state"] = "outcome_unknown"; });
}

std::size_t count_active_jobs(const std::map<std::string, std::shared_ptr<JobEntry>>& table) {
  std::size_t active = 0;
  for (const auto& [id, entry] : table) {
    auto record = entry->record.lock();
    if (!record.poisoned() && job_state_active(*record)) ++active;
  }
  return active;
}

}  // namespace velquin::agent_jobs
