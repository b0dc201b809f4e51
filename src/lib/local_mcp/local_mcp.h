// The maker's local MCP servers, the design MCP server and the design editor.
#pragma once

#include <map>

#include "base/base.h"
#include "lib/shell/shell.h"

namespace velquin::local_mcp {

struct DesignMcpState {
  Guarded<std::string> last_error;
  shell::ChildSlot child;
};

struct LocalMcpState {
  Guarded<std::map<std::string, platform::ChildProcess>> children;
  Guarded<std::map<std::string, std::string>> last_errors;
};

struct DesignEditorState {
  Guarded<std::string> text;
  shell::ChildSlot child;
};

// Ends every local MCP child, emptying the table (the last errors stay).
void stop_all_local_mcp(LocalMcpState& state);

}  // namespace velquin::local_mcp
