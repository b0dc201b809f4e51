#include <gtest/gtest.h>

#include <future>

#include "mcp/mcp.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::mcp {
namespace {

// Gives each test its own server process and client state. The state is declared after the server,
// so it is destroyed first, while the server still exists.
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
  // Builds the identity of one tool call. The binding is dereferenced unchecked, so the start must
  // have succeeded. Each call on a connection needs an operation id of its own, because a repeated
  // id is refused as a duplicate.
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
  // Makes the server drop the session at the next listing, once. The client must then shake hands
  // again and repeat the listing by itself, which gives the six requests below.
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
  // A handshake opens a session, so it carries no session id. The requests after it carry the id
  // the server gave, s-1 at first and s-2 for the repeated listing at index 5.
  EXPECT_FALSE(requests[0]["headers"].contains("mcp-session-id"));
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(requests[1]["headers"]["mcp-session-id"], "s-1");
  EXPECT_EQ(requests[5]["headers"]["mcp-session-id"], "s-2");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json, text/event-stream");

  // Two losses in a row also hit the repeated request. There is no third try, so the 404 reaches
  // the caller.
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
  // The server received this call, so its error does not prove that nothing happened.
  EXPECT_FALSE(broke.error().noEffect);

  struct Case {
    Json reply;
    std::string error;
  };
  // 300 two-byte letters make 600 bytes. The message keeps the first 400 bytes, which is 200
  // letters; a cut at 400 characters would have kept them all.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "ж";
  // A redirect is reported, not followed. A success status without a reply object for the awaited
  // id is still a failure, whether the body is empty or an array.
  const Case cases[] = {
      {{{"status", 202}, {"body", ""}}, "MCP: не удалось разобрать ответ сервера с ожидаемым id"},
      {{{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}}, "MCP HTTP 302: moved"},
      {{{"status", 500}, {"body", long_body}}, "MCP HTTP 500: " + std::string(long_body.substr(0, 400))},
      {{{"status", 200}, {"body", "[{\"id\":3}]"}}, "MCP: не удалось разобрать ответ сервера с ожидаемым id"},
  };
  // Starts past the ids "1" and "2" already used on this connection.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.control({{"reply", {{"tools/call", c.reply}}}});
    auto r = mcp_call_tool_checked(state, "h", "echo", Json::object(), context_for(*started, std::to_string(n++)));
    EXPECT_EQ(r.error().message, c.error);
  }

  // Clears the canned reply and makes the server accept only a token that no start here sends. The
  // sign-in message appears just when the 401 carries a challenge and the caller gave no token;
  // otherwise the plain 401 is shown.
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
  // The server takes 1500 ms and the connection allows 200 ms, so the limit must end the call.
  server.control({{"slowMs", 1500}});
  auto slow = mcp_call_tool_checked(state, "h", "slow", Json::object(), context_for(*started, "s"));
  // The wait and the request share one limit; whichever ends first gives the text.
  EXPECT_EQ(slow.error().code, "mcp_request_failed");
  // The request may have reached the server before the limit, so the call cannot be reported as
  // without effect.
  EXPECT_FALSE(slow.error().noEffect);
}

// Lists the method of each recorded request. The client's answers to server requests have no
// method and appear as "(answer)", which lets one comparison cover both kinds and their order.
std::vector<std::string> methods_of(const Json& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["body"].value("method", "(answer)"));
  return out;
}

TEST_F(McpHttp, ServerRequestsInAStreamAreAnsweredAndNeverTakenAsReplies) {
  ASSERT_TRUE(server.running());
  server.control({{"sse", true}});
  auto started = mcp_start_http_connection(state, "h", url(), std::nullopt, 20000);
  ASSERT_TRUE(started) << started.error().message;
  // During this call the server sends requests of its own in the stream, and the tool's result
  // hands back the answers it got. The ping is answered with an empty result; the elicitation gets
  // the JSON-RPC error for an unknown method, under its own string id.
  auto asked = mcp_call_tool_checked(state, "h", "ask", Json::object(), context_for(*started, "op"));
  ASSERT_TRUE(asked) << asked.error().message;
  ASSERT_TRUE(asked->is_object()) << asked->dump();
  EXPECT_EQ((*asked)["ping"]["result"], Json::object());
  EXPECT_EQ((*asked)["elicit"]["id"], "e-1");
  EXPECT_EQ((*asked)["elicit"]["error"]["code"], -32601);
  // The answers went to the server in the session it named.
  auto requests = server.requests();
  // Fatal, because the checks below index into the list.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(methods_of(requests),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "(answer)", "(answer)"}));
  EXPECT_EQ(requests[3]["headers"]["mcp-session-id"], "s-1");
}

