// The agent kernel bridge: supervision of the kernel service.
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

}  // namespace velquin::agent_kernel
