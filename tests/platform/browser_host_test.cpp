#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "app_framework/app_framework.h"
#include "app/app.h"
#include "app_context/app_context.h"
#include "lib/commands/commands.h"
#include "platform/browser_host/bridge_socket.h"
#include "platform/browser_host/gated_server.h"
#include "platform/process/process.h"
#include "support/support.h"

namespace velquin::platform {

using app_framework::AppBuilder;
using app_framework::HostKind;
using app_framework::HostOptions;
namespace {

// The real browser host with the real command table, on a free loopback port.
class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing::ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    std::promise<std::string> url;
    std::promise<Shell*> shell;
    auto url_f = url.get_future();
    auto shell_f = shell.get_future();
    thread_ = std::thread([&, url = std::move(url), shell = std::move(shell)]() mutable {
      HostOptions options;
      options.kind = HostKind::Browser;
      options.max_body = 1 << 20;
      tune(options);
      options.on_listening = [&url](const std::string& u) { url.set_value(u); };
      AppBuilder builder(options);
      app::register_managed_state(builder);
      builder.setup([&shell](Shell& s) -> Status {
        shell.set_value(&s);
        return {};
      });
      builder.invoke_handler([](Shell& s, Invocation inv) {
        return commands::invoke_dispatcher(s, app::command_table(), std::move(inv));
      });
      auto ctx = app_context::build_application_context();
      ASSERT_TRUE(ctx);
      (void)builder.run(std::move(*ctx), nullptr);
    });
    shell_ = shell_f.get();
    std::string u = url_f.get();
    port_ = std::stoi(u.substr(u.rfind(':') + 1));
    token_ = u.substr(u.find("token=") + 6);
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
  }

  void TearDown() override {
    shell_->request_exit(0);
    thread_.join();
  }

  virtual void tune(HostOptions&) {}

  httplib::Result post(const std::string& body, httplib::Headers headers) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post("/__bridge/invoke", headers, body, "application/json");
  }
  httplib::Headers good() { return {{"X-Velquin-Token", token_}, {"Origin", origin_}}; }

  testing::TempDir home_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::thread thread_;
  Shell* shell_ = nullptr;
  int port_ = 0;
  std::string token_, origin_;
};

TEST_F(BrowserHostTest, TheTokenIsThirtyTwoRandomBytesInUrlSafeBase64) {
  EXPECT_EQ(token_.size(), 43u);
  EXPECT_EQ(token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// Answers go out as they are even to a client that takes brotli: they only cross loopback.
TEST_F(BrowserHostTest, ACommandMakesTheRoundTrip) {
  auto headers = good();
  headers.emplace("Accept-Encoding", "br, gzip, deflate");
  auto res = post(R"({"cmd":"deployment_bootstrap","args":{}})", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"ok":true,"value":{"edition":"standard"}})"));
}

// The answer's text is written around the value's own: byte for byte the compact object, members in
// byte order, for a success and a refusal alike.
TEST_F(BrowserHostTest, AnswersAreTheCompactObjectText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"deployment_bootstrap","args":{}})", R"({"ok":true,"value":{"edition":"standard"}})"},
      {R"({"cmd":"no_such_command","args":{}})", R"({"error":"Command no_such_command not found","ok":false})"},
  };
  for (const auto& [body, text] : cases) {
    auto res = post(body, good());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, text);
  }
}

// The host's side of a connection from this client (same process): found among our own open
// sockets by its two ports.
std::optional<int> server_side_of(int port, int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return std::nullopt;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(local.sin_port) == port && peer.sin_port == mine.sin_port) return fd;
  }
  return std::nullopt;
}

// An answer is written in parts; held back by Nagle's rule, each part waits for the client's
// delayed acknowledgement and every call costs some 40 ms.
TEST_F(BrowserHostTest, AnswersAreSentWithoutWaitingForAcknowledgements) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string body = R"({"cmd":"deployment_bootstrap","args":{}})";
  std::string request = fmt::format(
      "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Velquin-Token: {}\r\nOrigin: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port_, token_, origin_, body.size(), body);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // served: the connection is the host's now
  auto server = server_side_of(port_, fd);
  ASSERT_TRUE(server);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
}

