#include <thread>

#include "lib/account/account.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

// The editor's development pages and the three origins the desktop shell serves its own page from.
constexpr std::string_view kCorsOrigins =
    "http://localhost:5173,http://127.0.0.1:5173,velquin://localhost,http://velquin.localhost,"
    "https://velquin.localhost";

std::string token_text(const std::optional<Json>& token) {
  if (!token || token->is_null()) return "";
  return account::access_token_from_json(*token);
}

void record_last_error(LocalMcpState& state, const std::string& id, std::string text) {
  auto lock = state.last_errors.lock();
  if (!lock.poisoned()) (*lock)[id] = std::move(text);
}

platform::SpawnSpec service_command(const LocalMcpServiceSpec& spec, const fs::path& program, const fs::path& root,
                                    const std::string& token, const std::string& secret) {
  platform::SpawnSpec cmd = shell::hidden_command_os(program);
  auto add = [&](std::string k, std::string v) { cmd.env_overrides.emplace_back(std::move(k), std::move(v)); };
  add("HOST", "127.0.0.1");
  add("PORT", spec.http_port);
  add("WS_HOST", "127.0.0.1");
  add("WS_PORT", spec.ws_port);
  add(spec.env_prefix + "_ROOT", lossy_utf8(root.string()));
  add(spec.env_prefix + "_CORS_ORIGIN", std::string(kCorsOrigins));
  if (spec.token_env) {
    add("VELQUIN_ACCESS_TOKEN", trim(token));
    add(*spec.token_env, trim(token));
  }
  add(std::string(kLaunchSecretEnv), secret);
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  return cmd;
}

Status create_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

// A JSON health answer that does not prove our launch: something else serves the address.
bool answered_by_stranger(const LocalMcpState& state, const LocalMcpServiceSpec& spec) {
  auto answer = health_probe(local_mcp_service_url(spec), state.settings.health_limit, std::nullopt);
  return answer.has_value();
}

Result<Json> launch_and_wait(LocalMcpState& state, const LocalMcpServiceSpec& spec, const std::string& token,
                             const InstallProgram& install) {
  auto program = local_mcp_service_binary(spec);
  if (!program) program = VQ_TRY(install(spec.http_binary));
  fs::path root = local_mcp_service_root(spec);
  VQ_TRY_STATUS(create_root(root));
  fs::path log = shell::local_mcp_log_path(spec.id);
  std::string secret = VQ_TRY(new_launch_secret());
  auto child = VQ_TRY(platform::spawn_process(service_command(spec, *program, root, token, secret)));
  pump_output_to_log(child, log);
  {
    auto lock = state.children.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    (*lock)[spec.id] = LocalMcpChild{child, secret};
  }
  record_last_error(state, spec.id, "");
  for (int attempt = 0; attempt < state.settings.start_attempts; ++attempt) {
    std::this_thread::sleep_for(state.settings.start_pause);
    Json status = VQ_TRY(local_mcp_status_payload(state, spec.id));
    if (status.value("running", false)) return status;
  }
  (void)local_mcp_stop_service(state, spec.id);
  return fail(fmt::format("{} MCP запущен, но health-check не ответил на {}/health", spec.display_name, spec.http_url));
}

}  // namespace

Result<std::optional<int>> local_mcp_child_alive(LocalMcpState& state, const LocalMcpServiceSpec& spec) {
  std::optional<std::string> text;
  {
    auto lock = state.children.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    auto it = lock->find(spec.id);
    if (it == lock->end()) return std::optional<int>();
    platform::ChildProcess& child = it->second.process;
    auto exited = platform::try_wait_child(child);
    if (exited && !exited->has_value()) return std::optional<int>(child.pid);
    if (!exited) text = exited.error().message;
    else if (**exited == 0) text = "";
    else text = fmt::format("{} MCP stopped: {}", spec.display_name, exit_status_text(static_cast<std::uint32_t>(**exited)));
    platform::close_child_pipes(child);
    lock->erase(it);
  }
  record_last_error(state, spec.id, std::move(*text));
  return std::optional<int>();
}

std::optional<std::string> local_mcp_child_secret(LocalMcpState& state, std::string_view id) {
  auto lock = state.children.lock();
  if (lock.poisoned()) return std::nullopt;
  auto it = lock->find(std::string(id));
  if (it == lock->end()) return std::nullopt;
  return it->second.secret;
}

Result<Json> local_mcp_start(LocalMcpState& state, const LocalMcpStart& start, const InstallProgram& install) {
  auto spec = VQ_TRY(local_mcp_service_spec(start.service));
  std::string token = token_text(start.token);
  if (spec.token_env && trim(token).empty())
    return fail(fmt::format("{} MCP requires an Velquin ID access token. Sign in to Velquin ID or set VELQUIN_ACCESS_TOKEN.",
                            spec.display_name));
  Json status = VQ_TRY(local_mcp_status_payload(state, spec.id));
  if (status.value("running", false)) return status;
  if (VQ_TRY(local_mcp_child_alive(state, spec))) return local_mcp_status_payload(state, spec.id);
  if (answered_by_stranger(state, spec))
    return fail(fmt::format("{} MCP: на {} отвечает программа, которую запустило не приложение. Она не будет "
                            "использована: закройте её и запустите сервер снова.",
                            spec.display_name, local_mcp_service_url(spec)));
  return launch_and_wait(state, spec, token, install);
}

Result<bool> local_mcp_stop_service(LocalMcpState& state, std::string_view id) {
  auto spec = VQ_TRY(local_mcp_service_spec(id));
  auto lock = state.children.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  auto node = lock->extract(spec.id);
  if (node) {
    shell::kill_process_tree(node.mapped().process);
    platform::close_child_pipes(node.mapped().process);
  }
  return true;
}

void stop_all_local_mcp(LocalMcpState& state) {
  auto lock = state.children.lock();
  if (lock.poisoned()) return;
  auto children = std::move(*lock);
  lock->clear();
  for (auto& [id, child] : children) {
    shell::kill_process_tree(child.process);
    platform::close_child_pipes(child.process);
  }
}

}  // namespace velquin::local_mcp
