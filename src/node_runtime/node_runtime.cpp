#include "node_runtime/node_runtime.h"

#include <unistd.h>

#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::node_runtime {

namespace {

constexpr const char* kNodeName = "node";

Json status(const char* source, const fs::path& path, const std::string& version) {
  return Json{{"installed", true}, {"path", lossy_utf8(path.string())}, {"source", source}, {"version", version}};
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

fs::path node_runtime_dir() { return shell::app_data_dir() / "node"; }

std::optional<std::string> probe_node_version(const fs::path& executable) {
  platform::SpawnSpec spec = shell::hidden_command(executable.string());
  spec.args = {"--version"};
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) return std::nullopt;
  std::string out = read_all(child->stdout_fd);
  int code = platform::wait_child(*child);
  platform::close_child_pipes(*child);
  if (code != 0) return std::nullopt;
  std::string version = trim_unicode(lossy_utf8(out));
  if (version.empty()) return std::nullopt;
  return version;
}

Json node_runtime_info() {
  // The shell puts this folder itself on the children's search path.
  fs::path managed = shell::app_node_current_dir() / kNodeName;
  if (auto found = shell::resolve_executable(kNodeName); found && found->lexically_normal() != managed.lexically_normal())
    if (auto v = probe_node_version(*found)) return status("system", *found, *v);
  std::error_code ec;
  if (fs::is_regular_file(managed, ec))
    if (auto v = probe_node_version(managed)) return status("managed", managed, *v);
  return Json{{"installed", false}, {"path", nullptr}, {"source", nullptr}, {"version", nullptr}};
}

void register_node_runtime_commands(commands::CommandTable& table) {
  table.on("node_runtime_status", [](commands::Call&) -> Result<Json> { return node_runtime_info(); });
}

}  // namespace velquin::node_runtime
