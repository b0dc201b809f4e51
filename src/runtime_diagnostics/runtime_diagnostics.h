// Diagnostics of the local model runtime: one run of the release's diagnostics tool within its
// limits, the checks of the report it prints, the verdict on a failed start, and the last report
// kept for the user to save.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "lib/shell/env/env.h"
#include "platform/platform.h"

namespace velquin::runtime_diagnostics {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr std::string_view kDoctorFile = "quorvanta-doctor";
inline constexpr std::string_view kArchiveFile = "runtime-diagnostics.zip";
inline constexpr std::string_view kOwnedMarker = ".doctor-owned";
inline constexpr std::string_view kRunningText = "Проверка runtime уже идёт";

// Every limit of a run; tests shorten the waits.
struct DiagnosticsSettings {
  milliseconds runtime_check_limit{90'000};
  milliseconds model_check_limit{900'000};
  milliseconds poll{100};
  std::size_t report_limit = 1'048'576;
  std::size_t archive_limit = 2'097'152;
  seconds run_max_age{604'800};
  std::size_t prune_entries = 1024;
};

struct StoredDiagnosticsReport {
  std::string id;
  fs::path archive;
};

struct DiagnosticsState {
  Guarded<std::optional<StoredDiagnosticsReport>> last;
  // Set while a run or the saving of a report goes on.
  std::atomic<bool> running{false};
  // The tool while it runs, so that quitting ends its tree.
  shell::ChildSlot doctor;
  DiagnosticsSettings settings;
};

// Holds an atomic flag from a successful claim until destruction.
class FlagClaim {
 public:
  static std::optional<FlagClaim> take(std::atomic<bool>& flag);
  FlagClaim(FlagClaim&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  FlagClaim& operator=(FlagClaim&&) = delete;
  ~FlagClaim();

 private:
  explicit FlagClaim(std::atomic<bool>* f) : flag_(f) {}
  std::atomic<bool>* flag_;
};

// ---------------------------------------------------------------------------------------------
// The doctor check

struct DoctorModelCheck {
  fs::path model_path;
  std::optional<fs::path> mmproj_path;
  std::optional<std::uint32_t> context_size;  // a performance run
  std::int32_t gpu_layers = -1;               // 0: the CPU only
};

// The tool's command line after its program.
std::vector<std::string> doctor_arguments(const fs::path& runtime, const fs::path& worker, const fs::path& archive,
                                          const std::optional<DoctorModelCheck>& model);
// Runs the tool once and returns its report once the report, its exit code and its archive agree.
Result<Json> run_runtime_doctor_check(DiagnosticsState& state, const fs::path& tool, const fs::path& runtime,
                                      const fs::path& worker, const fs::path& run_dir,
                                      const std::optional<DoctorModelCheck>& model);
Status validate_doctor_report(const Json& report, int exit_code);
bool model_checks_passed(const Json& checks);

// The archive with the texts of its report.json naming the home folder or a path below it
// written from "~" (the tool records the paths it was given). An archive without such a report,
// or whose report holds no home path, is left as it is.
Status write_archive_home_relative(const fs::path& archive, const fs::path& home, std::size_t limit);

Status create_dir_tree(const fs::path& dir);
// The whole file when it holds at most `limit` bytes; never reads more than limit + 1.
Result<std::string> read_file_capped(const fs::path& path, std::size_t limit);

// Removes run folders older than the age limit that a run marked as its own.
void prune_diagnostics_runs(const fs::path& root, const DiagnosticsSettings& settings);
// 32 lowercase hexadecimal digits from the secure random source.
Result<std::string> new_report_id();

// ---------------------------------------------------------------------------------------------
// Start-failure classification

bool is_vulkan_failure_text(std::string_view error, std::string_view log);
bool is_native_startup_failure(const Json& report);

// ---------------------------------------------------------------------------------------------
// The last report

Status store_diagnostics_report(DiagnosticsState& state, std::string id, fs::path archive);
Result<fs::path> diagnostics_take_report(DiagnosticsState& state, std::string_view id);
// Asks where a copy of the archive goes and puts it there: {saved}.
Result<Json> save_diagnostics_dialog(platform::Shell& shell, const fs::path& archive);
// Puts a copy of the archive where the user typed (a host without a dialog): a new file, or the
// suggested name in a folder; an existing file is refused, never replaced. {saved, path}.
Result<Json> save_diagnostics_to(const fs::path& archive, std::string_view typed);

}  // namespace velquin::runtime_diagnostics
