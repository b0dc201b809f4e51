/*
 * Binds a real listener on the loopback address and talks to it over plain sockets while
 * mcp_oauth_wait_for_callback answers on another thread. Requests without the expected state get
 * an error reply and the wait goes on; the matching callback, a cancel or the deadline ends it.
 * The wait reads the fixture's settings and listener through `this`, so a test collects its future
 * before it replaces the listener.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mcp_oauth/internal.h"
#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

using Clock = std::chrono::steady_clock;

// A raw client of the listener: sends `request` as it is and reads the whole answer.
std::string exchange(std::uint16_t port, const std::string& request, bool send_nothing = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A refused connection gives an empty answer, which is how the tests see that the listener is
  // gone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test program.
  if (!send_nothing) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Ends when the listener closes the connection or the read fails, so a reply that left the
  // connection open would hang here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Without a line break, find gives npos and the whole answer is returned; an empty one stays
// empty.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

class OAuthCallback : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and `listener.port` then holds the one it chose. The
  // short read limit keeps the silent client below from slowing the test.
  void SetUp() override {
    auto bound = bind_callback_listener(0);
    ASSERT_TRUE(bound) << bound.error().message;
    listener = *bound;
    settings.callback_read_timeout = std::chrono::milliseconds(300);
  }

  // The deadline is counted from when the new thread starts running, not from this call.
  std::future<Result<std::map<std::string, std::string>>> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return std::async(std::launch::async, [this, limit] {
      return mcp_oauth_wait_for_callback(settings, listener.fd, "the-state", cancel, Clock::now() + limit);
    });
  }

  McpOAuthSettings settings = quick_settings();
  CallbackListener listener;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(OAuthCallback, AnswersEveryRequestUntilTheOneWithItsState) {
  auto waiting = wait();
  struct Case {
    std::string name, request, status;
    bool stale_page;
  };
  // The three /callback requests lack the exact state and get the page about a stale link; the
  // others get an empty body. The longer state begins with the right one, so comparing only a
  // prefix would accept it. The endless head is cut to exactly 16384 bytes and has no blank line.
  const Case cases[] = {
      {"another path", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"no target", "GET\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"a target that is no address", "GET :99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"no state", "GET /callback?code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"a wrong state", "GET /callback?code=c&state=other HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"a state one longer", "GET /callback?code=c&state=the-state2 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      // Reading stops at the head limit; what was read is judged.
      {"a head without end", ("GET /x HTTP/1.1\r\nX: " + std::string(16384, 'a')).substr(0, 16384), "HTTP/1.1 404 Not Found",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = exchange(listener.port, c.request);
    EXPECT_EQ(status_line(answer), c.status);
    if (c.stale_page) {
      EXPECT_NE(body_of(answer).find("Эта ссылка входа устарела."), std::string::npos);
    } else {
      EXPECT_EQ(body_of(answer), "");
      EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
    }
  }
  // A client that connects and says nothing is given up on after the read limit.
  EXPECT_EQ(status_line(exchange(listener.port, "", true)), "HTTP/1.1 404 Not Found");

  // The state is given twice and the later value counts. POST is taken like GET, and %D0%B6
  // decodes to the two UTF-8 bytes of ж.
  auto done = exchange(listener.port, "POST /callback?state=wrong&code=abc&state=the-state&x=%D0%B6 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(done), "HTTP/1.1 200 OK");
  EXPECT_NE(done.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(done.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(body_of(done).find("Вход выполнен"), std::string::npos);
  auto params = waiting.get();
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ((*params)["code"], "abc");
  EXPECT_EQ((*params)["x"], "ж");
  // The listener is closed once the callback came: the state cannot be used twice.
  EXPECT_EQ(exchange(listener.port, "GET /callback?state=the-state HTTP/1.1\r\n\r\n"), "");
}

TEST_F(OAuthCallback, AnErrorCallbackEndsTheWaitWithAFailurePage) {
  auto waiting = wait();
  // The description decodes to `<nope>` and has to be escaped again in the page, or text from the
  // request would become markup.
  auto answer = exchange(listener.port, "GET /callback?state=the-state&error=access_denied&error_description=%3Cnope%3E HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(answer).find("Не удалось войти"), std::string::npos);
  EXPECT_NE(body_of(answer).find("&lt;nope&gt;"), std::string::npos);
  // The wait itself succeeds and hands over the parameters; judging the error is left to its
  // caller.
  EXPECT_EQ((*waiting.get())["error"], "access_denied");
}

TEST_F(OAuthCallback, ACancelOrTheDeadlineEndsTheWait) {
  auto waiting = wait();
  // No client ever connects, so the wait has to notice the flag by itself, well before its 20
  // seconds are over.
  cancel->store(true);
  EXPECT_EQ(waiting.get().error().message, "MCP OAuth: вход отменён");

  auto bound = bind_callback_listener(0);
  ASSERT_TRUE(bound);
  listener = *bound;
  cancel->store(false);
  auto late = wait(std::chrono::milliseconds(150));
  EXPECT_EQ(late.get().error().message, "MCP OAuth: время входа истекло");
  // The port is free again.
  auto again = bind_callback_listener(listener.port);
  // Binding the same port works only if the ended wait closed its listener. No wait takes this new
  // one over, so the test closes it itself.
  ASSERT_TRUE(again) << again.error().message;
  ::close(again->fd);
}

}  // namespace
}  // namespace velquin::mcp_oauth
