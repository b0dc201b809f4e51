/*
 * Ends every local MCP child after emptying the table under its lock; a poisoned lock leaves them
 * untouched.
 */
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

void stop_all_local_mcp(LocalMcpState& state) {
  auto lock = state.children.lock();
  if (lock.poisoned()) return;
  auto children = std::move(*lock);
  lock->clear();
  for (auto& [id, child] : children) {
    shell::kill_process_tree(child);
    platform::close_child_pipes(child);
  }
}

}  // namespace velquin::local_mcp
