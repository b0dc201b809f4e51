// A client for the MCP conformance runner's sign-in scenarios. It connects to the server named by
// its last argument, lists the tools and calls the first one; whenever the server answers that it
// wants a sign-in (at the start, on the list or on the call) it signs in, as a user would on being
// asked, the browser step following the authorization page's redirect back to the loopback
// callback, connects again and goes through the steps once more, at most three times. Nothing
// outlives the run: the secret store is in memory.
#include <cstdio>
#include <future>
#include <mutex>

#include "mcp/mcp.h"
#include "mcp_oauth/mcp_oauth.h"
#include "platform/secrets/secrets.h"
#include "../mcp_oauth/oauth_helpers.h"

using namespace velquin;

namespace {

int report(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return report("usage", "mcp_oauth_conformance_client SERVER_URL");
  std::string url = argv[argc - 1];
  account::AuthState auth(platform::make_memory_secret_store());
  account::set_current_secret_account(auth, std::string("conformance"));
  mcp::McpState mcp;
  mcp.oauth = std::make_shared<mcp_oauth::McpOAuthState>(auth);

  std::mutex mu;
  std::vector<std::future<mcp_oauth::BrowserVisit>> visits;
  mcp_oauth::Opener open = [&](std::string_view page) -> Status {
    std::lock_guard lk(mu);
    visits.push_back(std::async(std::launch::async, mcp_oauth::follow_authorization, std::string(page)));
    return {};
  };

  // One pass: connect, list, call the first tool; the step that failed and its text.
  auto pass = [&]() -> std::optional<std::pair<std::string, std::string>> {
    auto started = mcp::mcp_start_http_connection(mcp, "server", url, std::nullopt, std::nullopt);
    if (!started) return std::pair{std::string("connect"), started.error().message};
    auto tools = mcp::mcp_list_tools_checked(mcp, "server", std::nullopt);
    if (!tools) return std::pair{std::string("tools/list"), tools.error().message};
    if (tools->empty()) return std::nullopt;
    std::string name = (*tools)[0].value("name", "");
    auto called = mcp::mcp_call_tool_checked(mcp, "server", name, Json::object(),
                                              mcp_oauth::call_context(*started, "call-1", "conformance"));
    if (!called) return std::pair{"tools/call " + name, mcp::mcp_command_error_json(called.error()).dump()};
    return std::nullopt;
  };

  for (int sign_ins = 0;; ++sign_ins) {
    auto failed = pass();
    if (!failed) break;
    if (failed->second.find(mcp_oauth::kSignInNeeded) == std::string::npos || sign_ins == 3)
      return report(failed->first, failed->second);
    std::vector<std::future<mcp_oauth::BrowserVisit>> visits_now;
    auto signed_in = mcp_oauth::mcp_oauth_sign_in(*mcp.oauth, url, open, {});
    {
      std::lock_guard lk(mu);
      visits_now.swap(visits);
    }
    for (auto& visit : visits_now)
      if (auto seen = visit.get(); seen.callback_status != 200)
        std::fprintf(stderr, "browser: authorization page %d, callback %d\n", seen.authorize_status, seen.callback_status);
    if (!signed_in) return report("sign-in", signed_in.error().message);
  }
  mcp::mcp_shutdown_all(mcp);
  return 0;
}
