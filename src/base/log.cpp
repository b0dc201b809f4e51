/*
 * Writes levelled messages to stderr and drops those below a threshold that is read from the
 * environment once and then kept.
 */
#include "base/base.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace velquin {

namespace {
// An unset or unknown value gives Info.
LogLevel read_threshold() {
  const char* v = std::getenv("VELQUIN_LOG");
  if (!v) return LogLevel::Info;
  std::string s = to_lower_ascii(v);
  if (s == "debug") return LogLevel::Debug;
  if (s == "warn") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  return LogLevel::Info;
}

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

LogLevel log_threshold() {
  static const LogLevel level = read_threshold();
  return level;
}

void log_message(LogLevel level, std::string_view text) {
  if (level < log_threshold()) return;
  // The level's numeric value is the index, so these names must stay in the enum's order.
  static constexpr const char* kNames[] = {"debug", "info", "warn", "error"};
  std::lock_guard lk(log_mutex());
  std::fprintf(stderr, "[velquin %s] %.*s\n", kNames[static_cast<int>(level)], static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
}

}  // namespace velquin
