/*
 * Turns a service id into what is needed to reach and start that service: ports, URLs, folders and
 * the path of its binary. A constant table holds the defaults, and spec_of merges them with port
 * overrides from the environment. The URL, root and source folder functions each try an override
 * of their own before falling back to the spec. The binary search takes the source folder as one
 * of its places and returns the first match from an ordered list. Specs are built anew on each
 * request, not cached here.
 */
#include <cstdlib>

#include "lib/local_mcp/local_mcp.h"
#include "platform/desktop/desktop.h"

namespace velquin::local_mcp {

namespace {

struct Row {
  std::string_view id, display_name, env_prefix, http_binary, stdio_command;
  std::uint16_t http_port, ws_port;
  std::string_view root_segment, source_dir_env, source_root, source_leaf;
  std::string_view token_env;  // empty: the service takes no token
};

// Rows are filled by position, so the values must keep the field order of Row. A new service also
// needs its id in local_mcp_service_ids.
constexpr Row kRows[] = {
    {"draw", "Velquin Draw", "VELQUIN_DRAW_MCP", "velquin-draw-mcp-http", "velquin-draw-mcp", 7610, 7611, "Draw",
     "VELQUIN_DRAW_MCP_DIR", "velquin-core", "draw-backend", "VELQUIN_DRAW_TOKEN"},
    {"notes", "Velquin Notes", "VELQUIN_NOTES_MCP", "velquin-notes-mcp-http", "velquin-notes-mcp", 7620, 7621, "Notes",
     "VELQUIN_NOTES_MCP_DIR", "velquin-core", "notes-backend", "VELQUIN_NOTES_TOKEN"},
    {"worker", "Velquin Worker", "VELQUIN_WORKER_MCP", "velquin-worker-mcp-http", "velquin-worker-mcp", 7630, 7631,
     "Worker", "VELQUIN_WORKER_MCP_DIR", "velquin-core", "backend", "VELQUIN_WORKER_TOKEN"},
    {"runtime", "Velquin Runtime", "VELQUIN_RUNTIME_MCP", "velquin-runtime-mcp-http", "velquin-runtime-mcp", 7640, 7641,
     "Runtime", "VELQUIN_RUNTIME_MCP_DIR", "quorvanta-runtime", "", ""},
};

// The target suffix a bundled sidecar carries beside its plain name.
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

LocalMcpServiceSpec spec_of(const Row& r) {
  LocalMcpServiceSpec s;
  s.id = r.id;
  s.display_name = r.display_name;
  s.env_prefix = r.env_prefix;
  s.http_binary = r.http_binary;
  s.stdio_command = r.stdio_command;
  // The two ports are overridden separately: VELQUIN_DRAW_MCP_PORT=7700 moves the HTTP URL to 7700
  // while the WebSocket port stays 7611.
  std::uint16_t http = port_override(std::string(r.env_prefix) + "_PORT").value_or(r.http_port);
  std::uint16_t ws = port_override(std::string(r.env_prefix) + "_WS_PORT").value_or(r.ws_port);
  s.http_port = std::to_string(http);
  s.ws_port = std::to_string(ws);
  s.http_url = "http://127.0.0.1:" + s.http_port;
  s.ws_url = "ws://127.0.0.1:" + s.ws_port;
  s.root_segments = {"Velquin", std::string(r.root_segment)};
  s.source_dir_env = r.source_dir_env;
  s.source_segments = {std::string(r.source_root)};
  // Appending an empty segment to a path would leave a trailing separator, so an empty leaf is
  // left out.
  if (!r.source_leaf.empty()) s.source_segments.emplace_back(r.source_leaf);
  if (!r.token_env.empty()) s.token_env = std::string(r.token_env);
  return s;
}

fs::path joined(fs::path base, const std::vector<std::string>& segments) {
  for (const auto& s : segments) base /= s;
  return base;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw on a file system error; a path that cannot be examined
  // simply counts as no match.
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::uint16_t> port_override(const std::string& name) {
  auto text = shell::env_var_or_vite(name);
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  // Checking for one to five digits first means std::stoul cannot throw. " 7700 " passes after
  // trimming, "+7700" does not, and "70000" passes here but fails the range test below.
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long n = std::stoul(t);
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::span<const std::string_view> local_mcp_service_ids() {
  static constexpr std::string_view kIds[] = {"draw", "notes", "worker", "runtime"};
  return kIds;
}

Result<LocalMcpServiceSpec> local_mcp_service_spec(std::string_view id) {
  for (const Row& r : kRows)
    if (r.id == id) return spec_of(r);
  return fail(fmt::format("Unknown MCP service: {}", id));
}

std::string local_mcp_service_url(const LocalMcpServiceSpec& spec) {
  // The address override is returned as given and wins over a port override, which is only present
  // in the spec's own URL.
  if (auto url = shell::env_var_or_vite(spec.env_prefix + "_URL")) return *url;
  return spec.http_url;
}

fs::path local_mcp_service_root(const LocalMcpServiceSpec& spec) {
  if (auto root = shell::env_var_or_vite(spec.env_prefix + "_ROOT")) return fs::path(*root);
  return joined(shell::home_dir(), spec.root_segments);
}

fs::path local_mcp_source_dir(const LocalMcpServiceSpec& spec) {
  if (auto dir = shell::env_var_or_vite(spec.source_dir_env)) return fs::path(*dir);
  return joined(shell::home_dir(), spec.source_segments);
}

std::vector<fs::path> development_dirs(const fs::path& source) {
  return {source / "desktop" / "binaries", source / "desktop" / "target" / "debug",
          source / "desktop" / "target" / "release"};
}

std::optional<fs::path> local_mcp_service_binary(const LocalMcpServiceSpec& spec) {
  // The search is for the HTTP binary, not the stdio command.
  auto override_path = shell::env_var_or_vite(spec.env_prefix + "_BINARY");
  return find_sidecar_binary(spec.http_binary, override_path, development_dirs(local_mcp_source_dir(spec)));
}

// The working folder is not searched: a program planted in a project folder must not run as a
// service of ours.
std::optional<fs::path> find_sidecar_binary(std::string_view name, const std::optional<std::string>& override_path,
                                            const std::vector<fs::path>& extra_dirs) {
  // The order of this list is the priority: the running program's folder, its resources, the
  // downloaded or installed components folder under the application data, the caller's extra
  // folders, then the user's own bin folder.
  std::vector<fs::path> dirs;
  if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) dirs.push_back(exe->parent_path());
  if (auto resources = shell::app_resource_dir())
    for (const fs::path& d : {*resources, *resources / "bin", *resources / "binaries"}) dirs.push_back(d);
  dirs.push_back(shell::app_data_dir() / "components");
  dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
  dirs.push_back(shell::home_dir() / ".local" / "bin");

  std::vector<fs::path> candidates;
  // An override comes first but is still only a candidate: if it is not a regular file, the search
  // goes on through the folders.
  if (override_path) candidates.emplace_back(*override_path);
  // Both names are tried in one folder before the next folder, so a suffixed file in an earlier
  // folder beats a plain name in a later one.
  const std::string names[] = {std::string(name), fmt::format("{}-{}", name, kTargetTriple)};
  for (const auto& dir : dirs)
    for (const auto& file : names) candidates.push_back(dir / file);
  for (const auto& c : candidates)
    if (regular_file(c)) return c;
  // Reached only when none of the candidates is a regular file; the bare name then goes to the
  // shell module's lookup.
  return shell::resolve_executable(name);
}

}  // namespace velquin::local_mcp
