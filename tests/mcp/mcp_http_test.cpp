#include <gtest/gtest.h>

#include <future>

#include "mcp/mcp.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::mcp {
namespace {

class McpHttp : public ::testing::Test {
 protected:
  velquin::testing::NodeStandIn server{"testing/fake-mcp/http-server.mjs"};
  McpState state;
  std::string url() const { return server.base() + "/mcp"; }
  Json posts() const {
    Json out = Json::array();
    for (const auto& r : server.requests()) out.push_back(r["body"]);
    return out;
  }
  McpRequestContext context_for(const Json& started, std::string operation) {
    McpRequestContext c;
    c.scope = {"acc", "ws"};
    c.chatId = "chat";
    c.runId = "run";
    c.operationId = std::move(operation);
    c.connectionBinding = *read_mcp_binding(started["_velquinBinding"]);
    return c;
  }
};

TEST_F(McpHttp, StartsWithSessionAndRecoversOnceWhenTheSessionIsLost) {
  ASSERT_TRUE(server.running());
  auto started = mcp_start_http_connection(state, "h", url(), std::string(""), std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["serverInfo"]["name"], "fake-http");
  server.control({{"lose", {{"tools/list", 1}}}});
  auto tools = mcp_list_tools_checked(state, "h", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(tools->size(), 1u);
  auto requests = server.requests();
  std::vector<std::string> methods;
  for (const auto& r : requests) methods.push_back(r["body"]["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "initialize",
                                               "notifications/initialized", "tools/list"}));
  EXPECT_EQ(requests[0]["body"]["id"], 1);
  EXPECT_FALSE(requests[0]["headers"].contains("mcp-session-id"));
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(requests[1]["headers"]["mcp-session-id"], "s-1");
  EXPECT_EQ(requests[5]["headers"]["mcp-session-id"], "s-2");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json, text/event-stream");

  server.control({{"lose", {{"tools/list", 2}}}});
  EXPECT_TRUE(mcp_list_tools_checked(state, "h", std::nullopt).error().message.starts_with("MCP HTTP 404: "));
}

TEST_F(McpHttp, RepliesErrorsAndChallenges) {
  ASSERT_TRUE(server.running());
  server.control({{"sse", true}});
  auto started = mcp_start_http_connection(state, "h", url(), std::string("tok"), 5000);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(server.requests()[0]["headers"]["authorization"], "Bearer tok");
  auto echoed = mcp_call_tool_checked(state, "h", "echo", Json{{"a", 1}}, context_for(*started, "1"));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, (Json{{"echoed", {{"a", 1}}}}));
  auto broke = mcp_call_tool_checked(state, "h", "fail", Json::object(), context_for(*started, "2"));
  EXPECT_EQ(broke.error().message, "tool broke");
  EXPECT_FALSE(broke.error().noEffect);

  struct Case {
    Json reply;
    std::string error;
  };
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "ж";
  const Case cases[] = {
      {{{"status", 202}, {"body", ""}}, "MCP: не удалось разобрать ответ сервера с ожидаемым id"},
      {{{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}}, "MCP HTTP 302: moved"},
      {{{"status", 500}, {"body", long_body}}, "MCP HTTP 500: " + std::string(long_body.substr(0, 400))},
      {{{"status", 200}, {"body", "[{\"id\":3}]"}}, "MCP: не удалось разобрать ответ сервера с ожидаемым id"},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.control({{"reply", {{"tools/call", c.reply}}}});
    auto r = mcp_call_tool_checked(state, "h", "echo", Json::object(), context_for(*started, std::to_string(n++)));
    EXPECT_EQ(r.error().message, c.error);
  }

  server.control({{"reply", Json::object()}, {"requireBearer", "other"}});
  auto needs = mcp_start_http_connection(state, "plain", url(), std::nullopt, std::nullopt);
  EXPECT_EQ(needs.error().message, "MCP OAuth: нужно войти в сервис");
  auto with_bearer = mcp_start_http_connection(state, "b", url(), std::string("tok"), std::nullopt);
  EXPECT_EQ(with_bearer.error().message, "MCP HTTP 401: unauthorized");
  server.control({{"challenge", false}});
  EXPECT_EQ(mcp_start_http_connection(state, "plain", url(), std::nullopt, std::nullopt).error().message,
            "MCP HTTP 401: unauthorized");
}

TEST_F(McpHttp, CallsEndAtTheirDeadline) {
  ASSERT_TRUE(server.running());
  auto started = mcp_start_http_connection(state, "h", url(), std::nullopt, 200);
  ASSERT_TRUE(started);
  server.control({{"slowMs", 1500}});
  auto slow = mcp_call_tool_checked(state, "h", "slow", Json::object(), context_for(*started, "s"));
  // The wait and the request share one limit; whichever ends first gives the text.
  EXPECT_EQ(slow.error().code, "mcp_request_failed");
  EXPECT_FALSE(slow.error().noEffect);
}

}  // namespace
}  // namespace velquin::mcp
