/*
 * Ends what the application keeps running, in one fixed sequence: the kernels, held child
 * processes, the keep-awake hold, MCP servers, Codex, terminals and test runs, and last the
 * waiting sign-ins. It finds most of these through the shell's managed states, which must
 * therefore still exist when it runs.
 */
#include "agent_kernel/agent_kernel.h"
#include "agent_kernel_lab/agent_kernel_lab.h"
#include "app/app.h"
#include "codex/codex.h"
#include "lib/account/account.h"
#include "lib/local_mcp/local_mcp.h"
#include "lib/runtime_manager/runtime_manager.h"
#include "lib/shell/shell.h"
#include "mcp/mcp.h"
#include "test_runner/test_runner.h"
#include "workbench/workbench.h"

namespace velquin::app {

namespace {

// A sign-in waiting for its link would hold quit until its deadline: dropping the senders ends
// each one as cancelled, so its task can be joined.
void end_waiting_sign_ins(account::AuthState& auth) {
  // Declared before the lock, so it is destroyed after it: the senders go once the map is
  // unlocked, and whatever their end wakes can take the lock.
  std::map<std::string, account::RedirectSender> dropped;
  auto lock = auth.pending_sign_ins->lock();
  if (!lock.poisoned()) dropped.swap(*lock);
}

}  // namespace

void exit_cleanup(platform::Shell& shell) {
  auto& states = shell.states();
  agent_kernel::shutdown_kernel_on_exit(states.get<agent_kernel::AgentKernelState>());
  agent_kernel_lab::kernel_lab_shutdown_on_exit(states.get<agent_kernel_lab::AgentKernelLabState>());
  shell::kill_held_child(states.get<runtime_manager::RuntimeState>().child);
  shell::kill_held_child(states.get<runtime_manager::DiagnosticsState>().doctor);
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
  // Sign-ins are skipped when no account state was registered.
  if (states.has<account::AuthState>()) end_waiting_sign_ins(states.get<account::AuthState>());
}

}  // namespace velquin::app
