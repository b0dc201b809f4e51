/*
 * Exports, under an unmangled name, one static record holding the ABI number and the function that
 * builds the desktop host.
 */
#include "app_framework/app_framework.h"

extern "C" __attribute__((visibility("default"))) const velquin::app_framework::DesktopBackend* velquin_desktop_backend() {
  static const velquin::app_framework::DesktopBackend backend{velquin::app_framework::kDesktopBackendAbi,
                                                         &velquin::app_framework::make_desktop_host};
  return &backend;
}
