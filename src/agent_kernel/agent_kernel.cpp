/*
 * Sets the shutdown flag under the supervisor's lock; a poisoned lock changes nothing.
 */
#include "agent_kernel/agent_kernel.h"

namespace velquin::agent_kernel {

void shutdown_kernel_on_exit(AgentKernelState& state) {
  auto lock = state.supervisor->lock();
  if (lock.poisoned()) return;
  lock->shutting_down = true;
}

}  // namespace velquin::agent_kernel
