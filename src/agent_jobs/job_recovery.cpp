/*
 * Rebuilds the job store from the files a former kernel left behind, and finds out which recorded
 * processes still run. Recovery reads the quota first, then each record with its output file,
 * settles jobs still marked active by killing their surviving children, moves unreadable records
 * aside and prunes the oldest beyond the quota. Only then is the job table filled. Processes are
 * identified by pid together with the start time from /proc, since a pid alone may have passed to
 * another process.
 */
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "agent_jobs/agent_jobs.h"

namespace velquin::agent_jobs {

namespace {

constexpr std::string_view kStorage = "job_storage_unavailable";

bool valid_job_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > 256) return false;
  // The unsigned char matters: std::isalnum is undefined for the negative values a plain char can
  // hold.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '-' && c != ':' && c != '_') return false;
  return true;
}

// Returns at most limit bytes and gives no sign that the file went on. A caller that must detect
// an oversized file therefore asks for one byte more than it accepts.
Result<std::string> read_prefix(const fs::path& path, std::size_t limit) {
  int fd = VQ_TRY(open_job_file(path, false));
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  // One read may deliver less than was asked for, so reading goes on until the limit or the end of
  // the file; a read interrupted by a signal is simply repeated.
  while (got < limit) {
    ssize_t r = ::read(fd, bytes.data() + got, limit - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return fail(std::string(kStorage));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// With no settings file the default of 256 applies. A file that is there but malformed, of another
// version or outside 256 to 4096 is an error, and it stops recovery instead of falling back to the
// default.
Result<std::uint64_t> read_quota(const fs::path& folder) {
  fs::path settings = folder / "job-quota.settings";
  std::error_code ec;
  auto status = fs::symlink_status(settings, ec);
  if (ec || !fs::exists(status)) return kDefaultJobQuota;
  std::string text = VQ_TRY(read_prefix(settings, 1024));
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kStorage));
  const Json* version = json_at(*parsed, {"version"});
  const Json* records = json_at(*parsed, {"records"});
  if (!version || !version->is_number() || *version != 1) return fail(std::string(kStorage));
  auto count = unsigned_integer(records);
  if (!count) return fail(std::string(kStorage));
  std::uint64_t n = *count;
  if (n < kDefaultJobQuota || n > kMaximumJobQuota) return fail(std::string(kStorage));
  return n;
}

// An active record does not say how its job ended, so the state becomes "outcome_unknown" rather
// than a success or a failure. The children list is cut down to those that outlived the wait,
// which is why it is written after the wait and not before.
void settle_active_record(Json& record) {
  ProcessTree tree = read_process_tree(record);
  bool verified = wait_process_tree_children(tree);
  record["cleanupVerified"] = verified;
  record["children"] = process_tree_children_json(tree);
  record["state"] = "outcome_unknown";
  record["recoveredAt"] = unix_time_ms();
  // Said as it is: a child that outlived the wait is still there.
  record["remainingProcess"] = !verified;
}

struct LoadedRecord {
  std::string job_id;
  std::shared_ptr<JobEntry> entry;
  std::uint64_t started_at = 0;
};

// A record that cannot be trusted: "job_storage_unavailable".
Result<LoadedRecord> read_record(JobStore& store, const fs::path& file) {
  // One byte over the limit is requested: a result of 262,145 bytes shows the file is too large,
  // while exactly 262,144 is still accepted.
  std::string bytes = VQ_TRY(read_prefix(file, kJobRecordLimit + 1));
  if (bytes.size() > kJobRecordLimit) return fail(std::string(kStorage));
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return fail(std::string(kStorage));
  Json record = std::move(*parsed);
  const Json* id = json_at(record, {"jobId"});
  if (!id || !valid_job_id(*id)) return fail(std::string(kStorage));
  std::string stem = file.stem().string();
  // The file name must be the hash of the id inside. A record copied to another name is refused,
  // so no two files can load the same job id.
  if (!valid_utf8(stem) || stem != job_file_stem(id->get<std::string>())) return fail(std::string(kStorage));
  const Json* path = json_at(record, {"binding", "request", "path"});
  if (!path || !path->is_string()) return fail(std::string(kStorage));
  fs::path output = file;
  output.replace_extension(".output");
  // Opened only to prove that the output file exists and can be used; a record without its output
  // counts as unreadable.
  int fd = VQ_TRY(open_job_file(output, false));
  ::close(fd);
  LoadedRecord loaded;
  loaded.job_id = id->get<std::string>();
  loaded.entry = std::make_shared<JobEntry>();
  loaded.entry->record_path = file;
  loaded.entry->output_path = output;
  loaded.entry->project = path->get<std::string>();
  loaded.entry->free_space = store.options.free_space;
  // A missing or unusable start time becomes 0, which makes the record the first to go when
  // history is pruned.
  loaded.started_at = unsigned_integer(json_at(record, {"startedAt"})).value_or(0);
  if (job_state_active(record)) {
    settle_active_record(record);
    // The settled state reaches the disk before the job is offered to the store, so the next
    // recovery does not find it active again.
    VQ_TRY_STATUS(write_job_record(file, record));
  }
  *loaded.entry->record.lock() = std::move(record);
  return loaded;
}

// Moved aside under a name recovery never reads again, so one bad file cannot keep the kernel
// from starting; the file is kept for whoever looks into it.
Status move_aside(JobStore& store, const fs::path& file) {
  fs::path aside = file;
  // The suffix changes the extension: "x.json" becomes "x.json.unreadable-" plus the time in
  // milliseconds, and recovery collects nothing but files ending in ".json".
  aside += ".unreadable-" + std::to_string(unix_time_ms());
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return fail(std::string(kStorage));
  log_warn("job store: moved the unreadable record {} aside", file.filename().string());
  store.recovery_notes.lock()->push_back("moved aside: " + file.filename().string());
  return {};
}

// Every loaded job has ended by now; the oldest give way when the folder holds more records than the quota.
Status prune_history(JobStore& store, std::vector<LoadedRecord>& loaded, std::uint64_t quota) {
  if (loaded.size() <= quota) return {};
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const LoadedRecord& a, const LoadedRecord& b) { return a.started_at < b.started_at; });
  // With 300 records and a quota of 256 the excess is 44, so the first 44 in order of start time
  // are deleted and 256 are kept. Records with equal start times keep their listing order.
  std::size_t excess = loaded.size() - quota;
  std::vector<LoadedRecord> kept;
  for (auto& record : loaded) {
    if (excess > 0) {
      std::error_code ec;
      // The record goes first and must go, or recovery fails. An output file left behind does no
      // harm to loading, because jobs are found by their ".json" files alone.
      fs::remove(record.entry->record_path, ec);
      if (ec) return fail(std::string(kStorage));
      fs::remove(record.entry->output_path, ec);
      store.recovery_notes.lock()->push_back("pruned: " + record.entry->record_path.filename().string());
      --excess;
      continue;
    }
    kept.push_back(std::move(record));
  }
  loaded.swap(kept);
  if (loaded.size() > quota) return fail("job_storage_limit");
  return {};
}

}  // namespace

