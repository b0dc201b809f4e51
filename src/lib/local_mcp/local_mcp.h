// The maker's local MCP servers, the design MCP server and the design editor.
#pragma once

#include <map>

#include "base/base.h"
#include "lib/shell/env/env.h"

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

// The design editor's source folder: VELQUIN_DESIGN_EDITOR_DIR, else ~/velquin-core/design-frontend/editor.
// Not checked for existence.
fs::path design_editor_dir();
// The bun executable: BUN_BINARY, ~/.bun/bin, /opt/homebrew/bin, /usr/local/bin, then PATH; the first
// candidate that is an existing regular file.
std::optional<fs::path> find_bun_binary();

// Ends every local MCP child, emptying the table (the last errors stay).
void stop_all_local_mcp(LocalMcpState& state);

}  // namespace velquin::local_mcp
