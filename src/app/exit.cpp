#include "agent_kernel/agent_kernel.h"
#include "agent_kernel_lab/agent_kernel_lab.h"
#include "app/app.h"
#include "codex/codex.h"
#include "lib/local_mcp/local_mcp.h"
#include "lib/runtime_manager/runtime_manager.h"
#include "lib/shell/shell.h"
#include "mcp/mcp.h"
#include "test_runner/test_runner.h"
#include "workbench/workbench.h"

namespace velquin::app {

void exit_cleanup(platform::Shell& shell) {
  auto& states = shell.states();
  agent_kernel::shutdown_kernel_on_exit(states.get<agent_kernel::AgentKernelState>());
  agent_kernel_lab::kernel_lab_shutdown_on_exit(states.get<agent_kernel_lab::AgentKernelLabState>());
  shell::kill_held_child(states.get<runtime_manager::RuntimeState>().child);
  shell::kill_held_child(states.get<local_mcp::DesignMcpState>().child);
  shell::kill_held_child(states.get<local_mcp::DesignEditorState>().child);
  {
    auto lock = states.get<shell::DesktopState>().keep_awake.lock();
    if (!lock.poisoned()) lock->reset();
  }
  local_mcp::stop_all_local_mcp(states.get<local_mcp::LocalMcpState>());
  mcp::mcp_shutdown_all(states.get<mcp::McpState>());
  codex::codex_shutdown_on_exit(states.get<codex::CodexState>());
  workbench::terminal_close_all();
  test_runner::tests_stop_all();
}

}  // namespace velquin::app
