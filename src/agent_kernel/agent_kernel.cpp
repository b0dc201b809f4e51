#include "agent_kernel/agent_kernel.h"

namespace velquin::agent_kernel {

void shutdown_kernel_on_exit(AgentKernelState& state) {
  auto lock = state.supervisor->lock();
  if (lock.poisoned()) return;
  lock->shutting_down = true;
}

Status require_main_local_webview(const platform::Caller& caller) {
  if (!caller.known) return fail("Kernel caller unavailable");
  if (caller.window_label != "main" || !caller.local_page) return fail("Kernel is available only to the main local webview");
  return {};
}

}  // namespace velquin::agent_kernel
