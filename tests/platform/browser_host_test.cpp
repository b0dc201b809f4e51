#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/app.h"
#include "app_context/app_context.h"
#include "lib/commands/commands.h"
#include "support/support.h"

namespace velquin::platform {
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

TEST_F(BrowserHostTest, ACommandMakesTheRoundTrip) {
  auto res = post(R"({"cmd":"deployment_bootstrap","args":{}})", good());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"ok":true,"value":{"edition":"standard"}})"));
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
       "not_built: команда mail_request ещё не реализована в этой сборке Velquin Desktop"},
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

TEST(BrowserHostExit, ACallStillRunningAtExitIsAnsweredAndDoesNotHoldTheExit) {
  std::promise<std::string> url;
  std::promise<Shell*> shell;
  auto url_f = url.get_future();
  auto shell_f = shell.get_future();
  auto parked = std::make_shared<std::vector<Invocation>>();  // never answered; main thread only
  auto parked_count = std::make_shared<std::atomic<int>>(0);
  std::thread host([&] {
    HostOptions options;
    options.kind = HostKind::Browser;
    options.on_listening = [&url](const std::string& u) { url.set_value(u); };
    AppBuilder builder(options);
    builder.setup([&shell](Shell& s) -> Status {
      shell.set_value(&s);
      return {};
    });
    builder.invoke_handler([parked, parked_count](Shell&, Invocation inv) {
      parked->push_back(std::move(inv));
      ++*parked_count;
      return true;
    });
    (void)builder.run(app_context::build_application_context().value(), nullptr);
  });
  Shell* s = shell_f.get();
  std::string u = url_f.get();
  int port = std::stoi(u.substr(u.rfind(':') + 1));
  std::string token = u.substr(u.find("token=") + 6);
  std::promise<int> status;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto res = c.Post("/__bridge/invoke", {{"X-Velquin-Token", token}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}},
                      R"({"cmd":"chat_store_list","args":{"account":"a"}})", "application/json");
    status.set_value(res ? res->status : -1);
  });
  while (*parked_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s->request_exit(0);
  EXPECT_EQ(status.get_future().get(), 503);
  caller.join();
  host.join();
}

}  // namespace
}  // namespace velquin::platform
