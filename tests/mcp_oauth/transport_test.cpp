// The MCP client's HTTP connections with a stored sign-in: the bearer of every request, one
// refresh and retry after a 401, what a sign-out does to a running connection, and the sign-in a
// server asks for after `initialize` or with more scope on a 403.
#include "mcp/mcp.h"
#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

class OAuthConnection : public OAuthFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    mcp.oauth = std::shared_ptr<McpOAuthState>(std::shared_ptr<McpOAuthState>(), &oauth);
  }
  std::string url() const { return server.base() + "/mcp"; }
  Result<Json> call(const Json& started, std::string operation) {
    auto r = mcp::mcp_call_tool_checked(mcp, "remote", "whoami", Json::object(), call_context(started, std::move(operation)));
    if (!r) return fail(r.error().message);
    return *r;
  }
  std::vector<std::string> bearers() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r["path"].get<std::string>().starts_with("/mcp")) out.push_back(r["headers"].value("authorization", ""));
    return out;
  }

  // The scope each authorization page asked for, in order.
  std::vector<std::string> asked_scopes() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string path = r["path"].get<std::string>();
      if (!path.starts_with("/authorize?")) continue;
      auto page = url::parse(server.base() + path);
      std::string scope = "(none)";
      for (const auto& [k, v] : page->query_pairs())
        if (k == "scope") scope = v;
      out.push_back(scope);
    }
    return out;
  }

  velquin::testing::NodeStandIn server{"testing/fake-mcp-oauth/server.mjs"};
  mcp::McpState mcp;
};

TEST_F(OAuthConnection, AStoredSignInCarriesEveryRequestAndRenewsItselfOnce) {
  // Before the sign-in, the server's challenge says what to do.
  EXPECT_EQ(mcp::mcp_start_http_connection(mcp, "remote", url(), std::nullopt, std::nullopt).error().message,
            "MCP OAuth: нужно войти в сервис");
  browse();
  ASSERT_TRUE(sign_in(url()));
  (void)last_visit();
  auto started = mcp::mcp_start_http_connection(mcp, "remote", url() + "/", std::string(""), std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["_velquinOAuth"], true);
  auto token = load_stored_auth(oauth, mcp_oauth_record_key(kTokenPrefix, url()))->accessToken;
  EXPECT_EQ(bearers().back(), "Bearer " + token);
  auto tools = mcp::mcp_list_tools_checked(mcp, "remote", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ((*tools)[0]["name"], "whoami");

  // The server refuses the token once: one refresh, and the same call goes through.
  server.control({{"rejectNext", 1}});
  auto answered = call(*started, "op-1");
  ASSERT_TRUE(answered) << answered.error().message;
  auto renewed = load_stored_auth(oauth, mcp_oauth_record_key(kTokenPrefix, url()))->accessToken;
  EXPECT_NE(renewed, token);
  auto sent = bearers();
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
            (std::vector<std::string>{"Bearer " + token, "Bearer " + renewed}));

  // Refused again after the refresh: the user must sign in.
  server.control({{"rejectNext", 2}});
  EXPECT_EQ(call(*started, "op-2").error().message, "MCP OAuth: нужно войти в сервис");

  // A bearer given at start wins over the stored sign-in.
  auto with_bearer = mcp::mcp_start_http_connection(mcp, "fixed", url(), std::string("given"), std::nullopt);
  EXPECT_EQ(with_bearer.error().message.substr(0, 13), "MCP HTTP 401:");
  EXPECT_EQ(bearers().back(), "Bearer given");

  // A sign-out leaves the running connection needing a sign-in, even after a new one.
  ASSERT_TRUE(mcp_oauth_sign_out_and_revoke(oauth, url()));
  EXPECT_EQ(call(*started, "op-3").error().message, "MCP OAuth: нужно войти в сервис");
}

TEST_F(OAuthConnection, TheSignInIsPartOfTheConnectionsConfiguration) {
  server.control({{"open", true}});
  auto plain = mcp::mcp_start_http_connection(mcp, "remote", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->contains("_velquinOAuth"));
  browse();
  server.control({{"open", false}});
  ASSERT_TRUE(sign_in(url()));
  (void)last_visit();
  auto signed_in = mcp::mcp_start_http_connection(mcp, "remote", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_NE((*plain)["_velquinBinding"]["configDigest"], (*signed_in)["_velquinBinding"]["configDigest"]);
}

TEST_F(OAuthConnection, ASignInFollowsTheChallengeOfTheRequestTheServerRefused) {
  std::string metadata = server.base() + "/.well-known/oauth-protected-resource/mcp";
  server.control({{"freeMethods", {"initialize"}},
                  {"scopes", {{"tools/call", "mcp:list mcp:write"}}},
                  {"challenge", "Bearer resource_metadata=\"" + metadata + "\", scope=\"mcp:list\""}});
  // The server takes initialize without a token, so only the list says it wants a sign-in; the
  // sign-in's own probe would be answered.
  auto plain = mcp::mcp_start_http_connection(mcp, "remote", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(mcp::mcp_list_tools_checked(mcp, "remote", std::nullopt).error().message, "MCP OAuth: нужно войти в сервис");
  browse();
  auto signed_in = sign_in(url());
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  (void)last_visit();
  auto started = mcp::mcp_start_http_connection(mcp, "remote", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(mcp::mcp_list_tools_checked(mcp, "remote", std::nullopt));

  // The call needs more scope: the next sign-in asks for what the token holds and what was named.
  EXPECT_EQ(call(*started, "op-1").error().message, "MCP OAuth: нужно войти в сервис с правами «mcp:list mcp:write»");
  ASSERT_TRUE(sign_in(url()));
  (void)last_visit();
  EXPECT_EQ(asked_scopes(), (std::vector<std::string>{"mcp:list", "mcp:list mcp:write"}));
  started = mcp::mcp_start_http_connection(mcp, "remote", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  auto answered = call(*started, "op-2");
  ASSERT_TRUE(answered) << answered.error().message;

  // Refused a scope the sign-in holds: another sign-in would not help, and none is asked for.
  server.control({{"forbid", {{"tools/call", "mcp:write"}}}});
  EXPECT_EQ(call(*started, "op-3").error().message,
            "MCP OAuth: сервис отказал, хотя вход уже даёт права «mcp:write»: новый вход не поможет");
}

}  // namespace
}  // namespace velquin::mcp_oauth
