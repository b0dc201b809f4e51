/*
 * Starts, watches and stops the local MCP servers, one child per service id in the state's table.
 * local_mcp_start checks the token and the current status before launch_and_wait spawns the
 * program and polls until it answers. An ended child is noticed only when someone asks:
 * local_mcp_child_alive then drops it and moves its exit text to last_errors. Both tables have
 * their own lock.
 */
#include <thread>

#include "lib/account/account.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

std::string token_text(const std::optional<Json>& token) {
  // A missing or null token becomes empty text, which local_mcp_start refuses for services that
  // need one.
  if (!token || token->is_null()) return "";
  return account::access_token_from_json(*token);
}

void record_last_error(LocalMcpState& state, const std::string& id, std::string text) {
  auto lock = state.last_errors.lock();
  if (!lock.poisoned()) (*lock)[id] = std::move(text);
}

platform::SpawnSpec service_command(const LocalMcpServiceSpec& spec, const fs::path& program, const fs::path& root,
                                    const std::string& token) {
  platform::SpawnSpec cmd = shell::hidden_command_os(program);
  auto add = [&](std::string k, std::string v) { cmd.env_overrides.emplace_back(std::move(k), std::move(v)); };
  add("HOST", "127.0.0.1");
  add("PORT", spec.http_port);
  add("WS_HOST", "127.0.0.1");
  add("WS_PORT", spec.ws_port);
  add(spec.env_prefix + "_ROOT", lossy_utf8(root.string()));
  add(spec.env_prefix + "_CORS_ORIGIN", page_origins());
  // Only a service whose row names a token variable receives the token, once under the common name
  // and once under its own.
  if (spec.token_env) {
    add("VELQUIN_ACCESS_TOKEN", trim(token));
    add(*spec.token_env, trim(token));
  }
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

Result<Json> launch_and_wait(LocalMcpState& state, const LocalMcpServiceSpec& spec, const std::string& token,
                             const InstallProgram& install) {
  auto program = local_mcp_service_binary(spec);
  if (!program) program = VQ_TRY(install(spec.http_binary));
  fs::path root = local_mcp_service_root(spec);
  VQ_TRY_STATUS(create_root(root));
  fs::path log = shell::local_mcp_log_path(spec.id);
  auto child = VQ_TRY(platform::spawn_process(service_command(spec, *program, root, token)));
  shell::pump_output_to_log(child, log);
  {
    // Entered before the polling, so that the statuses below and a stop request can find the
    // child.
    auto lock = state.children.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    (*lock)[spec.id] = child;
  }
  record_last_error(state, spec.id, "");
  // 8 pauses of 500 ms by default, 4 seconds plus the probes. A child that never answers is
  // stopped after the loop, leaving no entry to block the next start.
  for (int attempt = 0; attempt < state.settings.start_attempts; ++attempt) {
    std::this_thread::sleep_for(state.settings.start_pause);
    Json status = VQ_TRY(local_mcp_status_payload(state, spec.id));
    if (status.value("running", false)) return status;
  }
  (void)local_mcp_stop_service(state, spec.id);
  return fail(fmt::format("{} MCP запущен, но health-check не ответил на {}/health", spec.display_name, spec.http_url));
}

}  // namespace

// Two levels of answer: a failure means the lock is poisoned, while an empty value means no child
// runs.
Result<std::optional<int>> local_mcp_child_alive(LocalMcpState& state, const LocalMcpServiceSpec& spec) {
  std::optional<std::string> text;
  {
    auto lock = state.children.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    auto it = lock->find(spec.id);
    if (it == lock->end()) return std::optional<int>();
    text = shell::ended_child_text(it->second, spec.display_name + " MCP stopped: ");
    if (!text) return std::optional<int>(it->second.pid);
    lock->erase(it);
  }
  // Written after the children lock is released, so the two locks are not held together here.
  record_last_error(state, spec.id, std::move(*text));
  return std::optional<int>();
}

Result<Json> local_mcp_start(LocalMcpState& state, const LocalMcpStart& start, const InstallProgram& install) {
  auto spec = VQ_TRY(local_mcp_service_spec(start.service));
  std::string token = token_text(start.token);
  // Comes before the status check, so a missing token fails the call even when the service already
  // answers.
  if (spec.token_env && trim(token).empty())
    return fail(fmt::format("{} MCP requires an Velquin ID access token. Sign in to Velquin ID or set VELQUIN_ACCESS_TOKEN.",
                            spec.display_name));
  Json status = VQ_TRY(local_mcp_status_payload(state, spec.id));
  if (status.value("running", false)) return status;
  // A child that runs but does not answer yet is reported, not started twice.
  if (VQ_TRY(local_mcp_child_alive(state, spec))) return local_mcp_status_payload(state, spec.id);
  return launch_and_wait(state, spec, token, install);
}

Result<bool> local_mcp_stop_service(LocalMcpState& state, std::string_view id) {
  auto spec = VQ_TRY(local_mcp_service_spec(id));
  auto lock = state.children.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  // Takes the entry out of the table, so the child is not counted as alive afterwards. An id with
  // no child gives an empty node, and the answer is still true.
  auto node = lock->extract(spec.id);
  if (node) {
    shell::kill_process_tree(node.mapped());
    platform::close_child_pipes(node.mapped());
  }
  return true;
}

void stop_all_local_mcp(LocalMcpState& state) {
  auto lock = state.children.lock();
  if (lock.poisoned()) return;
  auto children = std::move(*lock);
  // A moved-from map is valid but its content is unspecified, so it is emptied explicitly. The
  // lock is held until every child has been dealt with.
  lock->clear();
  for (auto& [id, child] : children) {
    shell::kill_process_tree(child);
    platform::close_child_pipes(child);
  }
}

}  // namespace velquin::local_mcp