Result<std::shared_ptr<JobStore>> recover_agent_jobs(const fs::path& kernel_folder, JobStoreOptions options) {
  fs::path folder = kernel_folder / "jobs";
  std::error_code ec;
  // symlink_status does not follow links, so a "jobs" entry that is itself a link is refused
  // before anything is created or read through it.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) return fail(std::string(kStorage));
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(fs::symlink_status(folder, ec))) return fail(std::string(kStorage));
  auto store = std::make_shared<JobStore>(folder, std::move(options));
  // Read before any record is touched: a bad quota file ends recovery with the records unchanged.
  std::uint64_t quota = VQ_TRY(read_quota(folder));
  *store->quota.lock() = quota;
  // Names are gathered before any file is processed, because moving records aside renames entries
  // in the very folder being listed.
  std::vector<fs::path> files;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(std::string(kStorage));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(std::string(kStorage));
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without running
  // its own check; this one catches the error.
  if (ec) return fail(std::string(kStorage));
  std::vector<LoadedRecord> loaded;
  for (const fs::path& file : files) {
    auto record = read_record(*store, file);
    // Only "job_storage_unavailable" sends a file aside. Another code, such as "job_storage_limit"
    // from rewriting a settled record, ends the whole recovery.
    if (record) loaded.push_back(std::move(*record));
    else if (record.error().message == kStorage) VQ_TRY_STATUS(move_aside(*store, file));
    else return fail(record.error());
  }
  VQ_TRY_STATUS(prune_history(*store, loaded, quota));
  {
    auto table = store->table.lock();
    for (auto& record : loaded) table->emplace(record.job_id, std::move(record.entry));
  }
  return store;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name: state is field 3, starttime field 22.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    // The count starts at 2, the name's own field, so the first word after the parenthesis becomes
    // field 3. For "1234 (a) b) S 1 ..." that word is S, and the start time is the twentieth word
    // from there.
    if (++field == 22) {
      std::uint64_t value = 0;
      for (char c : rest.substr(i, end - i)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return value;
    }
    i = end;
  }
  return std::nullopt;
}

