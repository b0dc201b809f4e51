// The whole road against the MCP TypeScript SDK: its example streamable-HTTP server with its
// in-memory OAuth provider, separate authorization server and token introspection, and a server
// of ours made of the SDK's auth router and bearer middleware, which also refreshes and revokes.
#include "mcp/mcp.h"
#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

// The SDK's own example, on two reserved ports, with tokens bound to the server they were asked for.
class SdkExample {
 public:
  SdkExample() {
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {std::string(VELQUIN_SOURCE_DIR) +
                     "/testing/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
                 "--oauth", "--oauth-strict"};
    spec.env_overrides = {{"MCP_PORT", std::to_string(mcp_port_.number())},
                          {"MCP_AUTH_PORT", std::to_string(auth_port_.number())}};
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Null;
    spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    if (!child) return;
    child_ = *child;
    // Ready once both servers answer their metadata.
    for (int i = 0; i < 300 && !ready_; ++i) {
      ready_ = answers(fmt::format("http://localhost:{}/.well-known/oauth-protected-resource/mcp", mcp_port_.number())) &&
               answers(auth_base() + "/.well-known/oauth-authorization-server");
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SdkExample() {
    if (child_.pid > 0) platform::end_process_tree(child_);
    platform::close_child_pipes(child_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return fmt::format("http://localhost:{}/mcp", mcp_port_.number()); }
  std::string auth_base() const { return fmt::format("http://localhost:{}", auth_port_.number()); }

 private:
  static bool answers(const std::string& u) {
    HttpRequest r;
    r.url = u;
    auto got = HttpClient(HttpClientOptions{std::chrono::seconds(2), std::chrono::seconds(2)}).send(r);
    return got && got->status == 200;
  }
  velquin::testing::ReservedPort mcp_port_;
  velquin::testing::ReservedPort auth_port_;
  platform::ChildProcess child_;
  bool ready_ = false;
};

class OAuthSdkPeer : public OAuthFixture {
 protected:
  void SetUp() override { mcp.oauth = std::shared_ptr<McpOAuthState>(std::shared_ptr<McpOAuthState>(), &oauth); }
  mcp::McpState mcp;
};

TEST_F(OAuthSdkPeer, SignsInToTheSdkExampleAndCallsItsTools) {
  SdkExample sdk;
  ASSERT_TRUE(sdk.ready()) << "the SDK's example server did not start";
  EXPECT_EQ(mcp::mcp_start_http_connection(mcp, "sdk", sdk.url(), std::nullopt, std::nullopt).error().message,
            "MCP OAuth: нужно войти в сервис");
  browse();
  auto signed_in = sign_in(sdk.url());
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(last_visit().callback_status, 200);
  EXPECT_EQ((*signed_in)["issuer"], sdk.auth_base() + "/");
  EXPECT_EQ((*signed_in)["scope"], "mcp:tools");
  EXPECT_EQ((*signed_in)["refreshable"], false);

  auto started = mcp::mcp_start_http_connection(mcp, "sdk", sdk.url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["_velquinOAuth"], true);
  auto tools = mcp::mcp_list_tools_checked(mcp, "sdk", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  bool greet = std::any_of(tools->begin(), tools->end(), [](const Json& t) { return t["name"] == "greet"; });
  ASSERT_TRUE(greet);
  auto greeted = mcp::mcp_call_tool_checked(mcp, "sdk", "greet", Json{{"name", "Velquin"}}, call_context(*started, "g"));
  ASSERT_TRUE(greeted) << greeted.error().message;
  EXPECT_NE((*greeted)["content"][0]["text"].get<std::string>().find("Velquin"), std::string::npos);

  // Signed out, the server's own refusal brings the prompt back.
  ASSERT_TRUE(mcp_oauth_sign_out_and_revoke(oauth, sdk.url()));
  EXPECT_EQ(mcp_oauth_status_for_url(oauth, sdk.url()).value(), (Json{{"signedIn", false}}));
  EXPECT_EQ(mcp::mcp_start_http_connection(mcp, "sdk", sdk.url(), std::nullopt, std::nullopt).error().message,
            "MCP OAuth: нужно войти в сервис");
}

TEST_F(OAuthSdkPeer, RefreshesAndRevokesAgainstTheSdksAuthRouter) {
  velquin::testing::NodeStandIn server{"testing/sdk-oauth-server/server.mjs"};
  ASSERT_TRUE(server.running());
  const std::string url = server.base() + "/mcp";
  browse();
  auto signed_in = sign_in(url);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  (void)last_visit();
  EXPECT_EQ((*signed_in)["refreshable"], true);
  auto started = mcp::mcp_start_http_connection(mcp, "sdk", url, std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  const auto key = mcp_oauth_record_key(kTokenPrefix, url);
  const auto first = load_stored_auth(oauth, key).value();

  // Close to its expiry the token is renewed before the request goes out.
  clock = *first.expiresAt - 30;
  auto whoami = mcp::mcp_call_tool_checked(mcp, "sdk", "whoami", Json::object(), call_context(*started, "1"));
  ASSERT_TRUE(whoami) << whoami.error().message;
  const auto second = load_stored_auth(oauth, key).value();
  EXPECT_NE(second.accessToken, first.accessToken);
  EXPECT_NE(second.refreshToken, first.refreshToken);

  // The server gives up the token on its own: the 401 leads to one refresh and the call goes through.
  server.control({{"expire", true}});
  whoami = mcp::mcp_call_tool_checked(mcp, "sdk", "whoami", Json::object(), call_context(*started, "2"));
  ASSERT_TRUE(whoami) << whoami.error().message;
  const auto third = load_stored_auth(oauth, key).value();
  EXPECT_NE(third.accessToken, second.accessToken);

  // A refresh token the server no longer honours ends the sign-in.
  server.control({{"expire", true}, {"refreshRejected", true}});
  whoami = mcp::mcp_call_tool_checked(mcp, "sdk", "whoami", Json::object(), call_context(*started, "3"));
  EXPECT_EQ(whoami.error().message, "MCP OAuth: нужно войти в сервис");
  EXPECT_FALSE(load_stored_auth(oauth, key));

  // Signed in again and out: both tokens go to the SDK's revocation endpoint.
  server.control({{"refreshRejected", false}});
  ASSERT_TRUE(sign_in(url));
  (void)last_visit();
  const auto fourth = load_stored_auth(oauth, key).value();
  ASSERT_TRUE(mcp_oauth_sign_out_and_revoke(oauth, url));
  std::vector<std::string> revoked;
  for (const auto& r : server.requests())
    if (r["path"] == "/revoke") revoked.push_back(r["body"]);
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_NE(revoked[0].find("token=" + *fourth.refreshToken), std::string::npos);
  EXPECT_NE(revoked[1].find("token=" + fourth.accessToken), std::string::npos);
  // The revoked token no longer opens the server.
  auto again = mcp::mcp_start_http_connection(mcp, "fixed", url, fourth.accessToken, std::nullopt);
  EXPECT_EQ(again.error().message.substr(0, 13), "MCP HTTP 401:");
}

}  // namespace
}  // namespace velquin::mcp_oauth
