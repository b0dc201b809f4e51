#include "agent_kernel_lab/agent_kernel_lab.h"

namespace velquin::agent_kernel_lab {

void kernel_lab_shutdown_on_exit(AgentKernelLabState& state) {
  auto lock = state.shut_down->lock();
  if (lock.poisoned()) return;
  *lock = true;
}

// The development-server form needs the calling view's address, which the hosts do not report;
// only the application's own page is accepted.
Status require_lab_caller(const platform::Caller& caller) {
  if (!caller.known) return fail("Kernel lab: cannot identify caller");
  if (caller.window_label != "main" || !caller.local_page)
    return fail("Kernel lab is available only to the main local webview");
  return {};
}

Result<Json> kernel_lab_status(AgentKernelLabState& state, const platform::Caller& caller) {
  VQ_TRY_STATUS(require_lab_caller(caller));
  if (state.shut_down->lock().poisoned()) return fail("Kernel lab state unavailable");
  return Json{{"enabled", false},
              {"reason", "Requires a Unix debug build and VELQUIN_AGENT_KERNEL_EXPERIMENTAL=1"},
              {"running", false}};
}

void register_agent_kernel_lab_commands(commands::CommandTable& table) {
  table.on("agent_kernel_lab_status", [](commands::Call& c) -> Result<Json> {
    return kernel_lab_status(c.state<AgentKernelLabState>(), c.caller());
  });
  table.on("agent_kernel_lab_request", [](commands::Call& c) -> Result<Json> {
    VQ_TRY_STATUS(require_lab_caller(c.caller()));
    return fail("Kernel lab is disabled");
  });
}

}  // namespace velquin::agent_kernel_lab
