// The client against the published reference server (testing/package.json), on both transports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "mcp/mcp.h"
#include "support/support.h"
#include "platform/process/process.h"

namespace velquin::mcp {
namespace {

using velquin::testing::ScopedEnv;
using velquin::testing::TempDir;

// Installed as a test dependency, so the file exists only after the dependency script has run.
const std::string kEverything =
    std::string(VELQUIN_SOURCE_DIR) + "/testing/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Identifies one call on the connection that `started` describes. The binding is read unchecked,
// so callers assert that the start succeeded first.
McpRequestContext context_for(const Json& started, std::string operation) {
  McpRequestContext c;
  c.scope = {"acc", "ws"};
  c.chatId = "chat";
  c.runId = "run";
  c.operationId = std::move(operation);
  c.connectionBinding = *read_mcp_binding(started["_velquinBinding"]);
  return c;
}

// The text of the first content item, or an empty string when the result has none, so a comparison
// fails with a readable value instead of crashing the test.
std::string first_text(const Json& result) {
  const Json* text = json_at(result, {"content"});
  if (!text || !text->is_array() || text->empty() || !(*text)[0].contains("text")) return {};
  return (*text)[0]["text"].get<std::string>();
}

bool has_tool(const std::vector<Json>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const Json& t) { return t.value("name", "") == name; });
}

// Tells whether anything listens on this loopback port. It cannot tell which process that is, so
// an old server must be gone before a new one is awaited.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The reference server on streamable HTTP, listening on a port of its own.
class EverythingHttp {
 public:
  explicit EverythingHttp(int port) : port_(port) { start(); }
  ~EverythingHttp() { platform::end_process_tree(child_); }
  bool listening() const { return listening_; }
  // A new process on the same port: every session of the old one is gone.
  void restart() {
    // Ended first, both to free the port and so that the wait in start() cannot take the old
    // process for the new one.
    platform::end_process_tree(child_);
    start();
  }

