// The module's own helpers for the reports folder: descriptors, the folder check and the reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics_report/diagnostics_report.h"

namespace velquin::diagnostics_report {

inline constexpr std::string_view kStorageUnavailable = "Report storage unavailable";
inline constexpr std::string_view kInvalidDirectory = "Invalid report directory";
inline constexpr std::string_view kInvalidReport = "Invalid saved report";

inline std::unexpected<Error> fail_text(std::string_view text) { return fail(std::string(text)); }

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; false when closing reported an error.
  bool close();

 private:
  int fd_;
};

// "Log directory unavailable" when the state gives no folder.
Result<fs::path> log_dir_path(const RunReportsState& state);
// The reports folder opened without following a link; a link or a non-folder is
// "Invalid report directory".
Result<Fd> open_report_dir(const fs::path& dir);
// The saved report `name` in an open reports folder: none, its text, or an error text.
Result<std::optional<std::string>> read_report_at(int dir, const std::string& name);

}  // namespace velquin::diagnostics_report
