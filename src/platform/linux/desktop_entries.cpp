// Desktop entries (the freedesktop.org format): the autostart entry that launches the
// application at login, and the entry that makes it the handler of its link schemes.
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/process/process.h"
#include "platform/desktop/desktop.h"

namespace velquin::platform {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home / fallback.
fs::path xdg_dir(const char* var, const fs::path& fallback) {
  // Both an unset and an empty variable lead to the fallback, and so does a relative path, which
  // the XDG specification says to ignore.
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / fallback;
}

// A value of type string: the escapes the format defines.
Result<std::string> entry_string(std::string_view text) {
  // Backslash and tab become two-character escapes. A line break is refused rather than escaped,
  // so a value can never start a new key or group in the file.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n' || c == '\r') return fail("a desktop entry value cannot hold a line break");
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// One quoted argument of Exec: inside double quotes `"`, '`', '$' and '\' take a backslash, and
// '%' is doubled so it is not read as a field code.
std::string exec_argument(std::string_view arg) {
  // For example, a$b at 50% becomes "a\$b at 50%%", quotes included. This is the Exec quoting
  // alone; desktop_exec_value then applies the string escapes on top.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The identifier goes into the name as it is, so the functions that write, remove or read an entry
// check it with valid_identifier first.
std::string entry_file_name(std::string_view identifier) { return std::string(identifier) + ".desktop"; }

// No slash and no leading dot: the identifier stays a single file name inside its folder, never a
// path, a hidden file or "..". The casts matter because std::isalnum is undefined for negative
// char values.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// The scheme grammar of RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool valid_scheme(std::string_view s) {
  // The check also keeps ';' out, which would otherwise split the MimeType list that
  // register_url_schemes builds.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

// Only the name is escaped here. The exec text must already be in its final form, and extra must
// be whole lines, each with its own line break, since it is pasted in unchanged.
Result<std::string> launch_entry_text(const LaunchEntry& entry, std::string_view exec, std::string_view extra) {
  std::string name = VQ_TRY(entry_string(entry.name));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n{}", name, exec, extra);
}

// The key/value pairs of the [Desktop Entry] group.
std::map<std::string, std::string> main_group(std::string_view text) {
  // Values keep their escapes, and when a key is repeated the last one wins.
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Any other group header ends the main group, so a key of the same name in, say, an action's
      // group is not picked up.
      inside = line == "[Desktop Entry]";
      continue;
    }
    // The split is at the first '=', so a value may itself contain more of them.
    auto eq = line.find('=');
    if (!inside || eq == std::string::npos || line.starts_with("#")) continue;
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

// Blocks until the program has exited, and turns both a failed start and a non-zero exit status
// into an error.
Status run_to_end(const std::string& program, std::vector<std::string> args) {
  SpawnSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.in = spec.out = spec.err = Stdio::Null;
  auto child = spawn_process(spec);
  if (!child) return fail(fmt::format("{} could not be started: {}", program, child.error().message));
  int code = wait_child(*child);
  if (code != 0) return fail(fmt::format("{} failed (exit status {})", program, code));
  return {};
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  // The kernel keeps this link to the running program, so the answer depends neither on argv[0]
  // nor on PATH.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("the program's own path is unknown: {}", ec.message()));
  return exe;
}

// Two layers of escaping, in this order: quoting for Exec, then the string escapes over the whole
// line. The argument a$b is quoted as "a\$b" and stored as "a\\$b"; a reader undoes them in
// reverse. An argument with a line break makes the whole call fail.
Result<std::string> desktop_exec_value(const fs::path& program, const std::vector<std::string>& args) {
  if (!program.is_absolute()) return fail("the program of a desktop entry must be an absolute path");
  std::string line = exec_argument(program.string());
  for (const auto& a : args) line += " " + exec_argument(a);
  return entry_string(line);
}

fs::path autostart_entry_path(std::string_view identifier) {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "autostart" / entry_file_name(identifier);
}

// Identifier, command line and text are all settled before the disk is touched, so a rejected
// entry leaves no folder or file behind.
Status autostart_enable(const LaunchEntry& entry) {
  if (!valid_identifier(entry.identifier)) return fail("the launch entry needs a plain identifier");
  std::string exec = VQ_TRY(desktop_exec_value(entry.program, entry.args));
  std::string text = VQ_TRY(launch_entry_text(entry, exec, "X-GNOME-Autostart-enabled=true\n"));
  fs::path file = autostart_entry_path(entry.identifier);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("the autostart folder could not be created: {}", ec.message()));
  return atomic_write_file(file, text);
}

Status autostart_disable(std::string_view identifier) {
  if (!valid_identifier(identifier)) return fail("the launch entry needs a plain identifier");
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(autostart_entry_path(identifier), ec);
  if (ec) return fail(fmt::format("the autostart entry could not be removed: {}", ec.message()));
  return {};
}

Result<bool> autostart_is_enabled(std::string_view identifier) {
  if (!valid_identifier(identifier)) return fail("the launch entry needs a plain identifier");
  fs::path file = autostart_entry_path(identifier);
  std::error_code ec;
  // A missing file means plainly "not enabled"; ec is set only when the lookup itself failed,
  // which is reported instead of being taken for a no.
  if (!fs::exists(file, ec)) {
    if (ec) return fail(ec.message());
    return false;
  }
  auto text = VQ_TRY(read_file(file));
  auto group = main_group(text);
  // An entry can be present and still switched off by either of these keys. A key that is absent
  // reads as an empty string, which leaves the entry enabled.
  if (group["Hidden"] == "true") return false;
  if (group["X-GNOME-Autostart-enabled"] == "false") return false;
  return true;
}

Status register_url_schemes(const LaunchEntry& entry, const std::vector<std::string>& schemes) {
  if (!valid_identifier(entry.identifier)) return fail("the launch entry needs a plain identifier");
  std::string mime;
  // Each scheme is checked before anything is written. The schemes foo and bar give
  // "x-scheme-handler/foo;x-scheme-handler/bar;".
  for (const auto& s : schemes) {
    if (!valid_scheme(s)) return fail(fmt::format("\"{}\" is not a link scheme", s));
    mime += "x-scheme-handler/" + s + ";";
  }
  // The field code is added after the escaping; passed as an argument it would become "%%u", a
  // literal text, and the link would not reach the program.
  std::string exec = VQ_TRY(desktop_exec_value(entry.program, entry.args)) + " %u";
  std::string text = VQ_TRY(launch_entry_text(entry, exec, fmt::format("NoDisplay=true\nMimeType={}\n", mime)));
  fs::path dir = xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share") / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("the applications folder could not be created: {}", ec.message()));
  // The entry has to be in place before xdg-mime is told its name. If a later scheme fails, the
  // file and the defaults already set stay as they are.
  VQ_TRY_STATUS(atomic_write_file(dir / entry_file_name(entry.identifier), text));
  for (const auto& s : schemes)
    VQ_TRY_STATUS(run_to_end("xdg-mime", {"default", entry_file_name(entry.identifier), "x-scheme-handler/" + s}));
  return {};
}

}  // namespace velquin::platform
