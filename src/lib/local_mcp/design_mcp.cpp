/*
 * Runs the design MCP server as a held child process and reports on it. design_mcp_launch starts a
 * program only when nothing answers the health address and no child is held; launch_design then
 * spawns it and polls the same status payload that callers receive. Liveness, health and ownership
 * are asked afresh for each status, while the child, the last error and the approved listeners
 * persist in DesignMcpState. The server's token is handed out only after an ownership check.
 */
#include <thread>

#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

constexpr std::string_view kProgram = "velquin-design-mcp-http";
std::string design_port() { return std::to_string(port_override("VELQUIN_DESIGN_MCP_PORT").value_or(7600)); }

platform::SpawnSpec design_command(const fs::path& program, const fs::path& root) {
  platform::SpawnSpec cmd = shell::hidden_command_os(program);
  shell::child_env_allowlist(cmd);
  auto add = [&](std::string k, std::string v) { cmd.env_overrides.emplace_back(std::move(k), std::move(v)); };
  add("HOST", "127.0.0.1");
  // The same port that design_mcp_url falls back to, so the health probe finds this child unless
  // VELQUIN_DESIGN_MCP_URL points elsewhere.
  add("PORT", design_port());
  add("WS_HOST", "127.0.0.1");
  add("WS_PORT", design_mcp_ws_port());
  add("VELQUIN_DESIGN_MCP_ROOT", lossy_utf8(root.string()));
  add("VELQUIN_DESIGN_MCP_CORS_ORIGIN", page_origins());
  cmd.in = platform::Stdio::Null;
  // Both pipes must be drained, which pump_output_to_log does after the spawn: a child writing to
  // a full pipe would block.
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  return cmd;
}

Result<Json> launch_design(DesignMcpState& state, const InstallProgram& install) {
  auto program = design_mcp_binary();
  // Installing is the fallback, tried only when the search finds no program.
  if (!program) program = VQ_TRY(install(kProgram));
  fs::path root = design_mcp_root();
  std::error_code ec;
  // A folder that exists already is no error here.
  fs::create_directories(root, ec);
  if (ec) return fail(os_error(ec.value()));
  fs::path log = shell::app_logs_dir() / "velquin-design-mcp.log";
  auto child = VQ_TRY(platform::spawn_process(design_command(*program, root)));
  shell::pump_output_to_log(child, log);
  VQ_TRY_STATUS(shell::hold_child(state.child, child));
  // Clears the text of an earlier run, so the statuses polled below do not show it as this
  // child's.
  set_unless_poisoned(state.last_error, std::string());
  // With the default settings, 8 pauses of 500 ms make 4 seconds, plus the time the probes take.
  // The pause comes first because a new process needs time to listen.
  for (int attempt = 0; attempt < state.settings.start_attempts; ++attempt) {
    std::this_thread::sleep_for(state.settings.start_pause);
    Json status = VQ_TRY(design_mcp_status_payload(state));
    if (status.value("running", false)) return status;
  }
  (void)design_mcp_stop_process(state);
  // The child has been stopped by now, so the next launch starts a new one instead of finding this
  // one held.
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
  return shell::held_child_alive(state.child, state.last_error, "Design MCP stopped: ");
}

Result<bool> design_mcp_stop_process(DesignMcpState& state) {
  // Checked here because the result of the kill is not looked at; true is also returned when no
  // child was held.
  if (state.child.is_poisoned()) return fail(std::string(kPoisonedLock));
  shell::kill_held_child(state.child);
  return true;
}

Result<Json> design_mcp_status_payload(DesignMcpState& state) {
  std::string url = design_mcp_url();
  // Comes before last_error is read: the check is handed that field with the stop text, so what it
  // records shows in this same status.
  auto pid = design_mcp_child_alive(state);
  auto health = health_probe(url, state.settings.health_limit);
  auto binary = design_mcp_binary();
  std::string last_error;
  {
    auto lock = state.last_error.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    last_error = *lock;
  }
  fs::path root = design_mcp_root();
  // "running" and "managed" are independent. A server started elsewhere gives true and false with
  // a null pid; our own child that is still starting gives false and true.
  Json status = {{"running", health.has_value()},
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
  add_owner(status, sidecar_owner(url, health.has_value(), pid, state.approved));
  return status;
}

SidecarOwner design_mcp_owner(DesignMcpState& state) {
  std::string url = design_mcp_url();
  auto pid = design_mcp_child_alive(state);
  bool running = health_probe(url, state.settings.health_limit).has_value();
  return sidecar_owner(url, running, pid, state.approved);
}

Status design_mcp_check_owner(DesignMcpState& state) {
  SidecarOwner owner = design_mcp_owner(state);
  // Passes when nothing answers, and for a stranger the user has approved.
  if (owner.foreign && !owner.trusted) return fail(stranger_refusal("Design MCP", owner));
  return {};
}

Result<Json> design_mcp_approve(DesignMcpState& state, std::string_view listener) {
  VQ_TRY_STATUS(approve_stranger(design_mcp_owner(state), listener, state.approved));
  return design_mcp_status_payload(state);
}

Result<Json> design_mcp_launch(DesignMcpState& state, const InstallProgram& install) {
  Json status = VQ_TRY(design_mcp_status_payload(state));
  // Any server that answers ends the launch here, even one that is not our child; the status
  // carries its owner.
  if (status.value("running", false)) return status;
  // A held child that does not answer yet is reported as it stands, since a second one would
  // compete for the same port.
  if (design_mcp_child_alive(state)) return design_mcp_status_payload(state);
  return launch_design(state, install);
}

std::optional<std::string> design_mcp_token(DesignMcpState& state) {
  // The base may be given as the MCP address: one ending in :7600/mcp is asked at :7600/health.
  std::string base = design_mcp_url();
  while (base.ends_with("/mcp")) base.resize(base.size() - 4);
  while (base.ends_with("/")) base.pop_back();
  HttpClient client(HttpClientOptions{state.settings.token_limit, state.settings.token_limit});
  HttpRequest request;
  request.url = base + "/health";
  auto reply = client.send(request);
  if (!reply) return std::nullopt;
  auto body = parse_json(reply->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto token = body->find("token");
  if (token == body->end() || !token->is_string()) return std::nullopt;
  // Asked after the answer: the listener that gave it is the one looked at.
  std::string base_url = design_mcp_url();
  // Running is passed as true because the reply has just come in.
  if (!sidecar_owner(base_url, true, design_mcp_child_alive(state), state.approved).trusted) return std::nullopt;
  return token->get<std::string>();
}

}  // namespace velquin::local_mcp
