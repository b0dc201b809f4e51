/*
 * Starts and interrupts turns in an existing Codex thread. Turn options are turned into JSON
 * parameters, with the sandbox mode expanded into a policy object, and the id of the new turn is
 * read from the reply. Settings that are absent or empty are left out of the request.
 */
#include "codex/internal.h"

namespace velquin::codex {

namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Requires o.sandbox to be set, since it is dereferenced unchecked; codex_turn_params calls this
// only after given() has confirmed it.
Result<Json> sandbox_policy(const TurnOptions& o) {
  bool network = o.network_access.value_or(false);
  const std::string& mode = *o.sandbox;
  if (mode == "read-only") return Json{{"type", "readOnly"}, {"networkAccess", network}};
  // Carries no networkAccess field, so the network option has no effect in this mode.
  if (mode == "danger-full-access") return Json{{"type", "dangerFullAccess"}};
  if (mode == "workspace-write") {
    if (!given(o.cwd)) return fail("Codex: для workspace-write нужна папка проекта");
    if (!fs::path(*o.cwd).is_absolute()) return fail("Codex: папка проекта должна быть абсолютным путём");
    // The project folder is the one writable root listed: "/work/app" gives ["/work/app"].
    return Json{{"type", "workspaceWrite"},
                {"writableRoots", Json::array({*o.cwd})},
                {"networkAccess", network},
                {"excludeTmpdirEnvVar", false},
                {"excludeSlashTmp", false}};
  }
  return fail("Codex: неизвестный режим песочницы «" + mode + "»");
}

}  // namespace

Result<Json> codex_turn_params(const TurnOptions& o) {
  Json params{{"threadId", o.thread_id}, {"input", Json::array({{{"type", "text"}, {"text", o.text}}})}};
  if (given(o.model)) params["model"] = *o.model;
  if (given(o.cwd)) params["cwd"] = *o.cwd;
  if (given(o.approval_policy)) params["approvalPolicy"] = *o.approval_policy;
  if (given(o.sandbox)) params["sandboxPolicy"] = VQ_TRY(sandbox_policy(o));
  // Applies in every sandbox mode, and also when no sandbox is given.
  if (given(o.cwd)) VQ_TRY_STATUS(detail::check_project_folder(*o.cwd));
  if (given(o.effort)) params["effort"] = *o.effort;
  return params;
}

Result<std::string> codex_turn_start(platform::Shell& shell, CodexState& state, const TurnOptions& options) {
  VQ_TRY_STATUS(codex_ensure_started(shell, state));
  Json params = VQ_TRY(codex_turn_params(options));
  return detail::answered_id(codex_rpc_request(state, "turn/start", std::move(params)), "turn/start", "turn");
}

Status codex_turn_interrupt(CodexState& state, const std::string& thread_id, const std::string& turn_id) {
  // The reply's content is dropped; only a failure reaches the caller.
  VQ_TRY(codex_rpc_request(state, "turn/interrupt", Json{{"threadId", thread_id}, {"turnId", turn_id}}));
  return {};
}

}  // namespace velquin::codex
