// The maker's local MCP servers shipped as separately downloaded executables: their table, the
// manifest that publishes them, where an installed one lies, the record of installed versions,
// and the installer that downloads one, checks its SHA-256 and puts it in place.
#pragma once

#include <mutex>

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

// ---------------------------------------------------------------------------------------------
// The manifest and the version record

// The host of the maker's site, named in the default manifest address and the failure texts.
inline constexpr std::string_view kMakerHost = "velquin.app";
// The build of a component this program runs: the manifest's "platform" and "arch".
std::string_view component_platform();
std::string_view component_arch();
// VELQUIN_COMPONENTS_MANIFEST_URL trimmed, when set and not blank; else the maker's manifest.
std::string components_manifest_url();
// The first entry of the manifest for this kind and build: {"sha256", "size", "url", "version"},
// its url resolved against the manifest's; none when that entry is not fit to download.
std::optional<Json> read_components_manifest(const Json& manifest, std::string_view kind,
                                             std::string_view manifest_url);
// Records the entry's "sha256" and "version" under the kind in versions.json; failures are ignored.
void record_component_version(std::string_view kind, const Json& entry);

// ---------------------------------------------------------------------------------------------
// The installer

// The installer's limits; tests shorten them.
struct ComponentSettings {
  std::chrono::milliseconds connect_timeout{15000};
  // The manifest's whole exchange, body included.
  std::chrono::milliseconds manifest_timeout{20000};
  // The longest wait for the next piece of an executable.
  std::chrono::milliseconds stall_timeout{60000};
  std::chrono::milliseconds progress_interval{200};
};

// Managed state: one install at a time in the whole process.
struct ComponentState {
  ComponentSettings settings;
  std::mutex install_lock;
};

enum class InstallFailure { Network, NotPublished, Failed };

struct ComponentInstallError {
  InstallFailure kind = InstallFailure::Failed;
  std::string message;
};

// The text the user sees for a failed install of `row`.
std::string component_download_error(const ComponentInstallError& error, const ComponentSpec& row);

// Where an install reports its progress: payloads of "component-install-progress".
using ProgressSink = std::function<void(const Json& payload)>;
// {kind, received, stage, total}; total null when absent.
Json component_progress(std::string_view kind, std::string_view stage, std::uint64_t received,
                        std::optional<std::uint64_t> total);
// Sends each payload to the front end as "component-install-progress"; a failed send is ignored.
ProgressSink shell_progress(platform::Shell& shell);

// Installs or reinstalls one component: the executable's path, or why it is not there.
std::expected<fs::path, ComponentInstallError> install_component(const ProgressSink& progress, ComponentState& state,
                                                                 std::string_view kind);
// The executable of a stem, installed first only when it is missing.
Result<fs::path> ensure_component(const ProgressSink& progress, ComponentState& state, std::string_view executable);

// components_status and component_install.
void register_components_commands(commands::CommandTable& table);

}  // namespace velquin::components
