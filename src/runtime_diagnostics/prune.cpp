/*
 * Clears old run folders out of the diagnostics root and makes the ids that have the shape of such
 * folder names. A folder is deleted only if its name, type, marker file and age all fit, and
 * whatever cannot be examined is kept.
 */
#include <sys/stat.h>

#include "runtime_diagnostics/runtime_diagnostics.h"

namespace velquin::runtime_diagnostics {

namespace {

bool is_run_name(const std::string& name) {
  // Fits the 16 random bytes of new_report_id written as 32 hex digits; capitals pass too.
  return name.size() == 32 && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool marked(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(dir / kOwnedMarker, ec));
}

bool expired(const fs::path& dir, seconds max_age) {
  struct stat st {};
  // An unreadable folder counts as fresh, as does one dated in the future, whose age is negative.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  std::int64_t age = unix_seconds() - static_cast<std::int64_t>(st.st_mtime);
  return age > max_age.count();
}

}  // namespace

void prune_diagnostics_runs(const fs::path& root, const DiagnosticsSettings& settings) {
  if (is_link(root)) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  // Skipped entries count towards the limit too, which bounds the work in a crowded folder.
  for (std::size_t seen = 0; !ec && it != end && seen < settings.prune_entries; it.increment(ec), ++seen) {
    const fs::directory_entry& entry = *it;
    // Kept apart from ec, so that trouble with one entry does not end the loop.
    std::error_code e;
    if (!is_run_name(entry.path().filename().string()) || entry.is_symlink(e) || !entry.is_directory(e)) continue;
    if (!marked(entry.path()) || !expired(entry.path(), settings.run_max_age)) continue;
    fs::remove_all(entry.path(), e);
  }
}

Result<std::string> new_report_id() { return hex_encode(VQ_TRY(random_bytes(16))); }

}  // namespace velquin::runtime_diagnostics