 private:
  void start() {
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {kEverything, "streamableHttp"};
    spec.env_overrides = {{"PORT", std::to_string(port_)}};
    // Nobody reads the server's output, and a pipe left unread could fill up and block it.
    spec.in = spec.out = spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    listening_ = false;
    // A failed spawn leaves listening() false, which the tests assert on before they connect.
    if (!child) return;
    child_ = *child;
    // Tries up to 3000 times with 10 ms between tries, about 30 s, since Node needs time to load
    // before it listens.
    for (int i = 0; i < 3000 && !listening_; ++i) {
      listening_ = accepts(port_);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int port_;
  platform::ChildProcess child_;
  bool listening_ = false;
};

// Gives each test a fresh client state under a temporary HOME, set before the state is built. The
// destructor shuts down every connection, so a stdio server started by a test does not outlive it.
class McpReferenceServer : public ::testing::Test {
 protected:
  // As the application does at start-up: a write to a server that ended fails instead.
  McpReferenceServer() { ::signal(SIGPIPE, SIG_IGN); }
  TempDir home;
  ScopedEnv env{{"HOME", home.path().string()}};
  McpState state;
  ~McpReferenceServer() override { mcp_shutdown_all(state); }

  Result<Json> start_stdio() {
    // Returned as a failure rather than asserted, so the test that called this prints the hint and
    // stops.
    if (!fs::exists(kEverything)) return fail("run scripts/deps.sh: the reference server is a test dependency");
    StdioStart start;
    start.id = "everything";
    start.command = "node";
    start.args = {kEverything, "stdio"};
    return mcp_start_stdio_server(state, start);
  }
};

TEST_F(McpReferenceServer, StdioListsAndCalls) {
  auto started = start_stdio();
  ASSERT_TRUE(started) << started.error().message;
  // Listing with the binding ties the request to this very connection, not just to the server's
  // name.
  auto tools = mcp_list_tools_checked(state, "everything", read_mcp_binding((*started)["_velquinBinding"]).value());
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(has_tool(*tools, "echo"));
  EXPECT_TRUE(has_tool(*tools, "get-sum"));
  auto echoed = mcp_call_tool_checked(state, "everything", "echo", Json{{"message", "привет"}},
                                      context_for(*started, "1"));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(first_text(*echoed), "Echo: привет");
  auto sum = mcp_call_tool_checked(state, "everything", "get-sum", Json{{"a", 2}, {"b", 3}}, context_for(*started, "2"));
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_NE(first_text(*sum).find("is 5"), std::string::npos) << sum->dump();
  // An unknown tool may be reported as a failed call or as a result marked isError; both are
  // accepted, but a plain success is not.
  auto refused = mcp_call_tool_checked(state, "everything", "no-such-tool", Json::object(), context_for(*started, "3"));
  if (refused) {
    EXPECT_EQ((*refused)["isError"], true) << refused->dump();
  }
}

// Far more calls than may be in flight at once: the connection keeps serving, and the first is
// still refused when repeated.
TEST_F(McpReferenceServer, StdioServesManySequentialCallsAndRemembersTheFirst) {
  auto started = start_stdio();
  ASSERT_TRUE(started) << started.error().message;
  // Each call has its own operation id, as a repeated one would be refused. The assertions are
  // fatal, so a broken connection stops the loop at once instead of failing thousands of times.
  for (int i = 0; i < 10000; ++i) {
    auto echoed = mcp_call_tool_checked(state, "everything", "echo", Json{{"message", std::to_string(i)}},
                                        context_for(*started, fmt::format("call-{}", i)));
    ASSERT_TRUE(echoed) << i << ": " << echoed.error().code << " " << echoed.error().message;
    ASSERT_EQ(first_text(*echoed), fmt::format("Echo: {}", i));
  }
  // The argument differs from the first call's, yet the repeat is refused, because the operation
  // id alone decides. It is still remembered after 9999 later calls.
  auto again = mcp_call_tool_checked(state, "everything", "echo", Json{{"message", "x"}}, context_for(*started, "call-0"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "mcp_duplicate_request");
  // The first call under this id did reach the server, so the refusal must not claim that nothing
  // happened.
  EXPECT_FALSE(again.error().noEffect);
  auto cancelled = mcp_cancel_operation(state, "everything", context_for(*started, "call-0"));
  ASSERT_TRUE(cancelled);
  // Cancelling a finished call succeeds but changes nothing: it was sent, it ended, and neither
  // the waiting nor the effect was cancelled.
  EXPECT_EQ(*cancelled,
            (Json{{"effectCancelled", false}, {"finished", true}, {"sent", true}, {"waitingCancelled", false}}));
}

TEST_F(McpReferenceServer, StreamableHttpListsCallsAndOutlivesARestart) {
  ASSERT_TRUE(fs::exists(kEverything)) << "run scripts/deps.sh: the reference server is a test dependency";
  // Held until the end of the test, since the restarted server needs the same port number again.
  testing::ReservedPort reserved;
  int port = reserved.number();
  EverythingHttp server(port);
  ASSERT_TRUE(server.listening());
  std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  auto started = mcp_start_http_connection(state, "everything", url, std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  auto tools = mcp_list_tools_checked(state, "everything", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(has_tool(*tools, "echo"));
  auto echoed = mcp_call_tool_checked(state, "everything", "echo", Json{{"message", "один"}},
                                      context_for(*started, "1"));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(first_text(*echoed), "Echo: один");

  // The new process knows nothing of the client's session, although the address is unchanged.
  server.restart();
  ASSERT_TRUE(server.listening());
  // The binding still comes from the first start, so renewing the session must not replace the
  // connection's identity. The client has to shake hands again within this call, without help from
  // the caller.
  auto again = mcp_call_tool_checked(state, "everything", "echo", Json{{"message", "два"}}, context_for(*started, "2"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(first_text(*again), "Echo: два");
}

}  // namespace
}  // namespace velquin::mcp
