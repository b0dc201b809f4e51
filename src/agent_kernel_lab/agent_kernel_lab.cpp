#include "agent_kernel_lab/agent_kernel_lab.h"

namespace velquin::agent_kernel_lab {

void kernel_lab_shutdown_on_exit(AgentKernelLabState& state) {
  auto lock = state.shut_down->lock();
  if (lock.poisoned()) return;
  *lock = true;
}

}  // namespace velquin::agent_kernel_lab
