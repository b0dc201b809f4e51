#include <set>

#include "lib/shell/env/env.h"
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 120000;
// How long a failed start waits for the rest of the ended child's stderr (a grandchild holding the
// pipe open must not hold the answer).
constexpr std::chrono::seconds kStderrDrain{2};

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

// Runners that fetch the package they start from an npm registry and read npm's settings.
bool fetches_with_npm(const std::string& command) {
  std::string name = fs::path(command).filename().string();
  return name == "npx" || name == "npm" || name == "pnpm" || name == "pnpx";
}

// npm gives an unreachable registry minutes of retries, longer than the start waits for the
// server: its attempts are bounded to fit that wait, so its own report of the failure arrives
// first. A value the user set for the server wins.
void bound_package_fetch(platform::SpawnSpec& spec, const StdioStart& s, std::chrono::milliseconds wait) {
  if (!fetches_with_npm(s.command)) return;
  auto keep = [&](const char* name, std::string value) {
    if (!s.env || !s.env->contains(name)) spec.env_overrides.emplace_back(name, std::move(value));
  };
  // Three attempts of at most a quarter of the wait each, two short pauses between them.
  keep("npm_config_fetch_retries", "2");
  keep("npm_config_fetch_retry_mintimeout", "2000");
  keep("npm_config_fetch_retry_maxtimeout", "5000");
  keep("npm_config_fetch_timeout", std::to_string(wait.count() / 4));
}

platform::SpawnSpec server_command(const StdioStart& s, std::chrono::milliseconds wait) {
  platform::SpawnSpec spec = shell::hidden_command_os(s.command);
  shell::child_env_allowlist(spec);
  spec.args = s.args;
  spec.in = spec.out = spec.err = platform::Stdio::Pipe;
  if (s.env)
    for (const auto& [name, value] : *s.env) spec.env_overrides.emplace_back(name, value);
  bound_package_fetch(spec, s, wait);
  if (s.cwd && !s.cwd->empty()) spec.cwd = *s.cwd;
  else spec.cwd = default_working_folder(s.id);
  return spec;
}

// The network failure npm reports ("npm error code EAI_AGAIN", "npm ERR! code ECONNREFUSED")
// when the package could not be fetched; none for anything else.
std::optional<std::string> npm_fetch_failure(std::string_view text) {
  static const std::set<std::string, std::less<>> network = {
      "EAI_AGAIN", "EAI_FAIL", "ENOTFOUND", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT",
      "ENETUNREACH", "ENETDOWN", "EHOSTUNREACH", "ERR_SOCKET_TIMEOUT"};
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    for (std::string_view prefix : {"npm error code ", "npm ERR! code "})
      if (line.starts_with(prefix))
        if (std::string code = trim(std::string_view(line).substr(prefix.size())); network.contains(code)) return code;
  }
  return std::nullopt;
}

std::string failure_with_tail(const std::string& id, const std::string& failure, Guarded<std::string>& stderr_text) {
  std::string text;
  {
    auto lock = stderr_text.lock();
    if (!lock.poisoned()) text = *lock;
  }
  if (auto code = npm_fetch_failure(text))
    return fmt::format("MCP «{}»: не удалось скачать пакет: нет связи с реестром npm ({}). Проверьте подключение "
                       "к интернету и запустите сервер снова.",
                       id, *code);
  std::string tail = mcp_stderr_tail(text);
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

  auto child = platform::spawn_process(server_command(start, state.timers.stdio_initialize));
  if (!child)
    return fail(fmt::format("MCP «{}»: не удалось запустить {}: {}", start.id, start.command, child.error().message));
  platform::ChildProcess proc = *child;
  int out_fd = std::exchange(proc.stdout_fd, -1);
  int in_fd = std::exchange(proc.stdin_fd, -1);
  int err_fd = std::exchange(proc.stderr_fd, -1);
  auto stderr_text = std::make_shared<Guarded<std::string>>();
  std::shared_future<void> stderr_read;
  if (err_fd >= 0) stderr_read = mcp_spawn_stderr_reader(stderr_text, err_fd);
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
    // What the child said before it ended (npm's reason) can still be in the pipe when its stdout
    // closes: it is all read once the pipe closes behind the ended child.
    if (stderr_read.valid()) stderr_read.wait_for(kStderrDrain);
    return fail(failure_with_tail(start.id, result.error().message, *stderr_text));
  }
  mcp_send_initialized(any);
  auto connection = mcp_connection_new(state, std::move(any), std::move(config), timeout);
  return mcp_initialize_handshake(state, start.id, std::move(connection), std::move(*result));
}

}  // namespace velquin::mcp
