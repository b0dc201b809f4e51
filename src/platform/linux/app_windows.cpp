#include "platform/app_windows/app_windows.h"

namespace velquin::platform {

// Defined here, in the executable, so that the desktop module's host and the core share one
// type identity for the cast below.
AppWindows::~AppWindows() = default;

Result<AppWindows*> app_windows(Shell& shell) {
  if (auto* windows = dynamic_cast<AppWindows*>(&shell)) return windows;
  return fail(std::string(kNoAppWindows));
}

}  // namespace velquin::platform
