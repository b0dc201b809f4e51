// The sign-in commands of remote MCP servers; each names its server by the URL the user gave.
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

using Body = Result<Json> (*)(commands::Call&, mcp_oauth::McpOAuthState&, const std::string& url);

// Puts the shared checks in front of a body: the handler it returns calls the body only once
// require_main_window has passed and the oauth state is there. Only the function pointer is
// captured; the state is looked up on each call.
commands::Handler oauth_command(Body body) {
  return [body](commands::Call& c) -> Result<Json> {
    VQ_TRY_STATUS(mcp_oauth::require_main_window(c.caller()));
    auto oauth = c.state<McpState>().oauth;
    // An unset oauth must be caught before the dereference below; the error then names the command
    // that was called.
    if (!oauth) return fail(not_built_text(c.spec().name));
    return body(c, *oauth, c.text("url"));
  };
}

Result<Json> sign_in(commands::Call& c, mcp_oauth::McpOAuthState& oauth, const std::string& url) {
  return mcp_oauth::mcp_oauth_sign_in_flow(c.shell(), oauth, url);
}

Result<Json> status(commands::Call&, mcp_oauth::McpOAuthState& oauth, const std::string& url) {
  return mcp_oauth::mcp_oauth_status_for_url(oauth, url);
}

// Success yields JSON null, since there is nothing to report; a failed flow returns its error
// before that.
Result<Json> cancel(commands::Call&, mcp_oauth::McpOAuthState& oauth, const std::string& url) {
  VQ_TRY_STATUS(mcp_oauth::mcp_oauth_cancel_flow(oauth, url));
  return Json(nullptr);
}

Result<Json> sign_out(commands::Call&, mcp_oauth::McpOAuthState& oauth, const std::string& url) {
  VQ_TRY_STATUS(mcp_oauth::mcp_oauth_sign_out_and_revoke(oauth, url));
  return Json(nullptr);
}

}  // namespace

void register_mcp_oauth_commands(commands::CommandTable& table) {
  table.on("mcp_oauth_sign_in", oauth_command(sign_in));
  table.on("mcp_oauth_status", oauth_command(status));
  table.on("mcp_oauth_cancel", oauth_command(cancel));
  table.on("mcp_oauth_sign_out", oauth_command(sign_out));
}

}  // namespace velquin::mcp
