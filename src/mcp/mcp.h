// The MCP client: connections to MCP servers by server id.
#pragma once

#include <map>

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::mcp {

struct McpConnection {
  std::uint64_t generation = 0;
  std::string config_digest;
};

struct McpState {
  Guarded<std::map<std::string, std::shared_ptr<McpConnection>>> connections;
  Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> lifecycle;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> closing{false};
};

// Sets the closing flag, then stops every connection.
void mcp_shutdown_all(McpState& state);

void register_mcp_commands(commands::CommandTable& table);

}  // namespace velquin::mcp
