// The application's MCP endpoint for Codex over real loopback sockets: the bearer check before
// any body is read, the methods it answers itself, and tool requests relayed to the front end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "codex_mcp/codex_mcp.h"
#include "version/version.h"
#include "support/support.h"

namespace velquin::codex_mcp {
namespace {

using testing::FakeShell;

// Gives a connected loopback socket that the caller must close, or -1 when the connection fails;
// in that case the descriptor is closed here, so the caller has nothing to clean up.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes until it closes; "" when it closes without a word, "open" when it
// neither answers nor closes within 20 s.
std::string read_to_close(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on time-out and -1 on error. Both read as "open", and whatever had arrived by
    // then is dropped. The 20 s limit applies to each wait, so a server that keeps sending is read
    // to its end.
    if (::poll(&p, 1, 20000) <= 0) return "open";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv gives 0 on an orderly close and -1 on a reset. Both end the read and keep the bytes
    // collected so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The bytes go out exactly as given, so a test can announce a body that it never sends. The answer
// counts as complete when the server closes the connection; one that stayed open would cost 20 s
// and read as "open". MSG_NOSIGNAL keeps a server that has already closed from killing the test
// process with SIGPIPE.
std::string round_trip(int port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "no connection";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out = read_to_close(fd);
  ::close(fd);
  return out;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  // "HTTP/1.1 " is 9 characters and the status 3, so 12 is the shortest text from which substr(9,
  // 3) reads a full status. "", "open" and "no connection" all fail here and leave status 0, which
  // no test expects.
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return r;
  r.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  // The head stops before the blank line, so its last header has no CRLF after it. Without a blank
  // line `end` is npos: the head then takes the whole text and the body stays empty.
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return r;
}

// Starts one server per test. shell_ records the events the server emits, and state_ is shared
// between the server and the codex_mcp_reply calls that tests make themselves, which is how a test
// plays the front end.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the start. 300 ms lets the idle-client test end soon, 5 s leaves a test time to
    // answer a relayed request, and limits of 4096 bytes are small enough to exceed on purpose.
    state_.settings.read_timeout = std::chrono::milliseconds(300);
    state_.settings.tools_list_wait = std::chrono::milliseconds(5000);
    state_.settings.max_head = 4096;
    state_.settings.max_body = 4096;
    auto started = codex_mcp_start_server(shell_, state_);
    ASSERT_TRUE(started) << started.error().message;
    endpoint_ = *started;
  }

  // `auth` is a whole header line without its CRLF, so tests can vary the name, the scheme and the
  // spacing; "" leaves the header out. Content-Length is sent for an empty body too, as 0.
  std::string request(const std::string& method, const std::string& target, const std::string& auth,
                      const std::string& body = "") {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!auth.empty()) head += auth + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return round_trip(endpoint_.port, head + body);
  }
  std::string bearer() const { return "Authorization: Bearer " + endpoint_.token; }
  Reply post(const std::string& body) { return parse_reply(request("POST", "/mcp", bearer(), body)); }

  // The next `codex-mcp-request` event past the first `seen`.
  Json wait_relay(std::size_t seen) {
    // `seen` indexes the relay events alone: with 1, the loop ends once two are recorded and gives
    // the second. 2000 rounds of 5 ms give the server at least 10 s.
    for (int i = 0; i < 2000; ++i) {
      std::vector<Json> relayed;
      for (const auto& [name, payload] : shell_.events())
        if (name == "codex-mcp-request") relayed.push_back(payload);
      if (relayed.size() > seen) return relayed[seen];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Null means that no relay came in time; it equals none of the payloads the tests expect.
    return nullptr;
  }

  FakeShell shell_;
  CodexMcpState state_;
  CodexMcpEndpoint endpoint_;
};

// The endpoint belongs to the state, not to the shell: a second start on state_ repeats the port
// and token, while another state on the same shell gets a token of its own.
TEST_F(EndpointTest, TokenIsFreshHexAndASecondStartGivesTheSameEndpoint) {
  EXPECT_EQ(endpoint_.token.size(), 48u);
  EXPECT_EQ(endpoint_.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(endpoint_.url(), fmt::format("http://127.0.0.1:{}/mcp", endpoint_.port));
  auto again = codex_mcp_start_server(shell_, state_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, endpoint_.token);
  EXPECT_EQ(again->port, endpoint_.port);
  CodexMcpState other;
  auto second = codex_mcp_start_server(shell_, other);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, endpoint_.token);
}

TEST_F(EndpointTest, BearerPathAndMethodAreCheckedInThatOrder) {
  // The wrong tokens are cut from the real one. substr(1) leaves 47 characters; substr(0, 47) plus
  // one letter keeps 48 and changes just the last, with "b" used when the token already ends in
  // "a".
  std::string token = endpoint_.token;
  struct Case {
    const char* name;
    std::string method, target, auth;
    int status;
    // Compared for 404, 405 and the 200 to DELETE. A 401 is held against its fixed text below, and
    // the body of a 200 to POST is left to the next test.
    std::string body;
  } cases[] = {
      {"no header, wrong path", "GET", "/elsewhere", "", 401, R"({"error":"unauthorized"})"},
      {"lower-case header name", "POST", "/mcp", "authorization: Bearer " + token, 200, ""},
      {"lower-case scheme", "POST", "/mcp", "Authorization: bearer " + token, 401, ""},
      {"spaces around the token", "POST", "/mcp", "Authorization: Bearer    " + token + "  ", 200, ""},
      {"one character short", "POST", "/mcp", "Authorization: Bearer " + token.substr(1), 401, ""},
      {"last character differs", "POST", "/mcp",
       "Authorization: Bearer " + token.substr(0, 47) + (token.back() == 'a' ? "b" : "a"), 401, ""},
      {"token twice", "POST", "/mcp", "Authorization: Bearer " + token + token, 401, ""},
      {"query ignored", "POST", "/mcp?session=1", bearer(), 200, ""},
      {"trailing slash", "POST", "/mcp/", bearer(), 404, "{}"},
      {"capitals", "POST", "/MCP", bearer(), 404, "{}"},
      {"GET", "GET", "/mcp", bearer(), 405, ""},
      {"PUT", "PUT", "/mcp", bearer(), 405, ""},
      {"DELETE", "DELETE", "/mcp", bearer(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ping is answered by the endpoint itself, so a POST that passes the checks needs nobody to
    // play the front end.
    std::string body = c.method == "POST" ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})" : "";
    Reply r = parse_reply(request(c.method, c.target, c.auth, body));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    } else if (c.status != 200 || c.method != "POST") {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 405) {
      // The leading CRLF makes sure that Allow begins a header line and is not the tail of another
      // name.
      EXPECT_NE(r.head.find("\r\nAllow: POST"), std::string::npos);
    }
  }
}

