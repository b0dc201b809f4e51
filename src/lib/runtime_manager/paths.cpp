/*
 * Works out where the runtime's files are and how its address is to be read. Config, binary and
 * model paths hang off the home directory, and models_dir_path and runtime_base_url let an option
 * replace the default. The URL helpers take a port or a loopback answer out of a base address, and
 * path keys allow two spellings of one file to be compared. Two small functions work on the shared
 * RuntimeState, storing the current operation under its lock and polling the child process.
 */
#include <cstdlib>
#include <fstream>

#include "lib/runtime_manager/runtime_manager.h"
#include "url/url.h"
#include "platform/desktop/desktop.h"

namespace velquin::runtime_manager {

namespace {

constexpr std::string_view kDefaultBaseUrl = "http://localhost:8100";
constexpr std::string_view kRuntimeFile = "quorvanta-runtime";
constexpr std::string_view kWorkerFile = "quorvanta-worker";

// The order is the priority: resolve_runtime_binary takes the first hit, so the copy under the
// home directory wins over one on PATH. A folder listed twice only costs a second look.
std::vector<fs::path> binary_search_folders() {
  fs::path home = shell::home_dir();
  std::vector<fs::path> dirs = {home / ".quorvanta" / "bin", home / ".local/bin", "/usr/local/bin",
                                "/opt/homebrew/bin", "/opt/quorvanta/bin"};
  if (auto exe = platform::current_executable(); exe && exe->has_parent_path())
    dirs.push_back(exe->parent_path() / "bin");
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) dirs.push_back(cwd / "bin");
  if (const char* path = std::getenv("PATH"))
    for (const auto& entry : shell::split_search_path(path)) dirs.emplace_back(entry);
  return dirs;
}

}  // namespace

fs::path runtime_config_dir() { return shell::home_dir() / ".quorvanta"; }
fs::path runtime_binary_path() { return runtime_config_dir() / "bin" / std::string(kRuntimeFile); }
fs::path worker_binary_path() { return runtime_config_dir() / "bin" / std::string(kWorkerFile); }
fs::path runtime_log_path() { return shell::app_logs_dir() / "quorvanta-runtime.log"; }

// Only the caller's own home is expanded; "~bob/x" stays a literal path.
fs::path expand_home_path(std::string_view text) {
  if (text == "~") return shell::home_dir();
  // The separator is dropped with the tilde, because joining a path that starts with a slash would
  // discard the home directory.
  if (text.starts_with("~/") || text.starts_with("~\\")) return shell::home_dir() / std::string(text.substr(2));
  return fs::path(std::string(text));
}

// A blank option counts as unset.
fs::path models_dir_path(const std::optional<std::string>& option) {
  std::string trimmed = option ? trim_unicode(*option) : std::string();
  if (!trimmed.empty()) return expand_home_path(trimmed);
  return runtime_config_dir() / "models";
}

// Trailing slashes go because callers append paths such as /api/system. An option that is set but
// empty stays empty and does not become the default.
std::string runtime_base_url(const std::optional<std::string>& option) {
  std::string url = option ? *option : std::string(kDefaultBaseUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An explicit port wins, then the scheme's default; 8100 is used when neither is known.
std::string runtime_port_text(std::string_view base_url) {
  auto parsed = url::parse(base_url);
  std::optional<std::uint16_t> port;
  if (parsed) port = parsed->port ? parsed->port : url::default_port(parsed->scheme);
  return std::to_string(port ? *port : 8100);
}

// Unparsable text, a scheme other than http or https, and a missing host all give false.
bool is_loopback_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return false;
  const std::string& host = *parsed->host;
  if (to_lower_ascii(host) == "localhost" || host == "[::1]") return true;
  // The parser has already normalised IPv4 forms to dotted decimal.
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) return a == 127;
  return false;
}

std::optional<fs::path> resolve_runtime_binary() {
  for (const auto& dir : binary_search_folders()) {
    fs::path candidate = dir / std::string(kRuntimeFile);
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

// Passing nullopt clears the operation.
Status runtime_state_set_operation(RuntimeState& state, std::optional<Json> value) {
  auto lock = state.operation.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  *lock = std::move(value);
  return {};
}

std::optional<std::uint32_t> runtime_child_poll(RuntimeState& state) {
  auto pid = shell::held_child_alive(state.child, state.last_error, "Runtime stopped: ");
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// Links are resolved when the path exists; otherwise the text is compared as given.
std::string normalize_path_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  std::string text = lossy_utf8((ec ? path : canonical).string());
  // Drops the four characters of the extended-length prefix, so \\?\C:\m becomes C:\m.
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text = text.substr(4);
  auto end = text.find_last_not_of("\\/");
  // Trailing separators do not count, but a text made only of them, such as "/", is kept.
  if (end != std::string::npos) text.resize(end + 1);
  // Names here compare case-sensitively, so no case folding.
  return text;
}

// nullopt means there was nothing to compare, as distinct from a mismatch.
std::optional<bool> paths_match(const std::optional<fs::path>& first, const fs::path& second) {
  if (!first) return std::nullopt;
  return normalize_path_key(*first) == normalize_path_key(second);
}

std::optional<std::string> optional_path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return lossy_utf8(path->string());
}

}  // namespace velquin::runtime_manager
