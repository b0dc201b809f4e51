#include "node_runtime/node_runtime.h"

#include <poll.h>
#include <thread>
#include <unistd.h>

#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::node_runtime {

namespace {

constexpr const char* kNodeName = "node";
// More than any version text; a child that prints on is ended by the time limit.
constexpr std::size_t kMostVersionBytes = 4096;

using Clock = std::chrono::steady_clock;

Json status(const char* source, const fs::path& path, const std::string& version) {
  return Json{{"installed", true}, {"path", lossy_utf8(path.string())}, {"source", source}, {"version", version}};
}

// The child's output until it closes its end or the deadline passes; false on the deadline.
bool read_until(int fd, Clock::time_point deadline, std::string& out) {
  char buf[1024];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (out.size() < kMostVersionBytes) out.append(buf, static_cast<std::size_t>(n));
  }
}

// The exit code once the child ends by the deadline; none when it is still running then.
std::optional<int> wait_until(platform::ChildProcess& child, Clock::time_point deadline) {
  while (true) {
    auto ended = platform::try_wait_child(child);
    if (!ended) return std::nullopt;
    if (*ended) return **ended;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

fs::path node_runtime_dir() { return shell::app_data_dir() / "node"; }

std::optional<std::string> probe_node_version(const fs::path& executable, std::chrono::milliseconds limit) {
  platform::SpawnSpec spec = shell::hidden_command(executable.string());
  spec.args = {"--version"};
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) return std::nullopt;
  // A node that hangs must not hold up the status: past the limit it is ended and passed over.
  auto deadline = Clock::now() + limit;
  std::string out;
  bool closed = read_until(child->stdout_fd, deadline, out);
  std::optional<int> code = closed ? wait_until(*child, deadline) : std::nullopt;
  if (!code) platform::end_process_tree(*child);
  platform::close_child_pipes(*child);
  if (code != 0) return std::nullopt;
  std::string version = trim_unicode(lossy_utf8(out));
  if (version.empty()) return std::nullopt;
  return version;
}

Json node_runtime_info(const NodeRuntimeSettings& settings) {
  // The shell puts this folder itself on the children's search path.
  fs::path managed = shell::app_node_current_dir() / kNodeName;
  if (auto found = shell::resolve_executable(kNodeName); found && found->lexically_normal() != managed.lexically_normal())
    if (auto v = probe_node_version(*found, settings.probe_timeout)) return status("system", *found, *v);
  std::error_code ec;
  if (fs::is_regular_file(managed, ec))
    if (auto v = probe_node_version(managed, settings.probe_timeout)) return status("managed", managed, *v);
  return Json{{"installed", false}, {"path", nullptr}, {"source", nullptr}, {"version", nullptr}};
}

void register_node_runtime_commands(commands::CommandTable& table) {
  table.on("node_runtime_status", [](commands::Call& c) -> Result<Json> {
    return node_runtime_info(c.state<NodeRuntimeState>().settings);
  });
  table.on("node_runtime_install", [](commands::Call& c) { return install_node_runtime(c.state<NodeRuntimeState>()); });
}

}  // namespace velquin::node_runtime
