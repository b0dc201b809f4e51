/*
 * Saves one text report per run and reads it back. save_run_report checks the caller, folder, id
 * and size, then holds the report lock while save_locked looks for an earlier report and
 * publish_saved_report puts a new one in place. Saving the same text again returns the same path;
 * different text is refused rather than written over the old. read_saved_report takes no lock
 * itself and leaves that to its caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "agent_command_access/agent_command_access.h"
#include "diagnostics_report/diagnostics_report.h"
#include "diagnostics_report/report_files.h"
#include "lib/shell/env/env.h"

namespace velquin::diagnostics_report {

namespace {

constexpr std::string_view kDifferentReport = "A different report is already saved for this run";

// The process id and a random number keep names apart between processes and saves. Each thread has
// its own generator, so it needs no lock.
std::string temporary_name(std::string_view run_id) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}-{}-{}.tmp", run_id, ::getpid(), random());
}

// Writes the content under a fresh name, links the final name to it (never replacing a file
// there) and removes the fresh name.
Result<std::string> publish_saved_report(int dir, const std::string& temp, std::string_view content,
                                         const std::string& final_name, const fs::path& final_path) {
  {
    Fd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) return fail_text(kStorageUnavailable);
    // The bytes are flushed and the descriptor closed before the final name exists, so a
    // half-written file does not appear under it.
    if (write_fully(file.get(), content) != 0 || ::fsync(file.get()) != 0 || !file.close())
      return fail_text("Report write failed");
  }
  if (::linkat(dir, temp.c_str(), dir, final_name.c_str(), 0) != 0) {
    // Something may have created the name since the check in save_locked. Equal text then counts
    // as saved.
    if (errno != EEXIST) return fail_text("Report publish failed");
    auto existing = VQ_TRY(read_report_at(dir, final_name));
    if (!existing || *existing != content) return fail_text(kDifferentReport);
  }
  if (::unlinkat(dir, temp.c_str(), 0) != 0) return fail_text("Report cleanup failed");
  return lossy_utf8(final_path.native());
}

Result<std::string> save_locked(const fs::path& log_dir, std::string_view run_id, const std::string& content) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return fail_text(kStorageUnavailable);
  fs::path reports = log_dir / "reports";
  // An existing name is accepted here whatever its kind; open_report_dir then decides whether it
  // is a usable folder.
  if (::mkdir(reports.c_str(), 0700) != 0 && errno != EEXIST) return fail_text(kStorageUnavailable);
  Fd dir = VQ_TRY(open_report_dir(reports));
  std::string final_name = fmt::format("run-{}.txt", run_id);
  fs::path final_path = reports / final_name;
  auto existing = VQ_TRY(read_report_at(dir.get(), final_name));
  if (existing) {
    if (*existing == content) return lossy_utf8(final_path.native());
    return fail_text(kDifferentReport);
  }
  std::string temp = temporary_name(run_id);
  auto published = publish_saved_report(dir.get(), temp, content, final_name, final_path);
  // The result is ignored: the temporary file may not exist, and the first error is the one to
  // report.
  if (!published) ::unlinkat(dir.get(), temp.c_str(), 0);
  return published;
}

}  // namespace

// With neither dots nor slashes allowed, an id cannot lead out of the folder: "run_7-a" passes,
// "../x" and an empty id do not.
bool valid_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 64) return false;
  for (char c : run_id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

RunReportsState::RunReportsState()
    : log_dir([]() -> Result<fs::path> { return shell::app_logs_dir(); }),
      relay_log([] { return shell::app_logs_dir() / "relay-proxy.log"; }) {}

Result<fs::path> log_dir_path(const RunReportsState& state) {
  auto dir = state.log_dir ? state.log_dir() : fail("no log folder");
  if (!dir || dir->empty()) return fail_text("Log directory unavailable");
  return *dir;
}

Result<std::optional<std::string>> read_saved_report(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  struct stat st{};
  // lstat sees a dangling link as present, so it reaches open_report_dir and is refused; stat
  // would call it missing, which here means no report.
  if (::lstat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_text(kStorageUnavailable);
  }
  Fd dir = VQ_TRY(open_report_dir(parent));
  return read_report_at(dir.get(), path.filename().native());
}

Result<std::string> save_run_report(RunReportsState& state, const platform::Caller& caller, std::string_view run_id,
                                    std::string_view subject, std::string_view body) {
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  fs::path log_dir = VQ_TRY(log_dir_path(state));
  std::string content = fmt::format("{}\n\n{}", subject, body);
  if (!valid_run_id(run_id)) return fail_text("Invalid run id");
  // The limit counts the subject, the two line breaks and the body together, in bytes.
  if (content.size() > kMaxReportBytes) return fail_text("Report too large");
  auto lock = state.report_lock.lock();
  if (lock.poisoned()) return fail_text(kStorageUnavailable);
  return save_locked(log_dir, run_id, content);
}

}  // namespace velquin::diagnostics_report
