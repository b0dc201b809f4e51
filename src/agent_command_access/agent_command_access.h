// One-time permits for shell commands and the command isolation agents' commands pass.
#pragma once

#include <map>

#include "base/base.h"

namespace velquin::agent_command_access {

struct CommandPermit {
  std::string path;
  std::string command;
  std::uint64_t timeout_secs = 0;
  std::int64_t expires_ms = 0;
};

struct AgentCommandAccessState {
  Guarded<std::map<std::string, CommandPermit>> permits;
};

}  // namespace velquin::agent_command_access
