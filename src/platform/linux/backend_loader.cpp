/*
 * Finds the desktop module's record, checks it against this core and lets it build the host. The
 * record comes from the entry function when that is linked in, otherwise from the shared library
 * beside the executable. The lookup runs once per process and its outcome is kept; the ABI check
 * runs on every call.
 */
#include <dlfcn.h>

#include <mutex>

#include "app_framework/app_framework.h"
#include "platform/desktop/desktop.h"

// Defined only where the window code is linked in (its own tests); the program loads it.
extern "C" const velquin::app_framework::DesktopBackend* velquin_desktop_backend() __attribute__((weak));

namespace velquin::platform {

using app_framework::AppContext;
using app_framework::StateRegistry;
using app_framework::Plugin;
using app_framework::HostOptions;
using app_framework::HostBase;
using app_framework::HostHandlers;
using app_framework::DesktopBackend;
using app_framework::kDesktopBackendAbi;
using app_framework::kDesktopBackendEntry;
using app_framework::kDesktopBackendFile;


namespace {

using Entry = const DesktopBackend* (*)();

Result<const DesktopBackend*> open_backend() {
  // The weak symbol has a null address unless some linked object defines it, so this test decides
  // whether a library is loaded at all.
  if (velquin_desktop_backend) return velquin_desktop_backend();
  auto exe = VQ_TRY(current_executable());
  fs::path file = exe.parent_path() / kDesktopBackendFile;
  // Never closed: the host it builds lives until the process ends.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return fail(fmt::format("the desktop module {} could not be loaded: {}", file.string(), dlerror()));
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kDesktopBackendEntry));
  if (!entry) return fail(fmt::format("the desktop module {} has no entry point {}", file.string(), kDesktopBackendEntry));
  return entry();
}

Result<const DesktopBackend*> desktop_backend() {
  static std::once_flag once;
  static Result<const DesktopBackend*> backend = fail("the desktop module was not loaded");
  // A failed lookup is kept like a good one: later calls get the same error without another load.
  std::call_once(once, [] { backend = open_backend(); });
  return backend;
}

}  // namespace

}  // namespace velquin::platform

namespace velquin::app_framework {

std::unique_ptr<HostBase> load_desktop_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions& options) {
  auto backend = platform::desktop_backend();
  // The number must match before make_host is called, since its signature and the types it passes
  // are those of this core's build.
  if (backend && (*backend)->abi != kDesktopBackendAbi)
    backend = fail(fmt::format("the desktop module {} was built for another core; rebuild it", kDesktopBackendFile));
  if (!backend) {
    log_error("{}", backend.error().message);
    return nullptr;
  }
  return (*backend)->make_host(std::move(ctx), states, plugins, std::move(handlers), runtime, options);
}

}  // namespace velquin::app_framework
