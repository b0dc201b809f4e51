/*
 * Works out the application's folders and a few settings from environment variables. The folder
 * functions go through one rule: an XDG variable counts only when it holds an absolute path,
 * otherwise a subfolder of the home folder is used. Variables are read afresh on each call, so a
 * later change of the environment moves the results.
 */
#include <cstdlib>

#include "lib/shell/env/env.h"
#include "platform/desktop/desktop.h"

namespace velquin::shell {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An XDG base folder: the variable when it holds an absolute path, else home / fallback.
fs::path xdg_dir(const char* var, const fs::path& fallback) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return home_dir() / fallback;
}

// Needed because home_dir answers "." for an unknown home, which callers could not tell from a
// real value.
bool home_known() {
  auto h = env("HOME");
  return h && !h->empty();
}

}  // namespace

fs::path home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  return fs::path(".");
}

// The override is taken as it is, without checking that the folder exists.
std::optional<fs::path> app_resource_dir() {
  if (auto dir = env("VELQUIN_RESOURCE_DIR"); dir && !dir->empty()) return fs::path(*dir);
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::string design_editor_url() {
  std::string url =
      trim_unicode(env_var_or_vite("VELQUIN_DESIGN_EDITOR_URL").value_or("http://127.0.0.1:1420/design/editor/"));
  if (!url.ends_with("/")) url += "/";
  return url;
}

fs::path app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "com.velquin.desktop"; }

fs::path app_logs_dir() {
  auto v = env("XDG_DATA_HOME");
  bool xdg_set = v && !v->empty() && fs::path(*v).is_absolute();
  // With neither variable usable, the logs go under .quorvanta in the current folder instead of a
  // .local tree there.
  if (!xdg_set && !home_known()) return home_dir() / ".quorvanta" / "logs";
  return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share") / "com.velquin.desktop" / "logs";
}

fs::path local_logs_dir(std::string_view file) {
  fs::path dir = xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share") / "Velquin Desktop" / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows up when the caller writes
  return dir / std::string(file);
}

fs::path local_mcp_log_path(std::string_view service_id) {
  return app_logs_dir() / fmt::format("velquin-{}-mcp.log", service_id);
}

std::string strip_verbatim_prefix(std::string_view path) {
  std::string text = lossy_utf8(path);
  // This longer prefix must be tested first, since it also begins with the shorter one. Its 8
  // characters give way to two backslashes: \\?\UNC\server\share becomes \\server\share.
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  // Without a prefix the original bytes are returned, not the converted text.
  return std::string(path);
}

std::optional<std::string> env_var_or_vite(std::string_view name) {
  // The outer optional says whether the name settles the lookup, the inner one holds the value. A
  // blank variable therefore gives a filled outer and an empty inner, which ends the search before
  // VITE_ is tried.
  auto read = [](const std::string& n) -> std::optional<std::optional<std::string>> {
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;  // not set: try the next name
    std::string value(v);
    if (lossy_utf8(value) != value) return std::nullopt;  // not valid Unicode counts as unset
    if (trim(value).empty()) return std::optional<std::string>();
    return std::optional<std::string>(value);
  };
  if (auto first = read(std::string(name))) return *first;
  if (auto second = read("VITE_" + std::string(name))) return *second;
  return std::nullopt;
}

}  // namespace velquin::shell
