// Which Node.js the application can use: one found through the search path, or its own copy.
#pragma once

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::node_runtime {

// app_data_dir / node.
fs::path node_runtime_dir();
// The trimmed text the executable prints for --version; none when it does not answer.
std::optional<std::string> probe_node_version(const fs::path& executable);
// {"installed", "path", "source": "system" | "managed" | null, "version"}.
Json node_runtime_info();

void register_node_runtime_commands(commands::CommandTable& table);

}  // namespace velquin::node_runtime
