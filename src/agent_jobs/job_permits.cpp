/*
 * Checks job requests and ties each one to a permit. A caller that passes the webview check has
 * its request validated and stored under a fresh random token; starting the job later redeems that
 * token and compares the stored request with the one presented. Validation failures carry a code
 * for a bad request or a bad address, while the permit store's refusals are translated into the
 * job permission codes.
 */
#include "agent_jobs/agent_jobs.h"
#include "agent_command_access/agent_command_access.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "url/url.h"
#include "workbench/workbench.h"

namespace velquin::agent_jobs {

namespace {

constexpr std::string_view kInvalid = "job_invalid_request";
constexpr std::string_view kAddress = "job_invalid_address";

// An unknown key refuses the whole request instead of being ignored, so a new request field must
// be added here as well as in validate_job_request.
bool only_known_keys(const Json& request) {
  for (const auto& [key, value] : request.items())
    if (key != "path" && key != "command" && key != "timeoutSecs" && key != "mode" && key != "readyUrl") return false;
  return true;
}

// The limit counts bytes, not characters. Text that is only whitespace is refused, and so is an
// embedded NUL, which would end the command early wherever it is handled as a C string.
bool acceptable_command(const Json& command) {
  if (!command.is_string()) return false;
  const std::string& text = command.get_ref<const std::string&>();
  return text.size() <= 131072 && !trim_unicode(text).empty() && text.find('\0') == std::string::npos;
}

Result<std::uint16_t> ready_port(const Json& ready) {
  if (!ready.is_string()) return fail(std::string(kAddress));
  auto url = url::parse(ready.get_ref<const std::string&>());
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || !url->port || *url->port < 1024 ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return fail(std::string(kAddress));
  return *url->port;
}

}  // namespace

// Equal values of equal kinds: unlike Json's ==, an integer never equals a fraction (120 vs 120.0).
bool same_json(const Json& a, const Json& b) {
  // The recursion repeats this test at every depth, so {"timeoutSecs":120} differs from
  // {"timeoutSecs":120.0} although the == at the end would call the two numbers equal.
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough to show that both hold the same keys;
    // the order of keys does not matter.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_json(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

Result<ValidatedJobRequest> validate_job_request(const Json& request) {
  if (!request.is_object() || !only_known_keys(request)) return fail(std::string(kInvalid));
  const Json* path = json_at(request, {"path"});
  if (!path || !path->is_string()) return fail(std::string(kInvalid));
  auto project = workbench::check_project_root(path->get_ref<const std::string&>());
  if (!project) return fail(std::string(kInvalid));
  const Json* command = json_at(request, {"command"});
  if (!command || !acceptable_command(*command)) return fail(std::string(kInvalid));
  const Json* timeout = json_at(request, {"timeoutSecs"});
  // Whole seconds from 5 to 28800, which is eight hours; 4, 28801 and 60.0 are refused.
  if (!timeout || !timeout->is_number_integer() || timeout->get<std::int64_t>() < 5 || timeout->get<std::int64_t>() > 28800)
    return fail(std::string(kInvalid));
  ValidatedJobRequest checked{*project, command->get<std::string>(), timeout->get<std::uint64_t>(), {}, {}};
  const Json* mode = json_at(request, {"mode"});
  bool server = mode && mode->is_string() && *mode == "server";
  if (mode && mode->is_string() && *mode != "server" && *mode != "command") return fail(std::string(kInvalid));
  const Json* ready = json_at(request, {"readyUrl"});
  // A ready address belongs to server mode alone. Elsewhere it may be absent or null, while a
  // server request without one fails with the address code.
  if (!server) {
    if (ready && !ready->is_null()) return fail(std::string(kInvalid));
    return checked;
  }
  if (!ready) return fail(std::string(kAddress));
  checked.ready_port = VQ_TRY(ready_port(*ready));
  checked.ready_url = ready->get<std::string>();
  return checked;
}

Result<Json> project_authorize_job(AgentJobState& state, const platform::Caller& caller, const Json& request) {
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  // The checked form is dropped on purpose: the permit keeps the request as it was sent, because
  // redeem_job_permit compares it with another raw request.
  VQ_TRY(validate_job_request(request));
  while (true) {
    std::string permit = "job-permit-" + hex_encode(VQ_TRY(random_bytes(32)));
    auto issued = state.permits.issue(permit, request, state.permit_lifetime);
    if (issued) return Json(permit);
    switch (issued.error()) {
      case one_time_permits::Refusal::taken: continue;  // a fresh token is drawn
      case one_time_permits::Refusal::full: return fail("job_permission_limit");
      default: return fail("job_permission_unavailable");
    }
  }
}

Status redeem_job_permit(AgentJobState& state, std::string_view permit, const Json& request) {
  using one_time_permits::Refusal;
  // Redeeming comes before the comparison, so presenting the permit with a different request uses
  // it up as well.
  auto found = state.permits.redeem(std::string(permit));
  if (!found && found.error() == Refusal::unavailable) return fail("job_permission_unavailable");
  if (!found && found.error() == Refusal::missing) return fail("job_permission_required");
  // Expired, or issued for another request.
  if (!found || !same_json(*found, request)) return fail("job_permission_changed");
  return {};
}

void register_job_permit_commands(commands::CommandTable& table) {
  table.on("project_authorize_job", [](commands::Call& c) {
    return project_authorize_job(c.state<AgentJobState>(), c.caller(), c.json("request"));
  });
}

}  // namespace velquin::agent_jobs
