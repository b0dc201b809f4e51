#include <thread>

#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

constexpr std::string_view kProgram = "velquin-design-mcp-http";
constexpr std::string_view kCorsOrigins =
    "http://localhost:5173,http://127.0.0.1:5173,velquin://localhost,http://velquin.localhost,"
    "https://velquin.localhost";

std::optional<DesignMcpKeys> held_keys(DesignMcpState& state) {
  auto lock = state.keys.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

std::optional<std::string> held_secret(DesignMcpState& state) {
  auto keys = held_keys(state);
  if (!keys) return std::nullopt;
  return keys->secret;
}

std::string design_port() { return std::to_string(port_override("VELQUIN_DESIGN_MCP_PORT").value_or(7600)); }

platform::SpawnSpec design_command(const fs::path& program, const fs::path& root, const DesignMcpKeys& keys) {
  platform::SpawnSpec cmd = shell::hidden_command_os(program);
  shell::child_env_allowlist(cmd);
  auto add = [&](std::string k, std::string v) { cmd.env_overrides.emplace_back(std::move(k), std::move(v)); };
  add("HOST", "127.0.0.1");
  add("PORT", design_port());
  add("WS_HOST", "127.0.0.1");
  add("WS_PORT", design_mcp_ws_port());
  add("VELQUIN_DESIGN_MCP_ROOT", lossy_utf8(root.string()));
  add("VELQUIN_DESIGN_MCP_CORS_ORIGIN", std::string(kCorsOrigins));
  add(std::string(kLaunchSecretEnv), keys.secret);
  add(std::string(kDesignTokenEnv), keys.token);
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  return cmd;
}

Result<DesignMcpKeys> new_keys() {
  DesignMcpKeys keys;
  keys.secret = VQ_TRY(new_launch_secret());
  keys.token = VQ_TRY(new_launch_secret());
  return keys;
}

Result<Json> launch_design(DesignMcpState& state, const InstallProgram& install) {
  auto program = design_mcp_binary();
  if (!program) program = VQ_TRY(install(kProgram));
  fs::path root = design_mcp_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(os_error(ec.value()));
  fs::path log = shell::app_logs_dir() / "velquin-design-mcp.log";
  DesignMcpKeys keys = VQ_TRY(new_keys());
  auto child = VQ_TRY(platform::spawn_process(design_command(*program, root, keys)));
  pump_output_to_log(child, log);
  VQ_TRY_STATUS(hold_child(state.child, child));
  set_unless_poisoned(state.keys, std::optional<DesignMcpKeys>(keys));
  set_unless_poisoned(state.last_error, std::string());
  for (int attempt = 0; attempt < state.settings.start_attempts; ++attempt) {
    std::this_thread::sleep_for(state.settings.start_pause);
    Json status = VQ_TRY(design_mcp_status_payload(state));
    if (status.value("running", false)) return status;
  }
  (void)design_mcp_stop_process(state);
  return fail(fmt::format("Velquin Design MCP запущен, но health-check не ответил на http://127.0.0.1:{}/health",
                          design_port()));
}

}  // namespace

std::string design_mcp_ws_port() { return std::to_string(port_override("VELQUIN_DESIGN_MCP_WS_PORT").value_or(7601)); }

std::string design_mcp_url() {
  if (auto url = shell::env_var_or_vite("VELQUIN_DESIGN_MCP_URL")) return *url;
  return "http://127.0.0.1:" + design_port();
}

fs::path design_mcp_root() {
  if (auto root = shell::env_var_or_vite("VELQUIN_DESIGN_MCP_ROOT")) return fs::path(*root);
  return shell::home_dir() / "Velquin" / "Design";
}

std::optional<fs::path> design_mcp_binary() {
  fs::path editor = design_editor_dir();
  return find_sidecar_binary(kProgram, shell::env_var_or_vite("VELQUIN_DESIGN_MCP_BINARY"),
                             {editor / "desktop" / "binaries", editor / "desktop" / "target" / "debug",
                              editor / "desktop" / "target" / "release"});
}

std::optional<int> design_mcp_child_alive(DesignMcpState& state) {
  return held_child_alive(state.child, state.last_error, "Design MCP stopped: ");
}

Result<bool> design_mcp_stop_process(DesignMcpState& state) {
  if (state.child.is_poisoned()) return fail(std::string(kPoisonedLock));
  shell::kill_held_child(state.child);
  return true;
}

Result<Json> design_mcp_status_payload(DesignMcpState& state) {
  std::string url = design_mcp_url();
  auto pid = design_mcp_child_alive(state);
  auto health = health_probe(url, state.settings.health_limit, held_secret(state));
  auto binary = design_mcp_binary();
  std::string last_error;
  {
    auto lock = state.last_error.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    last_error = *lock;
  }
  fs::path root = design_mcp_root();
  return Json{{"running", health && health->proven},
              {"managed", pid.has_value()},
              {"pid", pid ? Json(*pid) : Json(nullptr)},
              {"url", url},
              {"mcpUrl", mcp_url_of(url)},
              {"wsUrl", "ws://127.0.0.1:" + design_mcp_ws_port()},
              {"root", lossy_utf8(root.string())},
              {"commandInstalled", binary.has_value()},
              {"command", binary ? lossy_utf8(binary->string()) : std::string(kProgram)},
              {"clientConfigs", design_mcp_client_configs(root, design_mcp_ws_port())},
              {"lastError", last_error},
              {"health", reported_health(health)}};
}

Result<Json> design_mcp_launch(DesignMcpState& state, const InstallProgram& install) {
  Json status = VQ_TRY(design_mcp_status_payload(state));
  if (status.value("running", false)) return status;
  if (design_mcp_child_alive(state)) return design_mcp_status_payload(state);
  if (health_probe(design_mcp_url(), state.settings.health_limit, std::nullopt))
    return fail(fmt::format("Velquin Design MCP: на {} отвечает программа, которую запустило не приложение. Она не "
                            "будет использована: закройте её и запустите сервер снова.",
                            design_mcp_url()));
  return launch_design(state, install);
}

// The token is the one this application gave its own server; it is handed out only while that
// server proves the launch, and never read from a health answer.
std::optional<std::string> design_mcp_token(DesignMcpState& state) {
  auto keys = held_keys(state);
  if (!keys || !design_mcp_child_alive(state)) return std::nullopt;
  std::string base = design_mcp_url();
  while (base.ends_with("/mcp")) base.resize(base.size() - 4);
  auto answer = health_probe(base, state.settings.token_limit, keys->secret);
  if (!answer || !answer->proven) return std::nullopt;
  return keys->token;
}

}  // namespace velquin::local_mcp
