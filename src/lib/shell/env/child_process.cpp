/*
 * Finds programs, prepares the environment of child processes and keeps track of started children.
 * Lookup goes through PATH first and then, for bare names, through the private Node folder, the
 * version managers and the tool folders; the same folders widen the process's own PATH. Prepared
 * commands carry the resulting PATH as an override, which the allow-list step rebuilds when it
 * replaces the rest of the environment. A started child can be parked in a locked slot, from which
 * it is polled or killed; whichever finds it ended or ends it also empties the slot.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "lib/shell/env/env.h"

namespace velquin::shell {

namespace {

// Keeps unset (none) apart from set but empty (""); callers that treat both alike test for empty
// themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The regular-file test matters because folders usually carry the execute bit too and would pass
// access() alone.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Paths compare component by component, exactly as written; a trailing separator does not count.
bool same_path(const fs::path& a, const fs::path& b) {
  // Absoluteness is compared separately because the root component is dropped from the parts:
  // "/usr/bin/" equals "/usr/bin" but not "usr/bin". Links and ".." are not resolved.
  auto norm = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p)
      if (!c.empty() && c != "/") parts.push_back(c.string());
    return std::make_pair(p.is_absolute(), parts);
  };
  return norm(a) == norm(b);
}

// Parses a folder name into numbers so that versions order numerically: "v20.11.1" gives {20, 11,
// 1}. An empty or non-digit piece, as in "20." or "v20.x", gives an empty list, which
// nvm_default_bin skips.
std::vector<int> version_of(const std::string& name) {
  std::string s = name;
  while (!s.empty() && s.front() == 'v') s.erase(0, 1);
  std::vector<int> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string piece = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    out.push_back(std::atoi(piece.c_str()));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<fs::path> nvm_default_bin() {
  fs::path root = home_dir() / ".nvm" / "versions" / "node";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::vector<int>, fs::path>> found;
  for (const auto& e : it) {
    auto v = version_of(lossy_utf8(e.path().filename().string()));
    if (!v.empty()) found.emplace_back(v, e.path());
  }
  if (found.empty()) return std::nullopt;
  // Pairs sort by version first, number by number, so {9, 11, 0} comes before {20, 1, 0}; as text,
  // "v9" would have come last.
  std::sort(found.begin(), found.end());
  return found.back().second / "bin";
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (is_executable_file(c)) return c;
  return std::nullopt;
}

}  // namespace

// A Linux release keeps its executables (node, npm, npx) in bin/ of the unpacked folder.
fs::path app_node_current_dir() { return app_data_dir() / "node" / "current" / "bin"; }

std::vector<fs::path> well_known_tool_dirs() {
  fs::path home = home_dir();
  std::vector<fs::path> out;
  if (auto prefix = env("npm_config_prefix"); prefix && !prefix->empty()) out.push_back(fs::path(*prefix) / "bin");
  out.push_back(home / ".npm-global" / "bin");
  out.push_back(home / ".local" / "bin");
  if (auto pnpm = env("PNPM_HOME"); pnpm && !pnpm->empty()) out.push_back(fs::path(*pnpm));
  out.push_back(home / ".local" / "share" / "pnpm");
  out.push_back("/usr/local/bin");
  out.push_back(home / ".bun" / "bin");
  out.push_back(home / ".cargo" / "bin");
  return out;
}

std::vector<fs::path> node_manager_dirs() {
  fs::path home = home_dir();
  std::vector<fs::path> out = {
      home / ".volta" / "bin",
      home / ".asdf" / "shims",
      home / ".local" / "share" / "mise" / "shims",
      home / ".local" / "share" / "fnm" / "aliases" / "default" / "bin",
      home / ".fnm" / "aliases" / "default" / "bin",
      home / ".n" / "bin",
  };
  if (auto nvm = nvm_default_bin()) out.push_back(*nvm);
  return out;
}

// Empty entries are kept, so joining restores the text: "a::b" gives "a", "", "b".
std::vector<std::string> split_search_path(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the end of the text, so a trailing colon yields a last empty entry: "a:"
  // gives "a" and "".
  while (start <= text.size()) {
    auto colon = text.find(':', start);
    out.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // For empty text the loop has produced one empty entry; no entries at all is the wanted answer.
  if (text.empty()) out.clear();
  return out;
}

// The format has no escape for a colon, so an entry holding one would read back as two folders. An
// empty list joins to "", which is a success.
std::optional<std::string> join_search_path(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i) out += ':';
    out += entries[i];
  }
  return out;
}

// The order of the list is the order of precedence: the private Node wins over the user's PATH,
// and the added folders only supply what the old PATH lacks. This changes the environment of the
// whole process, which is not safe while other threads read it.
void augment_process_path() {
  std::vector<fs::path> list = {app_node_current_dir()};
  for (const auto& e : split_search_path(env("PATH").value_or(""))) list.emplace_back(e);
  for (const auto& d : node_manager_dirs()) list.push_back(d);
  for (const auto& d : well_known_tool_dirs()) list.push_back(d);
  std::vector<fs::path> kept;
  for (const auto& p : list) {
    // An empty PATH entry conventionally means the current folder, so it is dropped along with
    // folders that do not exist.
    if (p.empty() || !is_dir(p)) continue;
    // The first occurrence stays, so a folder already in the old PATH keeps its earlier place.
    if (std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return same_path(k, p); })) continue;
    kept.push_back(p);
  }
  std::vector<std::string> texts;
  for (const auto& k : kept) texts.push_back(k.string());
  // If any kept folder holds a colon, the join fails and PATH stays as it was.
  if (auto joined = join_search_path(texts)) ::setenv("PATH", joined->c_str(), 1);
}

// The private Node folder is put in front only when it exists and PATH lacks it; if it is listed
// already, its position is left alone. Only that folder could hold a colon, as the others come
// from a split, and then the unchanged PATH is returned.
std::string apply_child_defaults() {
  std::string path_text = env("PATH").value_or("");
  auto entries = split_search_path(path_text);
  fs::path node = app_node_current_dir();
  if (is_dir(node) && std::none_of(entries.begin(), entries.end(), [&](const std::string& e) { return same_path(e, node); }))
    entries.insert(entries.begin(), node.string());
  return join_search_path(entries).value_or(path_text);
}

std::vector<fs::path> find_in_path_with_pathext(const fs::path& path) { return {path}; }

std::optional<fs::path> augmented_path(std::string_view name) {
  fs::path p(name);
  // More than one component means a path, not a name: "tools/node" is checked as it stands,
  // relative to the current folder, and never looked up in PATH.
  if (p.is_absolute() || std::distance(p.begin(), p.end()) > 1) return first_existing(find_in_path_with_pathext(p));
  auto path_text = env("PATH");
  if (!path_text) return std::nullopt;
  for (const auto& entry : split_search_path(*path_text)) {
    if (entry.empty()) continue;  // the current folder is never searched for a bare name
    if (auto hit = first_existing(find_in_path_with_pathext(fs::path(entry) / p))) return hit;
  }
  return std::nullopt;
}

// The extra folders help when the process PATH has not been widened, or when a tool folder was
// created after that.
std::optional<fs::path> resolve_executable(std::string_view name) {
  if (auto hit = augmented_path(name)) return hit;
  std::vector<fs::path> folders = {app_node_current_dir()};
  for (const auto& d : node_manager_dirs()) folders.push_back(d);
  for (const auto& d : well_known_tool_dirs()) folders.push_back(d);
  for (const auto& folder : folders)
    if (auto hit = first_existing(find_in_path_with_pathext(folder / std::string(name)))) return hit;
  return std::nullopt;
}

platform::SpawnSpec hidden_command(std::string_view program) {
  std::optional<fs::path> found = augmented_path(program);
  // Only a bare, valid UTF-8 name may be searched for beyond PATH; a path that misses is not
  // replaced by a file from elsewhere.
  bool bare = std::distance(fs::path(program).begin(), fs::path(program).end()) == 1 && lossy_utf8(program) == program;
  if (!found && bare) found = resolve_executable(program);
  platform::SpawnSpec spec;
  // An unresolved program keeps the text it was given, so a missing tool does not fail at this
  // point.
  spec.program = found ? found->string() : std::string(program);
  spec.env_overrides.emplace_back("PATH", apply_child_defaults());
  return spec;
}

platform::SpawnSpec hidden_command_with_path(fs::path program) { return hidden_command(program.string()); }
platform::SpawnSpec hidden_command_os(const fs::path& program) { return hidden_command(program.string()); }

// Names from several platforms share one list; those not set here are skipped when copying. PATH
// is absent because child_env_allowlist adds it separately.
const std::vector<std::string>& child_env_names() {
  static const std::vector<std::string> names = {
      "HOME", "LOGNAME", "USER", "SHELL", "TERM", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "TZ",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY",
      "XAUTHORITY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy",
      "all_proxy", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE",
      "HOMEPATH", "USERPROFILE", "USERNAME", "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMDATA", "SYSTEMDRIVE",
      "SYSTEMROOT", "WINDIR", "TEMP", "TMP", "COMSPEC", "PATHEXT", "PROCESSOR_ARCHITECTURE", "NUMBER_OF_PROCESSORS",
  };
  return names;
}

void child_env_allowlist(platform::SpawnSpec& command) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& name : child_env_names())
    if (auto v = env(name.c_str())) vars.emplace_back(name, *v);
  command.env = std::move(vars);
  // Any earlier PATH override, such as the one from hidden_command, is removed first so that
  // exactly one remains; overrides of other variables survive.
  std::erase_if(command.env_overrides, [](const auto& kv) { return kv.first == "PATH"; });
  command.env_overrides.insert(command.env_overrides.begin(), {"PATH", apply_child_defaults()});
}

void kill_process_tree(platform::ChildProcess& child) { platform::end_process_tree(child); }

// The top-bit test picks out codes that were negative as signed numbers: -1 arrives as 0xffffffff
// and is written in hexadecimal, while 1 gives "exit code: 1".
std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::optional<std::string> ended_child_text(platform::ChildProcess& child, std::string_view prefix) {
  auto exited = platform::try_wait_child(child);
  // Success without a value means the child is still running, so its pipes must stay open. A
  // failed query goes on and is treated as an end.
  if (exited && !exited->has_value()) return std::nullopt;
  std::string text;
  if (!exited) text = exited.error().message;
  else if (**exited != 0) text = std::string(prefix) + exit_status_text(static_cast<std::uint32_t>(**exited));
  platform::close_child_pipes(child);
  return text;
}

bool kill_held_child(ChildSlot& slot) {
  auto lock = slot.lock();
  if (lock.poisoned()) return false;
  if (!lock->has_value()) return false;
  platform::ChildProcess child = **lock;
  // The slot is emptied before the kill, and the lock is held until the pipes are closed, so
  // nobody else can poll or kill the same child meanwhile.
  lock->reset();
  shell::kill_process_tree(child);
  platform::close_child_pipes(child);
  return true;
}

Status hold_child(ChildSlot& slot, const platform::ChildProcess& child) {
  auto lock = slot.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  *lock = child;
  return {};
}

// A caller that gets none can look in last_error for the reason, but an empty slot or a poisoned
// one leaves the earlier text there.
std::optional<int> held_child_alive(ChildSlot& slot, Guarded<std::string>& last_error, std::string_view prefix) {
  std::optional<std::string> text;
  {
    auto lock = slot.lock();
    if (lock.poisoned() || !lock->has_value()) return std::nullopt;
    text = ended_child_text(**lock, prefix);
    if (!text) return (*lock)->pid;
    // Emptying the slot makes sure a reaped child is not queried again and its end is recorded
    // once.
    lock->reset();
  }
  auto lock = last_error.lock();
  if (!lock.poisoned()) *lock = std::move(*text);
  return std::nullopt;
}

}  // namespace velquin::shell
