// The maker's local MCP servers shipped as separately downloaded executables: their table,
// where an installed one lies, and the record of installed versions.
#pragma once

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::components {

struct ComponentSpec {
  std::string_view kind, executable, label;
};

std::span<const ComponentSpec> component_table();
Result<ComponentSpec> component_spec(std::string_view kind);
std::optional<ComponentSpec> component_spec_by_executable(std::string_view stem);
// app_data_dir / components.
fs::path components_dir();
// The executable of a stem when it is an existing regular file.
std::optional<fs::path> component_binary_path(std::string_view stem);
// One entry per table row: {"installed", "kind", "label", "path", "version"}.
Json components_status();

void register_components_commands(commands::CommandTable& table);

}  // namespace velquin::components
