/*
 * Empties the table of MCP connections at shutdown and lists the ids it holds.
 */
#include "mcp/mcp.h"

namespace velquin::mcp {

void mcp_shutdown_all(McpState& state) {
  // Set before the lock is taken, so a start that checks the flag from now on is refused.
  state.closing = true;
  std::map<std::string, std::shared_ptr<McpConnection>> taken;
  {
    auto lock = state.connections.lock();
    if (lock.poisoned()) return;
    // Moved out so that the references are dropped after the lock is released.
    taken = std::move(*lock);
    lock->clear();
  }
  // Connections stop when their last reference goes.
  taken.clear();
}

void register_mcp_commands(commands::CommandTable& table) {
  table.on("mcp_running_servers", [](commands::Call& call) -> Result<Json> {
    auto lock = call.state<McpState>().connections.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    Json ids = Json::array();
    for (const auto& [id, conn] : *lock) ids.push_back(id);
    return ids;
  });
}

}  // namespace velquin::mcp