TEST_F(BrowserHostTest, AnswersEveryKindOfBadCallWithItsText) {
  struct Case {
    std::string body;
    int status;
    Json error;
  } cases[] = {
      {R"({"cmd":"no_such_command_here"})", 200, "Command no_such_command_here not found"},
      {R"({"cmd":"tests_stop","args":{}})", 200,
       "invalid args `id` for command `tests_stop`: command tests_stop missing required key id"},
      {R"({"cmd":"plugin:window|minimize","args":{}})", 200, "Command plugin:window|minimize not allowed by ACL"},
      {R"({"cmd":"mail_request","args":{"payload":{}}})", 200,
       "invalid args `payload` for command `mail_request`: missing field `account`"},
      {R"({"cmd":"plugin:updater|check","args":{}})", 200,
       "not_built: команда plugin:updater|check ещё не реализована в этой сборке Velquin Desktop"},
      {R"({"cmd": )", 400, nullptr},
      {R"(["deployment_bootstrap"])", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post(c.body, good());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    auto reply = Json::parse(res->body);
    EXPECT_EQ(reply["ok"], false);
    if (!c.error.is_null()) {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
}

TEST_F(BrowserHostTest, RefusesCallsWithoutTheTokenOrFromAnotherOrigin) {
  struct Case {
    httplib::Headers headers;
  } cases[] = {
      {{{"Origin", origin_}}},
      {{{"X-Velquin-Token", token_ + "x"}, {"Origin", origin_}}},
      {{{"X-Velquin-Token", token_}, {"Origin", "http://evil.example"}}},
      {{{"X-Velquin-Token", token_}}},
      {{{"X-Velquin-Token", token_}, {"Origin", fmt::format("http://localhost:{}", port_)}}},
  };
  for (const auto& c : cases) {
    auto res = post(R"({"cmd":"webview_error_log","args":{"message":"must not be written"}})", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  EXPECT_FALSE(fs::exists(home_ / ".local/share/com.velquin.desktop/logs/webview-errors.log"));
  httplib::Client c("127.0.0.1", port_);
  auto events = c.Get("/__bridge/events?token=wrong");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

TEST_F(BrowserHostTest, AnswersTheShellsApplicationQueries) {
  auto res = post(R"({"cmd":"plugin:app|version","args":{}})", good());
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"ok":true,"value":"0.0.16"})"));
}

TEST_F(BrowserHostTest, RefusesAnOversizedBodyBeforeReadingIt) {
  std::string message(2 << 20, 'x');
  auto res = post(dump_json({{"cmd", "webview_error_log"}, {"args", {{"message", message}}}}), good());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"ok":false,"error":"request body too large"})"));
  EXPECT_FALSE(fs::exists(home_ / ".local/share/com.velquin.desktop/logs/webview-errors.log"));
}

TEST_F(BrowserHostTest, ARawByteBodyIsABytesCall) {
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Post("/__bridge/invoke?cmd=tests_stop", good(), "raw", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["error"],
            "invalid args `id` for command `tests_stop`: command tests_stop expected a value for key id but the IPC "
            "call used a bytes payload");
}

TEST_F(BrowserHostTest, ServesThePageAndFallsBackToItForUnknownPaths) {
  httplib::Client c("127.0.0.1", port_);
  for (std::string path : {"/", "/index.html", "/some/route", "/assets/missing.js"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
  httplib::Client other("127.0.0.1", port_);
  auto rebound = other.Get("/", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(BrowserHostTest, AnEventArrivesOverServerSentEvents) {
  std::promise<void> open;
  std::promise<std::string> got;
  auto opened = open.get_future();
  auto received = got.get_future();
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    std::string buffer;
    bool signalled = false, done = false;
    c.Get("/__bridge/events?token=" + token_, [&](const char* data, size_t len) {
      buffer.append(data, len);
      if (!signalled && buffer.find(": open") != std::string::npos) {
        signalled = true;
        open.set_value();
      }
      auto pos = buffer.find("data: ");
      auto end = buffer.find("\n\n", pos == std::string::npos ? 0 : pos);
      if (pos != std::string::npos && end != std::string::npos) {
        got.set_value(buffer.substr(pos + 6, end - pos - 6));
        done = true;
      }
      return !done;
    });
  });
  opened.wait();
  shell_->emit("terminal-output", Json{{"id", "t1"}, {"data", "привет"}});
  EXPECT_EQ(Json::parse(received.get()), (Json{{"event", "terminal-output"}, {"payload", {{"id", "t1"}, {"data", "привет"}}}}));
  reader.join();
}

}  // namespace
}  // namespace velquin::platform

namespace velquin::platform {
namespace {

// A browser host whose command handler is the test's own.
class HandlerHost {
 public:
  explicit HandlerHost(std::function<bool(Shell&, Invocation)> handler) {
    std::promise<std::string> url;
    std::promise<Shell*> shell;
    auto url_f = url.get_future();
    auto shell_f = shell.get_future();
    thread_ = std::thread([&, handler = std::move(handler)]() mutable {
      HostOptions options;
      options.kind = HostKind::Browser;
      options.on_listening = [&url](const std::string& u) { url.set_value(u); };
      AppBuilder builder(options);
      builder.setup([&shell](Shell& s) -> Status {
        shell.set_value(&s);
        return {};
      });
      builder.invoke_handler(std::move(handler));
      (void)builder.run(app_context::build_application_context().value(), nullptr);
    });
    shell_ = shell_f.get();
    std::string u = url_f.get();
    port_ = std::stoi(u.substr(u.rfind(':') + 1));
    headers_ = {{"X-Velquin-Token", u.substr(u.find("token=") + 6)}, {"Origin", fmt::format("http://127.0.0.1:{}", port_)}};
  }
  ~HandlerHost() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    shell_->request_exit(0);
    thread_.join();
  }
  Shell& shell() { return *shell_; }
  httplib::Result post(const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Post("/__bridge/invoke", headers_, body, "application/json");
  }

 private:
  std::thread thread_;
  Shell* shell_ = nullptr;
  int port_ = 0;
  httplib::Headers headers_;
};

// A call finding the main thread idle runs its command on the thread that serves the connection,
// an asynchronous body included, so that it passes no thread to another on its way.
TEST(BrowserHostThreads, ACallsCommandRunsOnTheThreadServingIt) {
  HandlerHost host([](Shell&, Invocation inv) {
    auto here = [] { return Json(GatedServer::serving_socket() >= 0); };
    if (inv.name == "sync") inv.respond(true, here());
    else if (!inv.run_async) inv.respond(false, Json("no runner"));
    else inv.run_async([respond = inv.respond, here] { respond(true, here()); });
    return true;
  });
  for (const char* name : {"sync", "async"}) {
    SCOPED_TRACE(name);
    auto res = host.post(fmt::format(R"({{"cmd":"{}","args":{{}}}})", name));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true,"value":true})");
  }
}

TEST(BrowserHostExit, ACallStillRunningAtExitIsAnsweredAndDoesNotHoldTheExit) {
  auto parked = std::make_shared<std::vector<Invocation>>();  // never answered; the main thread's work only
  auto parked_count = std::make_shared<std::atomic<int>>(0);
  HandlerHost host([parked, parked_count](Shell&, Invocation inv) {
    parked->push_back(std::move(inv));
    ++*parked_count;
    return true;
  });
  std::promise<int> status;
  std::thread caller([&] {
    auto res = host.post(R"({"cmd":"chat_store_list","args":{"account":"a"}})");
    status.set_value(res ? res->status : -1);
  });
  while (*parked_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host.shell().request_exit(0);
  EXPECT_EQ(status.get_future().get(), 503);
  caller.join();
  host.stop();
}

}  // namespace
}  // namespace velquin::platform

