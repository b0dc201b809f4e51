/*
 * Gathers what is known about one run: the lines of the step log and the relay log that carry its
 * id, and the report saved for it. collect_run_logs checks the caller and the id, then passes the
 * tail of each log through scan_lines with a test made for that log. A log that can't be read
 * gives empty text and the other parts still come back, while a failing report read fails the
 * whole call. The report lock is held for that read, not for the log scans.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_command_access/agent_command_access.h"
#include "diagnostics_report/diagnostics_report.h"
#include "diagnostics_report/report_files.h"

namespace velquin::diagnostics_report {

namespace {

constexpr std::size_t kTailBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxLineBytes = 16384;

struct ScanLimits {
  std::size_t max_lines;
  std::size_t budget;
};
// Line count and byte budget both apply. With lines of 16384 bytes, each costing 16385 with its
// separator, the steps keep two (32770 of 40960) and the relay keeps one, as a second would pass
// 24576.
constexpr ScanLimits kStepScan{30, 40960};
constexpr ScanLimits kRelayScan{50, 24576};

struct RelayWindow {
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> until;
};

bool same_text(const Json& value, std::string_view text) { return value.is_string() && value.get_ref<const std::string&>() == text; }

bool step_line_of(const Json& line, std::string_view run_id) {
  if (!line.is_object()) return false;
  auto it = line.find("runId");
  return it != line.end() && same_text(*it, run_id);
}

bool relay_line_of(const Json& line, std::string_view run_id, const RelayWindow& window) {
  if (!line.is_object()) return false;
  auto id = line.find("runId");
  // The second spelling is tried when the first key is absent; a "runId" with another value
  // rejects the line.
  if (id == line.end()) id = line.find("run_id");
  if (id == line.end() || !same_text(*id, run_id)) return false;
  auto time = line.find("time_ms");
  // A time is required even when no window is set; negative, fractional and text values reject the
  // line. Both ends of the window are inclusive.
  if (time == line.end()) return false;
  std::uint64_t at = 0;
  if (time->is_number_unsigned()) at = time->get<std::uint64_t>();
  else if (time->is_number_integer() && time->get<std::int64_t>() >= 0) at = static_cast<std::uint64_t>(time->get<std::int64_t>());
  else return false;
  if (window.since && at < *window.since) return false;
  if (window.until && at > *window.until) return false;
  return true;
}

// The kept lines, oldest first, joined by "\n": a line that fails the test is skipped, and the
// scan stops at the line limit or at the first line that would pass the byte budget.
template <class Test>
std::vector<std::string> scan_lines(std::string_view text, ScanLimits limits, const Test& test) {
  std::vector<std::string> kept;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (kept.size() >= limits.max_lines) break;
    if (line.empty() || line.size() > kMaxLineBytes) continue;
    auto parsed = parse_json(line);
    if (!parsed || !test(*parsed)) continue;
    if (used + line.size() + 1 > limits.budget) break;
    kept.emplace_back(line);
    used += line.size() + 1;
  }
  return kept;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string read_log_tail(const fs::path& path) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the file type
  // check below.
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return "";
  struct stat st{};
  off_t start = 0;
  if (::fstat(file.get(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "";
    // At exactly 4 MiB the start is still 0 and the text is returned whole. One byte more makes it
    // 1, and the first line is then dropped because it may be cut.
    if (static_cast<std::uint64_t>(st.st_size) >= kTailBytes) start = st.st_size - static_cast<off_t>(kTailBytes);
  }
  if (::lseek(file.get(), start, SEEK_SET) < 0) return "";
  // The fixed buffer also bounds a log that grows after its size was taken.
  std::string bytes(kTailBytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::string text = lossy_utf8(bytes);
  if (start == 0) return text;
  auto newline = text.find('\n');
  if (newline == std::string::npos) return "";
  return text.substr(newline + 1);
}

Result<Json> collect_run_logs(RunReportsState& state, const platform::Caller& caller, std::string_view run_id,
                              std::optional<std::uint64_t> since_ms, std::optional<std::uint64_t> until_ms) {
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  // The id becomes part of a file name below, so it is checked before a path is built from it.
  if (!valid_run_id(run_id)) return fail_text("Invalid run id");
  fs::path log_dir = VQ_TRY(log_dir_path(state));
  auto steps = scan_lines(read_log_tail(log_dir / "agent-model-steps.log"), kStepScan,
                          [&](const Json& line) { return step_line_of(line, run_id); });
  RelayWindow window{since_ms, until_ms};
  // An unset relay_log gives an empty path, which reads as an empty log.
  auto relay = scan_lines(read_log_tail(state.relay_log ? state.relay_log() : fs::path()), kRelayScan,
                          [&](const Json& line) { return relay_line_of(line, run_id, window); });
  std::optional<std::string> report;
  {
    auto lock = state.report_lock.lock();
    if (lock.poisoned()) return fail_text(kStorageUnavailable);
    report = VQ_TRY(read_saved_report(log_dir / "reports" / fmt::format("run-{}.txt", run_id)));
  }
  return Json{{"steps", join_lines(steps)},
              {"relay", join_lines(relay)},
              {"relayCorrelation", relay.empty() ? "unavailable" : "run_id"},
              {"storedReport", report ? Json{{"text", *report}} : Json(nullptr)}};
}

}  // namespace velquin::diagnostics_report
