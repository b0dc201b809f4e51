// The agent kernel lab.
#pragma once

#include <memory>

#include "base/base.h"

namespace velquin::agent_kernel_lab {

struct AgentKernelLabState {
  std::shared_ptr<Guarded<bool>> shut_down = std::make_shared<Guarded<bool>>();
};

// Sets the lab's shut-down flag unless its lock is poisoned.
void kernel_lab_shutdown_on_exit(AgentKernelLabState& state);

}  // namespace velquin::agent_kernel_lab
