// The local model runtime manager and its installation and diagnostics.
#pragma once

#include "base/base.h"
#include "lib/shell/shell.h"

namespace velquin::runtime_manager {

struct RuntimeState {
  Guarded<std::string> last_error;
  shell::ChildSlot child;  // a runtime this process started; an adopted one is not held
  Guarded<std::optional<Json>> operation;
};

struct DiagnosticsState {
  Guarded<std::optional<Json>> last_report;
  std::atomic<bool> check_running{false};
};

}  // namespace velquin::runtime_manager
