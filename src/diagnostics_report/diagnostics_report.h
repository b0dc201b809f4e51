// What the program recorded about an agent run, for the user who looks into it: the run's model
// step lines and relay lines, the one written report kept per run, and the telemetry post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"

namespace velquin::diagnostics_report {

// 1 to 64 bytes of ASCII letters, digits, "-" and "_": the only run ids that name a file, so a
// run id goes into a file name unchanged.
bool valid_run_id(std::string_view run_id);

// Where the two diagnostics commands find their files, and the lock of the saved reports.
struct RunReportsState {
  RunReportsState();
  // The application's log folder: the model step log and the reports folder live there.
  std::function<Result<fs::path>()> log_dir;
  // The relay proxy's log, relay-proxy.log.
  std::function<fs::path()> relay_log;
  // Held around every save and every read of a saved report; a broken one stays broken.
  Guarded<int> report_lock;
};

// ---------------------------------------------------------------------------------------------
// Saved reports: reports/run-<run id>.txt in the log folder, written once and never replaced.

inline constexpr std::size_t kMaxReportBytes = 65536;

// No report (nullopt), its text, or an error text. The folder holding `path` must be a real one.
Result<std::optional<std::string>> read_saved_report(const fs::path& path);
// The saved report's path; the same text saved again succeeds and writes nothing.
Result<std::string> save_run_report(RunReportsState& state, const platform::Caller& caller, std::string_view run_id,
                                    std::string_view subject, std::string_view body);

// ---------------------------------------------------------------------------------------------
// Run logs

// The last 4 MiB of a log, its cut first line dropped; "" when it cannot be read.
std::string read_log_tail(const fs::path& path);
// {"steps", "relay", "relayCorrelation", "storedReport"} for one run; relay lines only within
// [since, until] where those are given.
Result<Json> collect_run_logs(RunReportsState& state, const platform::Caller& caller, std::string_view run_id,
                              std::optional<std::uint64_t> since_ms, std::optional<std::uint64_t> until_ms);

// ---------------------------------------------------------------------------------------------
// Telemetry

struct TelemetrySettings {
  // For the whole exchange, connecting to the end of the reply's body.
  std::chrono::milliseconds timeout{15000};
  // Trusted beside the system roots (a test CA).
  std::string extra_root_pem;
};

// VELQUIN_TELEMETRY_URL (or VITE_…), else the cloud origin + "/api/desktop/telemetry".
std::string telemetry_url();
// Whether events may go to this address: https, or http to this machine's loopback only.
bool telemetry_address_allowed(std::string_view url);
// Posts the payload as it is; the reply's JSON body, or null for an empty or non-JSON body.
Result<Json> send_telemetry(const TelemetrySettings& settings, std::string_view url, const Json& payload);

void register_diagnostics_commands(commands::CommandTable& table);

}  // namespace velquin::diagnostics_report
