#include "lib/shell/env/env.h"
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 120000;

Status check_timeout(std::uint64_t ms) {
  if (ms < 100 || ms > 300000) return fail("MCP: timeout must be 100..300000 ms");
  return {};
}

bool header_framing(const std::optional<std::string>& framing) {
  return framing && (*framing == "content-length" || *framing == "contentLength");
}

Json stdio_config(const StdioStart& s, std::uint64_t timeout) {
  Json env = s.env ? Json(*s.env) : Json(nullptr);
  return Json{{"args", s.args},
              {"command", s.command},
              {"cwd", s.cwd ? Json(*s.cwd) : Json(nullptr)},
              {"env", env},
              {"framing", s.framing ? Json(*s.framing) : Json(nullptr)},
              {"timeoutMs", timeout},
              {"transport", "stdio"}};
}

// The server id names a folder of its own; one that would leave plugin-files is not used.
std::optional<std::string> default_working_folder(const std::string& id) {
  if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
    return std::nullopt;
  fs::path dir = shell::home_dir() / ".quorvanta" / "plugin-files" / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir.string();
}

platform::SpawnSpec server_command(const StdioStart& s) {
  platform::SpawnSpec spec = shell::hidden_command_os(s.command);
  shell::child_env_allowlist(spec);
  spec.args = s.args;
  spec.in = spec.out = spec.err = platform::Stdio::Pipe;
  if (s.env)
    for (const auto& [name, value] : *s.env) spec.env_overrides.emplace_back(name, value);
  if (s.cwd && !s.cwd->empty()) spec.cwd = *s.cwd;
  else spec.cwd = default_working_folder(s.id);
  return spec;
}

std::string failure_with_tail(const std::string& failure, Guarded<std::string>& stderr_text) {
  std::string tail;
  {
    auto lock = stderr_text.lock();
    if (!lock.poisoned()) tail = mcp_stderr_tail(*lock);
  }
  if (trim(tail).empty()) return failure;
  return failure + "\n" + tail;
}

}  // namespace

Result<Json> mcp_start_stdio_server(McpState& state, StdioStart start) {
  std::uint64_t timeout = start.timeoutMs.value_or(kDefaultTimeoutMs);
  VQ_TRY_STATUS(check_timeout(timeout));
  auto lifecycle = VQ_TRY(mcp_lifecycle_register(state, start.id));
  auto held = lifecycle->lock();
  if (held.poisoned()) return fail(std::string(kPoisonedLock));
  if (state.closing) return fail("MCP: application closing");
  Json config = stdio_config(start, timeout);
  VQ_TRY_STATUS(mcp_remove_server(state, start.id));

  auto child = platform::spawn_process(server_command(start));
  if (!child)
    return fail(fmt::format("MCP «{}»: не удалось запустить {}: {}", start.id, start.command, child.error().message));
  platform::ChildProcess proc = *child;
  int out_fd = std::exchange(proc.stdout_fd, -1);
  int in_fd = std::exchange(proc.stdin_fd, -1);
  int err_fd = std::exchange(proc.stderr_fd, -1);
  auto stderr_text = std::make_shared<Guarded<std::string>>();
  if (err_fd >= 0) mcp_spawn_stderr_reader(stderr_text, err_fd);
  if (out_fd < 0 || in_fd < 0) {
    shell::kill_process_tree(proc);
    return fail(out_fd < 0 ? "MCP: нет stdout" : "MCP: нет stdin");
  }
  auto transport = std::make_shared<McpStdioTransport>(in_fd, proc, header_framing(start.framing));
  transport->notify_deadline = state.timers.stdio_notify;
  mcp_spawn_stdout_reader(transport, out_fd);

  McpTransport any = transport;
  auto result = mcp_send_request_await(any, "initialize", mcp_initialize_params(), state.timers.stdio_initialize);
  if (!result) {
    mcp_kill_server_process(*transport);
    return fail(failure_with_tail(result.error().message, *stderr_text));
  }
  mcp_send_initialized(any);
  auto connection = mcp_connection_new(state, std::move(any), std::move(config), timeout);
  return mcp_initialize_handshake(state, start.id, std::move(connection), std::move(*result));
}

}  // namespace velquin::mcp