namespace {

// A child is still the recorded process only while its pid runs with the recorded start time;
// a child recorded without one cannot be told from a reused pid and is left alone.
bool child_still_runs(std::uint32_t pid, const Json& child) {
  const Json* started = json_at(child, {"startTime"});
  auto recorded = unsigned_integer(started);
  if (!recorded) return false;
  auto now = process_start_time(pid);
  if (!now || *now != *recorded) return false;
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat ? stat->rfind(')') : std::string::npos;
  // The state letter stands two characters after the last parenthesis. A zombie, Z, has already
  // ended and only waits for its parent to collect it, so it does not count as running.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

}  // namespace

ProcessTree read_process_tree(const Json& record) {
  ProcessTree tree;
  const Json* children = json_at(record, {"children"});
  if (children && children->is_array()) {
    for (const Json& child : *children) {
      const Json* pid = json_at(child, {"pid"});
      // Entries whose pid is no integer or does not fit 32 bits are skipped, and the remaining
      // children are still read.
      if (!pid || !pid->is_number_integer() || pid->get<std::int64_t>() < 0 ||
          pid->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
        continue;
      // Keyed by pid, so of two entries with the same pid the later one stays.
      tree.children[static_cast<std::uint32_t>(pid->get<std::int64_t>())] = child;
    }
  }
  const Json* identity = json_at(record, {"identity"});
  const Json* scope = json_at(record, {"processScope"});
  tree.identity = identity ? *identity : Json(nullptr);
  tree.process_scope = scope ? *scope : Json(nullptr);
  return tree;
}

bool wait_process_tree_children(ProcessTree& tree) {
  // The isolation ends what runs under a killed child, so ending the child ends its tree.
  for (const auto& [pid, child] : tree.children)
    if (pid > 1 && child_still_runs(pid, child)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The steady clock keeps the two-second limit independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    // Every pass looks at /proc again and drops the children that have ended, so after a timeout
    // the tree holds just those seen running in the last pass.
    std::erase_if(tree.children, [](const auto& item) { return !child_still_runs(item.first, item.second); });
    if (std::chrono::steady_clock::now() >= deadline) return false;
    bool empty = tree.children.empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (empty) return true;
  }
}

Json process_tree_children_json(const ProcessTree& tree) {
  Json out = Json::array();
  // Each child is written back exactly as it was recorded, start time included, so the result can
  // be read by read_process_tree again.
  for (const auto& [pid, child] : tree.children) out.push_back(child);
  return out;
}

}  // namespace velquin::agent_jobs