TEST_F(McpHttp, EventStreamsAnswerAtTheReplyWhileTheServerKeepsThemOpen) {
  ASSERT_TRUE(server.running());
  server.control({{"sse", true}, {"hold", true}});
  // Long enough that only the reply, never the end of the stream, can end each exchange in time.
  state.timers.http_initialize = std::chrono::seconds(5);
  state.timers.tools_list = std::chrono::seconds(5);
  auto started = mcp_start_http_connection(state, "h", url(), std::nullopt, 5000);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["serverInfo"]["name"], "fake-http");
  auto tools = mcp_list_tools_checked(state, "h", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(tools->size(), 1u);
  auto echoed = mcp_call_tool_checked(state, "h", "echo", Json{{"a", 1}}, context_for(*started, "1"));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, (Json{{"echoed", {{"a", 1}}}}));
  auto requests = server.requests();
  // The session id is picked up from the handshake even though its stream stays open.
  EXPECT_EQ(requests.back()["headers"]["mcp-session-id"], "s-1");
}

TEST_F(McpHttp, ToolListingFollowsCursors) {
  ASSERT_TRUE(server.running());
  server.control({{"pages", 3}});
  auto started = mcp_start_http_connection(state, "h", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  auto tools = mcp_list_tools_checked(state, "h", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(Json(*tools), Json::parse(R"([{"name":"t0"},{"name":"t1"},{"name":"t2"}])"));
  Json cursors = Json::array();
  // The first listing has no cursor and is recorded as null; each later one repeats the cursor
  // from the page before. value() throws on anything but an object, so the first listing must send
  // params too.
  for (const auto& r : server.requests())
    if (r["body"]["method"] == "tools/list") cursors.push_back(r["body"]["params"].value("cursor", Json(nullptr)));
  EXPECT_EQ(cursors, Json::parse(R"([null,"c1","c2"])"));
}

TEST_F(McpHttp, ToolCallsRenewADroppedSessionOnce) {
  ASSERT_TRUE(server.running());
  auto started = mcp_start_http_connection(state, "h", url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  server.control({{"lose", {{"tools/call", 1}}}});
  auto echoed = mcp_call_tool_checked(state, "h", "echo", Json{{"a", 1}}, context_for(*started, "1"));
  ASSERT_TRUE(echoed) << echoed.error().message;
  auto requests = server.requests();
  EXPECT_EQ(methods_of(requests), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                                            "initialize", "notifications/initialized", "tools/call"}));
  // The renewal must not offer the lost session id again.
  EXPECT_FALSE(requests[3]["headers"].contains("mcp-session-id"));
  EXPECT_EQ(requests[5]["headers"]["mcp-session-id"], "s-2");

  server.control({{"lose", {{"tools/call", 2}}}});
  auto lost = mcp_call_tool_checked(state, "h", "echo", Json::object(), context_for(*started, "2"));
  EXPECT_TRUE(lost.error().message.starts_with("MCP HTTP 404: ")) << lost.error().message;
  // Even after two lost sessions a tool call is not declared free of effect, unlike a call that
  // was never sent.
  EXPECT_FALSE(lost.error().noEffect);
}

TEST_F(McpHttp, CancelledCallsGiveTheirWorkerSlotsBackAtOnce) {
  ASSERT_TRUE(server.running());
  auto started = mcp_start_http_connection(state, "h", url(), std::nullopt, 300000);
  ASSERT_TRUE(started) << started.error().message;
  // The server would answer after ten minutes and the calls would time out after five, so within
  // this test only cancellation can end them.
  server.control({{"slowMs", 600000}});
  std::vector<std::future<std::expected<Json, McpCommandError>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      // The index is captured by value, since the loop changes it while the threads run.
      return mcp_call_tool_checked(state, "h", "slow", Json::object(), context_for(*started, fmt::format("s{}", i)));
    }));
  auto slow_received = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r["body"]["method"] == "tools/call";
    return n;
  };
  // Waits until the server holds all eight calls, with up to 20 s of sleeping. Going on earlier
  // could find a free slot for the ninth call.
  for (int i = 0; i < 2000 && slow_received() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slow_received(), 8);
  auto ninth = mcp_call_tool_checked(state, "h", "echo", Json::object(), context_for(*started, "full"));
  EXPECT_EQ(ninth.error().message, "MCP: HTTP worker limit");

  // A cancel names its call by the same context, so operations s0 to s7 match the ones started
  // above.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(mcp_cancel_operation(state, "h", context_for(*started, fmt::format("s{}", i))));
  // get() waits for the call to return, so all eight have ended before the next one asks for a
  // slot.
  for (auto& call : calls) EXPECT_EQ(call.get().error().code, "mcp_cancelled");
  auto after = mcp_call_tool_checked(state, "h", "echo", Json{{"a", 2}}, context_for(*started, "after"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, (Json{{"echoed", {{"a", 2}}}}));
}

}  // namespace
}  // namespace velquin::mcp
