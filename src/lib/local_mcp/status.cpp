/*
 * Builds the status JSON of one service and handles the approval of a server the application did
 * not start. Both entry points resolve the spec, check the managed child and probe the URL, then
 * pass those results to sidecar_owner. Approval ends by building the status again, so the reply
 * already reflects the stored yes.
 */
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

std::string mcp_url_of(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/mcp";
}

Result<Json> local_mcp_status_payload(LocalMcpState& state, std::string_view id) {
  auto spec = VQ_TRY(local_mcp_service_spec(id));
  std::string url = local_mcp_service_url(spec);
  // A live child and an answering server are separate facts: "managed" comes from this pid,
  // "running" from the probe below, and either can hold without the other.
  auto pid = VQ_TRY(local_mcp_child_alive(state, spec));
  auto health = health_probe(url, state.settings.health_limit);
  auto binary = local_mcp_service_binary(spec);
  std::string last_error;
  {
    // The block releases the lock as soon as the message is copied, before the rest of the status
    // is put together.
    auto lock = state.last_errors.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    if (auto it = lock->find(spec.id); it != lock->end()) last_error = it->second;
  }
  fs::path root = local_mcp_service_root(spec);
  Json status = {{"id", spec.id},
              {"name", "velquin-" + spec.id},
              {"displayName", spec.display_name},
              {"running", health.has_value()},
              {"managed", pid.has_value()},
              {"pid", pid ? Json(*pid) : Json(nullptr)},
              {"url", url},
              {"mcpUrl", mcp_url_of(url)},
              {"wsUrl", spec.ws_url},
              {"root", lossy_utf8(root.string())},
              {"commandInstalled", binary.has_value()},
              {"command", binary ? lossy_utf8(binary->string()) : spec.http_binary},
              {"clientConfigs", local_mcp_client_configs(spec, root)},
              {"lastError", last_error},
              {"health", reported_health(health)}};
  add_owner(status, sidecar_owner(url, health.has_value(), pid, state.approved));
  return status;
}

Result<Json> local_mcp_approve(LocalMcpState& state, std::string_view id, std::string_view listener) {
  auto spec = VQ_TRY(local_mcp_service_spec(id));
  std::string url = local_mcp_service_url(spec);
  auto pid = VQ_TRY(local_mcp_child_alive(state, spec));
  auto health = health_probe(url, state.settings.health_limit);
  // Ownership is worked out afresh, so the listener passed in is compared with what holds the
  // address now.
  VQ_TRY_STATUS(approve_stranger(sidecar_owner(url, health.has_value(), pid, state.approved), listener, state.approved));
  return local_mcp_status_payload(state, id);
}

}  // namespace velquin::local_mcp
