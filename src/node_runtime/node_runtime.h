// Which Node.js the application can use: one found through the search path, or its own copy of
// the latest LTS release, which it installs from the Node.js distribution, checked against the
// checksums published beside the release.
#pragma once

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::node_runtime {

// The limits of a probe and an install; tests shorten them.
struct NodeRuntimeSettings {
  // Each request of an install; for the archive, each wait for data.
  std::chrono::milliseconds request_timeout{600000};
  // A `node --version` that has not answered by then counts as unusable.
  std::chrono::milliseconds probe_timeout{10000};
};

// Managed state: the install lock, which a failed holder leaves broken.
struct NodeRuntimeState {
  NodeRuntimeSettings settings;
  Guarded<int> install_lock;
};

// app_data_dir / node.
fs::path node_runtime_dir();
// The distribution's base address: VELQUIN_NODE_DIST_URL trimmed, else the Node.js site's /dist.
std::string node_dist_base();
// The release build this program runs: "linux-x64" or "linux-arm64".
std::string_view node_platform();
// The trimmed text the executable prints for --version within `limit`; none when it does not answer.
std::optional<std::string> probe_node_version(const fs::path& executable, std::chrono::milliseconds limit);
// {"installed", "path", "source": "system" | "managed" | null, "version"}.
Json node_runtime_info(const NodeRuntimeSettings& settings);
// The status once a Node.js is usable, installing the private copy first when none is.
Result<Json> install_node_runtime(NodeRuntimeState& state);

struct NodeRelease {
  std::string version;  // as the index gives it ("v20.11.1")
  std::string folder;   // the archive's top folder: node-<version>-<platform>
  std::string archive;  // <folder>.tar.gz
};
// Fetches the archive into the staging folder, checks its SHA-256, unpacks it there and makes its
// top folder the node folder's `current`, recording the version.
Status download_node_archive(const HttpClient& client, const NodeRelease& release, std::string_view sha256,
                             const fs::path& staging, const fs::path& node_dir, const NodeRuntimeSettings& settings);

// node_runtime_status and node_runtime_install.
void register_node_runtime_commands(commands::CommandTable& table);

}  // namespace velquin::node_runtime
