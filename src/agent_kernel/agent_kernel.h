// The agent kernel bridge: supervision of the kernel service, and the caller check that the
// privileged commands run first.
#pragma once

#include <memory>

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::agent_kernel {

struct KernelSupervisor {
  bool shutting_down = false;
};

struct AgentKernelState {
  std::shared_ptr<Guarded<KernelSupervisor>> supervisor = std::make_shared<Guarded<KernelSupervisor>>();
};

// Marks the supervisor as shutting down and stops a live kernel service.
void shutdown_kernel_on_exit(AgentKernelState& state);

// The calling view must be the window "main" showing the application's own page.
// Fails with "Kernel caller unavailable" or "Kernel is available only to the main local webview".
Status require_main_local_webview(const platform::Caller& caller);

}  // namespace velquin::agent_kernel
