#include "platform/host.h"

extern "C" __attribute__((visibility("default"))) const velquin::platform::DesktopBackend* velquin_desktop_backend() {
  static const velquin::platform::DesktopBackend backend{velquin::platform::kDesktopBackendAbi,
                                                         &velquin::platform::make_desktop_host};
  return &backend;
}