namespace velquin::platform {
namespace {

// A raw loopback connection, for requests a client library would not send.
class RawSocket {
 public:
  explicit RawSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A generous bound so that a host that never answers fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // What came until `mark` was seen (or the connection ended or went quiet too long).
  std::string read_until(std::string_view mark) {
    char buf[4096];
    while (seen_.find(mark) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    std::string got = std::move(seen_);
    seen_.clear();
    return got;
  }
  // Whether the host ended the connection (rather than the read timing out).
  bool read_to_end() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  void end(int how) { ::shutdown(fd_, how); }
  // Exactly `n` bytes, fewer when the connection ended or went quiet too long.
  std::string read_bytes(std::size_t n) {
    char buf[4096];
    while (seen_.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(got));
    }
    std::string out = seen_.substr(0, std::min(n, seen_.size()));
    seen_.erase(0, out.size());
    return out;
  }
  // The status line and headers of the answer; empty when none came.
  std::string read_head() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string seen_;
};

class BrowserHostLimitsTest : public BrowserHostTest {
 protected:
  void tune(HostOptions& options) override { options.header_timeout = std::chrono::milliseconds(300); }

  std::string head(std::string_view method, std::string_view extra) {
    return fmt::format("{} /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, port_, extra);
  }
};

TEST_F(BrowserHostLimitsTest, RefusesAStrangersBodyFromTheHeadersAlone) {
  struct Case {
    std::string name;
    std::string headers;
    std::string status;
  } cases[] = {
      {"chunked, no token", fmt::format("Origin: {}\r\nTransfer-Encoding: chunked\r\n", origin_), "403"},
      {"chunked, wrong origin",
       fmt::format("Origin: http://evil.example\r\nX-Velquin-Token: {}\r\nTransfer-Encoding: chunked\r\n", token_), "403"},
      {"a huge length, no token", fmt::format("Origin: {}\r\nContent-Length: 1073741824\r\n", origin_), "403"},
      {"a body on another route", "Content-Length: 1073741824\r\n", "405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(port_);
    ASSERT_TRUE(sock.connected());
    std::string request = head(c.name.find("another") != std::string::npos ? "PUT" : "POST", c.headers);
    if (c.name.find("another") != std::string::npos) request.replace(request.find("/__bridge/invoke"), 16, "/");
    ASSERT_TRUE(sock.send(request));
    // No byte of the body is sent: the answer must come from the headers.
    std::string answer = sock.read_head();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
  }
}

TEST_F(BrowserHostLimitsTest, CapsAChunkedBodyWithTheToken) {
  RawSocket sock(port_);
  ASSERT_TRUE(sock.connected());
  ASSERT_TRUE(sock.send(head("POST", fmt::format("Origin: {}\r\nX-Velquin-Token: {}\r\nContent-Type: application/json\r\n"
                                                 "Transfer-Encoding: chunked\r\n",
                                                 origin_, token_))));
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 256 << 10, std::string(256 << 10, ' '));
  // Four times the limit of this host (1 MiB); the host stops reading once it is passed.
  for (int i = 0; i < 16; ++i)
    if (!sock.send(chunk)) break;
  std::string answer = sock.read_head();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
}

TEST_F(BrowserHostLimitsTest, SilentConnectionsDoNotHoldBackACall) {
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<RawSocket>(port_));
  // Half a request each: these reach a thread and stall there.
  std::vector<std::unique_ptr<RawSocket>> half;
  for (int i = 0; i < 70; ++i) {
    half.push_back(std::make_unique<RawSocket>(port_));
    half.back()->send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_));
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(20, 0);
  c.set_read_timeout(20, 0);
  auto res = c.Post("/__bridge/invoke", good(), R"({"cmd":"deployment_bootstrap","args":{}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The stalled ones were ended, not left waiting.
  std::string stalled = half.front()->read_head();
  EXPECT_TRUE(stalled.empty() || stalled.starts_with("HTTP/1.1 400")) << stalled;
}

// A thread that has answered waits on its kept-alive connection for the next call, which a page
// sends seconds later as often as at once; another connection that finds every thread so taken
// gets one of them at once, and the connections given back are still served.
class BrowserHostKeptAliveTest : public BrowserHostTest {
 protected:
  void tune(HostOptions& options) override {
    options.max_connections = 2;
    options.header_timeout = std::chrono::seconds(60);
  }
};

TEST_F(BrowserHostKeptAliveTest, ConnectionsWaitingForTheirNextCallDoNotHoldBackANewOne) {
  std::vector<std::unique_ptr<httplib::Client>> pages;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    // Far below the host's wait for a kept-alive connection's next head: a call that waited for
    // a thread to be given back only that way fails here.
    c->set_read_timeout(20, 0);
    pages.push_back(std::move(c));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(fmt::format("round {}, page {}", round, i));
      auto res = pages[i]->Post("/__bridge/invoke", good(), R"({"cmd":"deployment_bootstrap","args":{}})", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
  }
}

// Heads that trickle in, a byte now and then, never take a serving thread: with far more of them
// open than the host has threads, every call is still answered at once, and each trickler is
// let go once its head has taken the header time in all.
class BrowserHostSlowHeadsTest : public BrowserHostLimitsTest {
 protected:
  void tune(HostOptions& options) override { options.header_timeout = std::chrono::milliseconds(2000); }
};

TEST_F(BrowserHostSlowHeadsTest, TricklingHeadsDoNotDelayCalls) {
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-A: ", port_));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> still_open{0};
  std::thread trickle([&] {
    while (!stop) {
      int open = 0;
      for (auto& s : slow) open += s->send("a") ? 1 : 0;
      still_open = open;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i) {
    httplib::Client c("127.0.0.1", port_);
    // Behind the tricklers a call used to wait some fifteen seconds, or for good once they held
    // every thread; the bound only keeps a host that never answers from hanging the test.
    c.set_read_timeout(20, 0);
    auto res = c.Post("/__bridge/invoke", good(), R"({"cmd":"deployment_bootstrap","args":{}})", "application/json");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  for (int i = 0; i < 300 && still_open > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  trickle.join();
  EXPECT_EQ(still_open.load(), 0);
}

// Many callers at once are queued, not reset: the listening socket takes a burst far past the
// library's backlog of five, and every call is answered.
TEST_F(BrowserHostTest, ManyCallersAtOnceAreAllServed) {
  // A listening socket's Send-Q is its backlog.
  if (FILE* ss = ::popen(fmt::format("ss -ltnH 'sport = :{}' 2>/dev/null", port_).c_str(), "r")) {
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, ss)) out += buf;
    ::pclose(ss);
    std::istringstream fields(out);
    std::string state, recv_q, send_q;
    fields >> state >> recv_q >> send_q;
    if (!out.empty()) {
      EXPECT_GE(std::atoi(send_q.c_str()), 128) << out;
    }
  }
  std::atomic<int> failed{0}, served{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 200; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        auto res = c.Get("/");
        if (res && res->status == 200) ++served;
        else ++failed;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(served.load(), 2000);
}

// A page's event stream is served on a thread of its own, past the calls' cap, and the streams
// have a cap of their own (thirty-two); a stream whose page has gone (closed, or half-closed as a
// reload may leave it) gives its place up, and the stream waiting for that place opens.
class BrowserHostStreamsTest : public BrowserHostLimitsTest {
 protected:
  void tune(HostOptions& options) override { options.max_connections = 2; }

  std::unique_ptr<RawSocket> open_stream() {
    auto s = std::make_unique<RawSocket>(port_);
    if (!s->connected()) return nullptr;
    s->send(fmt::format("GET /__bridge/events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token_, port_));
    return s;
  }
  static bool opened(RawSocket& s) { return s.read_until(": open\n\n").find(": open") != std::string::npos; }
};

TEST_F(BrowserHostStreamsTest, StreamsTakeNoCallsThreadAndAGonePageFreesItsPlace) {
  constexpr int kStreams = 32;
  std::vector<std::unique_ptr<RawSocket>> open;
  for (int i = 0; i < kStreams; ++i) {
    open.push_back(open_stream());
    ASSERT_TRUE(open.back() && opened(*open.back())) << i;
  }
  struct Case {
    const char* name;
    int how;  // SHUT_RDWR closes the old page's end, SHUT_WR half-closes it
  } cases[] = {{"closed", SHUT_RDWR}, {"half-closed", SHUT_WR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every stream's place is taken; the calls' two threads are still free.
    for (int i = 0; i < 4; ++i) {
      auto res = post(R"({"cmd":"deployment_bootstrap","args":{}})", good());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    auto waiting = open_stream();
    ASSERT_TRUE(waiting);
    open.front()->end(c.how);
    EXPECT_TRUE(opened(*waiting));
    // The host has let the old connection go.
    if (c.how == SHUT_WR) {
      EXPECT_TRUE(open.front()->read_to_end());
    }
    open.erase(open.begin());
    open.push_back(std::move(waiting));
  }
}

// Connections are accepted by the server library without close-on-exec: a child started while one
// was open kept it alive after the host had closed it, and the browser, seeing a kept-alive
// connection, sent its next call into it and waited for an answer for good.
class BrowserHostChildTest : public BrowserHostLimitsTest {
 protected:
  void tune(HostOptions& options) override { options.header_timeout = std::chrono::milliseconds(2000); }
};

TEST_F(BrowserHostChildTest, AConnectionTheHostLetsGoIsClosedThoughAChildStartedMeanwhile) {
  RawSocket sock(port_);
  ASSERT_TRUE(sock.connected());
  std::string body = R"({"cmd":"deployment_bootstrap","args":{}})";
  ASSERT_TRUE(sock.send(fmt::format("POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Velquin-Token: {}\r\n"
                                    "Origin: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    port_, token_, origin_, body.size(), body)));
  ASSERT_TRUE(sock.read_head().starts_with("HTTP/1.1 200"));
  // The connection is kept alive, idle at the host, when the child starts.
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  spec.in = spec.out = spec.err = Stdio::Null;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child);
  // Past the header time the host closes it: the client sees the end, not its read time-out.
  EXPECT_TRUE(sock.read_to_end());
  end_process_tree(*child);
}

TEST_F(BrowserHostTest, RefusesJsonNestedTooDeep) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto res = post(R"({"cmd":"chat_store_write","args":{"messages":)" + deep + "}}", good());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["error"], "invalid JSON body: JSON nested deeper than 256 levels (at byte 299)");
  auto after = post(R"({"cmd":"deployment_bootstrap","args":{}})", good());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A long chat's save, whose list the host leaves as its messages' texts, stores what the page sent;
// a changed message in it is stored, and a broken message refuses the save with nothing written.
TEST_F(BrowserHostTest, ALongChatIsStoredAsThePageSentIt) {
  Json messages = Json::array();
  for (int i = 0; i < 400; ++i)
    messages.push_back({{"id", fmt::format("m{}", i)}, {"role", i % 2 ? "assistant" : "user"},
                        {"content", fmt::format("message {} «{}»", i, std::string(200, 'x'))}});
  auto call = [&](const std::string& body) {
    auto res = post(body, good());
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  };
  auto write_body = [&](const Json& list) {
    return dump_json(Json{{"cmd", "chat_store_write"}, {"args", {{"account", "a"}, {"chatId", "c"}, {"messages", list}}}});
  };
  auto read = [&] { return call(R"({"cmd":"chat_store_read","args":{"account":"a","chatId":"c"}})")["value"]; };
  ASSERT_GT(write_body(messages).size(), 64u * 1024);
  EXPECT_EQ(call(write_body(messages))["ok"], true);
  EXPECT_EQ(read(), messages);
  messages[7]["content"] = "changed";
  messages.push_back({{"id", "m400"}, {"content", "new"}});
  EXPECT_EQ(call(write_body(messages))["ok"], true);
  EXPECT_EQ(read(), messages);
  Json more = messages;
  more.push_back({{"id", "m401"}, {"content", "@@"}});
  std::string broken = write_body(more);
  broken.replace(broken.find("\"@@\""), 4, "tru");
  auto refused = call(broken);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("invalid JSON body: ")) << refused;
  EXPECT_EQ(read(), messages);
}

std::string brotli_decode(const std::string& bytes, std::size_t size) {
  std::string out(size, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(not brotli)";
  out.resize(n);
  return out;
}

TEST_F(BrowserHostTest, ServesTheStoredBrotliBytesOnlyToClientsThatTakeThem) {
  auto plain = app_context::embedded_assets()->get("/index.html");
  ASSERT_TRUE(plain);
  struct Case {
    std::string accept;
    std::string encoding;
  } cases[] = {
      {"gzip, deflate, br", "br"}, {"br;q=1.0, gzip;q=0.8", "br"}, {"BR", "br"}, {"gzip, deflate", ""},
      {"", ""},                    {"br;q=0", ""},                   {"brotli", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    httplib::Client client("127.0.0.1", port_);
    client.set_decompress(false);
    httplib::Headers headers;
    if (!c.accept.empty()) headers.emplace("Accept-Encoding", c.accept);
    auto res = client.Get("/", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value_count("Content-Encoding"), c.encoding.empty() ? 0u : 1u);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(c.encoding == "br" ? brotli_decode(res->body, plain->size() + 16) : res->body, *plain);
  }
}

class BrowserHostTakenPortTest : public BrowserHostTest {
 protected:
  void SetUp() override {
    taken_ = taken_server_.bind_to_any_port("127.0.0.1");
    BrowserHostTest::SetUp();
  }
  void tune(HostOptions& options) override {
    options.port = taken_;
    options.free_port_when_taken = true;
  }
  httplib::Server taken_server_;
  int taken_ = 0;
};

TEST_F(BrowserHostTakenPortTest, ListensOnAFreePortWhenItsOwnIsTaken) {
  EXPECT_NE(port_, taken_);
  EXPECT_GT(port_, 0);
  auto res = post(R"({"cmd":"deployment_bootstrap","args":{}})", good());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A page's WebSocket: its handshake is held to the fetch's rules, and each text message is a call
// answered as the fetch would be, under the id it came with.
class BrowserHostSocketTest : public BrowserHostTest {
 protected:
  static constexpr std::size_t kSmallBody = 4096;

  std::unique_ptr<RawSocket> open_socket(const std::string& token, const std::string& origin, std::string_view version = "13") {
    auto s = std::make_unique<RawSocket>(port_);
    if (!s->connected()) return nullptr;
    std::string origin_line = origin.empty() ? "" : "Origin: " + origin + "\r\n";
    s->send(fmt::format("GET /__bridge/socket?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: {}\r\n{}\r\n",
                        token, port_, version, origin_line));
    return s;
  }
  std::unique_ptr<RawSocket> opened() {
    auto s = open_socket(token_, origin_);
    if (!s || !s->read_head().starts_with("HTTP/1.1 101")) return nullptr;
    return s;
  }

  // A client's frame: masked, as a browser sends it.
  static std::string frame(std::uint8_t opcode, std::string_view payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out += static_cast<char>(0x80 | payload.size());
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
  }

  struct Frame {
    int opcode = -1;
    std::string payload;
  };
  // The host's next frame; opcode -1 when none came.
  static Frame next(RawSocket& s) {
    std::string head = s.read_bytes(2);
    if (head.size() < 2) return {};
    std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7f;
    if (length >= 126) {
      std::string ext = s.read_bytes(length == 126 ? 2 : 8);
      length = 0;
      for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    return {static_cast<std::uint8_t>(head[0]) & 0x0f, s.read_bytes(static_cast<std::size_t>(length))};
  }
  // A close's code, 0 for a close without one, -1 for no close.
  static int close_code(const Frame& f) {
    if (f.opcode != 8) return -1;
    if (f.payload.size() < 2) return 0;
    return (static_cast<std::uint8_t>(f.payload[0]) << 8) | static_cast<std::uint8_t>(f.payload[1]);
  }
};

TEST_F(BrowserHostSocketTest, TheHandshakeIsHeldToTheFetchsRules) {
  // The key and its answer from the protocol's own example.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  struct Case {
    const char* name;
    std::string token, origin, version, status;
  } cases[] = {
      {"ours", token_, origin_, "13", "HTTP/1.1 101"},
      {"without the token", "", origin_, "13", "HTTP/1.1 403"},
      {"with another token", std::string(token_.size(), 'A'), origin_, "13", "HTTP/1.1 403"},
      {"from another site", token_, "http://example.com", "13", "HTTP/1.1 403"},
      {"naming no origin", token_, "", "13", "HTTP/1.1 403"},
      {"of another version", token_, origin_, "8", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_socket(c.token, c.origin, c.version);
    ASSERT_TRUE(s);
    std::string head = s->read_head();
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    if (c.status.ends_with("101")) {
      EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    }
  }
}

TEST_F(BrowserHostSocketTest, EachMessageIsACallAnsweredAsAFetchWouldBeUnderItsId) {
  auto s = opened();
  ASSERT_TRUE(s);
  const std::pair<std::string, std::string> calls[] = {
      {"1", R"({"cmd":"deployment_bootstrap","args":{}})"},
      {"2", R"({"cmd":"no_such_command","args":{}})"},
      {"3", R"({"cmd":)"},
  };
  for (const auto& [id, body] : calls) ASSERT_TRUE(s->send(frame(1, id + "\n" + body)));
  // A message without its id is answered as such, and the socket goes on.
  ASSERT_TRUE(s->send(frame(1, "no id here")));
  ASSERT_TRUE(s->send(frame(1, "4\n" + calls[0].second)));
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 5; ++i) {
    Frame f = next(*s);
    ASSERT_EQ(f.opcode, 1) << i;
    auto newline = f.payload.find('\n');
    ASSERT_NE(newline, std::string::npos) << f.payload;
    answers[f.payload.substr(0, newline)] = f.payload.substr(newline + 1);
  }
  for (const auto& [id, body] : calls) {
    SCOPED_TRACE(id);
    auto res = post(body, good());
    ASSERT_TRUE(res);
    EXPECT_EQ(answers[id], res->body);
  }
  EXPECT_EQ(answers["4"], answers["1"]);
  EXPECT_EQ(answers[""], R"({"error":"a socket call starts with its id and a newline","ok":false})");
}

class BrowserHostSmallSocketTest : public BrowserHostSocketTest {
 protected:
  void tune(HostOptions& options) override { options.max_body = kSmallBody; }
};

TEST_F(BrowserHostSmallSocketTest, WhatIsNoCallClosesTheSocketWithItsReason) {
  struct Case {
    const char* name;
    std::string sent;
    int code;
  } cases[] = {
      {"a binary message", frame(2, "1\n{}"), 1003},
      // The frame library closes without a code here.
      {"a message past the body limit", frame(1, "1\n" + std::string(kSmallBody, ' ')), 0},
      {"an unmasked frame", std::string("\x81\x02{}", 4), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = opened();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send(c.sent));
    EXPECT_EQ(close_code(next(*s)), c.code);
  }
}

TEST_F(BrowserHostSocketTest, TheHostsEndClosesItsSockets) {
  auto s = opened();
  ASSERT_TRUE(s);
  shell_->request_exit(0);
  EXPECT_EQ(close_code(next(*s)), 1001);
  // The page's answer to the close lets the host go at once.
  ASSERT_TRUE(s->send(frame(8, std::string("\x03\xe9", 2))));
  EXPECT_TRUE(s->read_to_end());
}

}  // namespace
}  // namespace velquin::platform
