/*
 * Starts Codex threads for the design canvas, with a set of MCP servers of their own.
 * design_thread_mcp_url and design_canvas_servers build the canvas entry, which the caller passes
 * to codex_design_thread_start as `extra`. That function first makes sure the app-server runs,
 * then adds disabled entries for the user's servers, sends thread/start and returns the new
 * thread's id, logging how the request went.
 */
#include "codex/internal.h"

namespace velquin::codex {

namespace {

constexpr std::string_view kCanvasServer = "velquin-design-canvas";

// The log's quoting of a text: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string log_quoted(std::string_view text) { return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace); }

Json disabled_entry(std::string_view transport) {
  if (transport == "streamable_http") return {{"url", "http://127.0.0.1:9/off"}, {"enabled", false}};
  return {{"command", "true"}, {"enabled", false}};
}

}  // namespace

// Strips trailing slashes and then repeated "/mcp" endings, so a base that already has the suffix
// does not get it twice: "host/mcp/mcp/" shrinks to "host" and comes back as "host/mcp".
std::string design_thread_mcp_url(std::string base) {
  while (base.ends_with("/")) base.pop_back();
  while (base.ends_with("/mcp")) base.resize(base.size() - 4);
  return base + "/mcp";
}

Json design_canvas_servers(const std::string& mcp_url, const std::optional<std::string>& token) {
  Json entry = {{"url", mcp_url}, {"default_tools_approval_mode", "approve"}};
  // Without a token the entry carries no headers at all.
  if (token) entry["http_headers"] = {{"Authorization", "Bearer " + *token}};
  return {{std::string(kCanvasServer), entry}};
}

Result<std::string> codex_design_thread_start(platform::Shell& shell, CodexState& state,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& cwd, const Json& extra,
                                              std::string window) {
  VQ_TRY_STATUS(codex_ensure_started(shell, state));
  Json servers = extra.is_object() ? extra : Json::object();
  // An entry already in `extra` wins over a user's server of the same name, so the canvas is not
  // switched off by it. When no binary is found, no disabled entries are added.
  if (auto binary = resolve_codex_binary())
    for (const auto& [name, transport] : codex_disable_user_mcp_servers(state.settings, *binary))
      if (!servers.contains(name)) servers[name] = disabled_entry(transport);
  Json params = {{"sandbox", "read-only"}, {"approvalPolicy", "never"}, {"config", {{"mcp_servers", servers}}}};
  if (model && !model->empty()) params["model"] = *model;
  if (cwd && !cwd->empty()) params["cwd"] = *cwd;
  codex_bridge_log("design thread: thread/start");
  auto result = codex_thread_start_request(state, std::move(params), std::move(window));
  if (!result) {
    codex_bridge_log("design thread: failed: " + result.error().message);
    return std::unexpected(result.error());
  }
  // A reply that succeeded but holds no string id still counts as a failure.
  const Json* id = json_at(*result, {"thread", "id"});
  if (!id || !id->is_string()) {
    std::string error = "Codex: ответ thread/start без id";
    codex_bridge_log("design thread: Err(" + log_quoted(error) + ")");
    return fail(error);
  }
  codex_bridge_log("design thread: Ok(" + log_quoted(id->get<std::string>()) + ")");
  return id->get<std::string>();
}

}  // namespace velquin::codex
