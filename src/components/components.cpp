/*
 * Keeps the fixed table of downloadable MCP servers, finds their installed executables and offers
 * status and install commands to the front end. Status joins three sources for each table row: the
 * row itself, the file on disk and the version record. Installing looks the kind up in the table
 * and leaves the work to the installer.
 */
#include "components/components.h"

#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::components {

namespace {

constexpr ComponentSpec kTable[] = {
    {"design-mcp", "velquin-design-mcp-http", "Design MCP"},
    {"draw-mcp", "velquin-draw-mcp-http", "Draw MCP"},
    {"notes-mcp", "velquin-notes-mcp-http", "Notes MCP"},
    {"worker-mcp", "velquin-worker-mcp-http", "Worker MCP"},
    {"runtime-mcp", "velquin-runtime-mcp-http", "Runtime MCP"},
};

// A missing, unreadable or malformed record, or one that is not an object, becomes null, so status
// still works and merely reports no versions.
Json read_versions() {
  auto text = read_file(components_dir() / "versions.json");
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  return parsed && parsed->is_object() ? *parsed : Json(nullptr);
}

}  // namespace

std::span<const ComponentSpec> component_table() { return kTable; }

Result<ComponentSpec> component_spec(std::string_view kind) {
  for (const auto& row : kTable)
    if (row.kind == kind) return row;
  return fail(fmt::format("неизвестный компонент: {}", kind));
}

std::optional<ComponentSpec> component_spec_by_executable(std::string_view stem) {
  for (const auto& row : kTable)
    if (row.executable == stem) return row;
  return std::nullopt;
}

fs::path components_dir() { return shell::app_data_dir() / "components"; }

// Executables carry no extension here.
std::optional<fs::path> component_binary_path(std::string_view stem) {
  fs::path p = components_dir() / std::string(stem);
  std::error_code ec;
  // The error_code overload returns false for a missing or inaccessible path instead of throwing;
  // a directory of that name does not count either.
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

Json components_status() {
  Json versions = read_versions();
  Json out = Json::array();
  for (const auto& row : kTable) {
    auto path = component_binary_path(row.executable);
    // The temporary string supplies the terminated key and lives until the end of this statement,
    // long enough for the lookup.
    const Json* version = versions.is_object() ? json_at(versions, {std::string(row.kind).c_str(), "version"}) : nullptr;
    // Presence comes from the file and the version from the record, so an executable with no
    // record shows as installed with a null version.
    out.push_back({{"installed", path.has_value()},
                   {"kind", row.kind},
                   {"label", row.label},
                   {"path", path ? Json(lossy_utf8(path->string())) : Json(nullptr)},
                   {"version", version ? *version : Json(nullptr)}});
  }
  return out;
}

void register_components_commands(commands::CommandTable& table) {
  table.on("components_status", [](commands::Call&) -> Result<Json> { return components_status(); });
  // Always installs, so that it serves as the update and reinstall action too.
  table.on("component_install", [](commands::Call& c) -> Result<Json> {
    std::string kind = c.text("kind");
    // Looked up before installing, so an unknown kind fails without starting a download; the row
    // also supplies the wording of an install error.
    ComponentSpec row = VQ_TRY(component_spec(kind));
    auto path = install_component(shell_progress(c.shell()), c.state<ComponentState>(), kind);
    if (!path) return fail(component_download_error(path.error(), row));
    return Json{{"kind", kind}, {"path", lossy_utf8(path->string())}};
  });
}

}  // namespace velquin::components
