#include <algorithm>
#include <iterator>

#include "app/app.h"

namespace velquin::app {

bool HeapTrimRule::answered(Clock::time_point now, bool routine_poll) {
  if (routine_poll) return false;
  last_work_ = now;
  quiet_trimmed_ = false;
  return !std::exchange(looking_, true);
}

HeapTrimRule::Look HeapTrimRule::look(Clock::time_point now, std::size_t resident) {
  // Growth is counted from the first look, or from the least the heap held since the last trim.
  if (!baseline_ || resident < *baseline_) baseline_ = resident;
  bool grown = resident >= *baseline_ + settings_.growth;
  bool quiet = now - last_work_ >= settings_.quiet;
  Look out{grown || (quiet && !quiet_trimmed_), !quiet};
  if (quiet) quiet_trimmed_ = true;
  looking_ = out.again;
  return out;
}

bool is_routine_poll(std::string_view command) {
  // The tray menu's refresh, the models view's runtime status and the telemetry's periodic send.
  static constexpr std::string_view kPolls[] = {"tray_update", "runtime_manager_status", "telemetry_send"};
  return std::find(std::begin(kPolls), std::end(kPolls), command) != std::end(kPolls);
}

}  // namespace velquin::app