// Nothing here calls codex_mcp_reply, so the endpoint must answer alone. A request is told by its
// id key, even when the id is null; entries without one get no answer. In a batch of three with
// one notification two answers come back as an array, a single answer comes without its array, and
// none at all gives 202 with an empty body.
TEST_F(EndpointTest, AnswersItsOwnMethodsAndBatches) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string expected;  // compact JSON, or "" for an empty body
  } cases[] = {
      {"empty body", "", 400, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"empty array", "[]", 202, ""},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"ping with a null id", R"({"id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"unknown method, text id", R"({"id":"a","method":"resources/list"})", 200,
       R"({"error":{"code":-32601,"message":"method not found"},"id":"a","jsonrpc":"2.0"})"},
      {"array of one", R"([{"id":2,"method":"ping"}])", 200, R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {"two requests and a notification", R"([{"id":1,"method":"ping"},{"method":"x"},{"id":2,"method":""}])", 200,
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"method not found"},"id":2,"jsonrpc":"2.0"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.expected.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      // Both sides are parsed, so the order of keys and the spacing do not matter.
      EXPECT_EQ(Json::parse(r.body), Json::parse(c.expected));
    }
  }
  auto init = Json::parse(post(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})").body);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "velquin"}, {"version", kAppVersion}}));
  EXPECT_EQ(init["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_TRUE(init["result"]["instructions"].get<std::string>().starts_with("Инструменты приложения Velquin Desktop"));
  // Without params there is no version to repeat, as was done above, and the endpoint names its
  // own.
  auto bare = Json::parse(post(R"({"id":1,"method":"initialize"})").body);
  EXPECT_EQ(bare["result"]["protocolVersion"], "2025-03-26");
}

// A refused client never gets its body read: the answer comes while the announced body has not
// been sent, and an authorized one announcing too much is dropped without waiting for it.
TEST_F(EndpointTest, RefusesBeforeAnyBodyIsRead) {
  // Sends the head alone, so none of the `length` announced bytes ever arrive. Unlike in
  // request(), a non-empty `auth` must bring its own CRLF here.
  auto unsent_body = [&](const std::string& auth, std::size_t length) {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " + std::to_string(length) +
                       "\r\n\r\n";
    return round_trip(endpoint_.port, head);
  };
  EXPECT_EQ(parse_reply(unsent_body("", 1000)).status, 401);
  EXPECT_EQ(parse_reply(unsent_body("Authorization: Bearer wrong\r\n", 1000)).status, 401);
  // 1u << 20 is 1048576 bytes against a max_body of 4096. The connection closes without even a
  // status line, hence "" and not a parsed reply.
  EXPECT_EQ(unsent_body(bearer() + "\r\n", 1u << 20), "");

  // The padding alone is twice max_head, so the request is dropped although the token behind it is
  // right.
  std::string big_head = "POST /mcp HTTP/1.1\r\nX-Pad: " + std::string(8192, 'a') + "\r\n" + bearer() + "\r\n\r\n";
  EXPECT_EQ(round_trip(endpoint_.port, big_head), "");

  // A client that connects and says nothing is let go after the read time-out.
  int idle = connect_to(endpoint_.port);
  ASSERT_GE(idle, 0);
  // The read time-out of 300 ms is far below the 20 s of read_to_close, so a client let go reads
  // as "" and one kept reads as "open".
  EXPECT_EQ(read_to_close(idle), "");
  ::close(idle);
}

// post() blocks until the relayed request is answered, so the client runs in a thread of its own
// while the test body waits for the event and replies.
TEST_F(EndpointTest, ToolRequestsAreRelayedAndAnsweredByTheFrontEnd) {
  struct Case {
    const char* name;
    std::optional<Json> result;
    // Absent and empty differ: "" still gives an error with code -32603, while neither error nor
    // result gives a null result.
    std::optional<std::string> error;
    std::string expected;
  } cases[] = {
      {"result", Json::parse(R"({"tools":[]})"), std::nullopt, R"({"id":7,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {"error wins over a result", Json(1), "нет такого инструмента", R"({"error":{"code":-32603,"message":"нет такого инструмента"},"id":7,"jsonrpc":"2.0"})"},
      {"empty error", std::nullopt, "", R"({"error":{"code":-32603,"message":""},"id":7,"jsonrpc":"2.0"})"},
      {"neither", std::nullopt, std::nullopt, R"({"id":7,"jsonrpc":"2.0","result":null})"},
  };
  // Relay events are indexed from 0 and request ids start at 1 in a fresh state; both go up by one
  // per case.
  std::size_t seen = 0;
  std::uint64_t expected_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply;
    std::thread client([&] { reply = post(R"({"id":7,"method":"tools/list"})").body; });
    Json relayed = wait_relay(seen++);
    // The event carries the relay's own id, not the client's 7, which the endpoint puts back into
    // the answer. Params that the client left out arrive as null.
    EXPECT_EQ(relayed, Json({{"requestId", expected_id}, {"method", "tools/list"}, {"params", nullptr}}));
    auto answered = codex_mcp_reply(state_, expected_id, c.result, c.error);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    // The client thread writes `reply`, so it may be read only after the join.
    client.join();
    EXPECT_EQ(Json::parse(reply), Json::parse(c.expected));
    // The outer value tells whether the queue could be used, the inner one whether somebody was
    // waiting. The first answer took the waiter out, so the same id now finds nobody.
    auto twice = codex_mcp_reply(state_, expected_id, Json(1), std::nullopt);
    EXPECT_FALSE(*twice);
    ++expected_id;
  }
  EXPECT_FALSE(*codex_mcp_reply(state_, 999, std::nullopt, std::nullopt));
}

// Both callers use the client id 1, so only the relay's requestId can tell them apart. Answering
// the second one first shows that the order of arrival does not matter.
TEST_F(EndpointTest, WaitersAreReleasedOneByOneAndALateAnswerFindsNobody) {
  std::string first, second;
  Json call = Json::parse(R"({"id":1,"method":"tools/call","params":{"name":"notes_list","arguments":{}}})");
  std::thread a([&] { first = post(dump_json(call)).body; });
  // Waiting for this event before the second client starts fixes which is which: relay 0 belongs
  // to `a` and relay 1 to `b`.
  Json one = wait_relay(0);
  std::thread b([&] { second = post(dump_json(call)).body; });
  Json two = wait_relay(1);
  EXPECT_EQ(one["params"], call["params"]);
  ASSERT_TRUE(*codex_mcp_reply(state_, two["requestId"].get<std::uint64_t>(), Json("second"), std::nullopt));
  b.join();
  EXPECT_EQ(Json::parse(second)["result"], "second");
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(*codex_mcp_reply(state_, one["requestId"].get<std::uint64_t>(), Json("first"), std::nullopt));
  a.join();
  EXPECT_EQ(Json::parse(first)["result"], "first");

  // Changed once both clients have returned. Nobody answers the next request, so the endpoint
  // gives up by itself and sends its own error text.
  state_.settings.tools_list_wait = std::chrono::milliseconds(50);
  std::string late = post(R"({"id":3,"method":"tools/list"})").body;
  EXPECT_EQ(Json::parse(late)["error"], Json::parse(R"({"code":-32603,"message":"Velquin не ответил на запрос инструмента"})"));
  Json timed_out = wait_relay(2);
  // The request was relayed before it timed out, so its event is there as the third. Its waiter
  // left with the time-out, which makes the late answer false and not an error.
  EXPECT_FALSE(*codex_mcp_reply(state_, timed_out["requestId"].get<std::uint64_t>(), Json(1), std::nullopt));
}

// Calls the relay and the reply directly, without a server. The queue has to be checked before the
// event is emitted, or the front end would work on a request whose answer has nowhere to go.
TEST(CodexMcpRelay, PoisonedQueueRefusesWithoutAnEvent) {
  FakeShell shell;
  CodexMcpState state;
  state.pending.poison();
  auto outcome = codex_mcp_relay_tool_request(shell, state, "tools/list", nullptr, std::chrono::milliseconds(10));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kMcpQueueBusy);
  EXPECT_TRUE(shell.events().empty());
  auto reply = codex_mcp_reply(state, 1, std::nullopt, std::nullopt);
  // A queue that cannot be used is an error, unlike the false given for an unknown id.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kMcpQueueBusy);
}

}  // namespace
}  // namespace velquin::codex_mcp
