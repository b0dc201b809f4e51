/*
 * Runs single HTTP steps against a real server on loopback and checks what the caller gets back.
 * The fixture registers the routes, a test sends a step through run_flow_http_step, and the
 * outcome is either an error text or a JSON reply with status, url, headers, body and truncated.
 * Fixture helpers pass a policy that admits loopback, because the default one refuses it; that
 * refusal has its own checks. The last two tests need no server: one covers the time limit, the
 * other sends the step through the command table as two different callers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_tools/page_server.h"
#include "flow_http/flow_http.h"
#include "lib/commands/commands.h"
#include "support/support.h"
#include "version/version.h"

namespace velquin::flow_http {
namespace {

using agent_tools::testing::loopback_policy;
using agent_tools::testing::PageServer;

class FlowHttpStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Reports the received request as JSON, so a test can check what really went over the wire.
    // Names are lower-cased and object keys are unique, so a header sent twice shows up once.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      Json headers = Json::object();
      for (const auto& [name, value] : req.headers) headers[to_lower_ascii(name)] = value;
      res.set_content(Json{{"method", req.method}, {"body", req.body}, {"headers", headers}}.dump(), "application/json");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
    });
    // Points at itself, so a client that follows redirects stops only at its own limit.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    s.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      // n sets how many 'a' bytes come first and tail follows them, which lets a test put a chosen
      // byte exactly at the body limit. Percent escapes in tail arrive decoded: %D0%B6 becomes two
      // bytes.
      std::size_t n = std::stoul(req.get_param_value("n"));
      std::string body(n, 'a');
      if (req.has_param("tail")) body += req.get_param_value("tail");
      res.set_content(body, "text/plain");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // The byte E9 is a letter in the declared charset but is not valid UTF-8 on its own.
      res.set_content(std::string("caf\xe9"), "text/plain; charset=iso-8859-1");
    });
    s.Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
      // httplib keeps repeated headers, so both Set-Cookie lines are sent.
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_header("X-Odd", "caf\xc3\xa9");
      res.set_content("ok", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such item", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Must stay longer than one second, the shortest limit a step can have, or the timeout test
      // would get a reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
  }

  Result<Json> run(FlowHttpStep step) { return run_flow_http_step(step, loopback_policy()); }
  Result<Json> get(std::string path) { return run({"GET", server_.url(path)}); }

  PageServer server_;
};

// Several cases hold more than one fault, and the expected text shows which check comes first:
// "options" with "/api/items" reports the address, and with an ftp address it reports the scheme.
// The method is named only once the address is good.
TEST_F(FlowHttpStepTest, RefusedStepsNameWhatIsWrongInTheirOrder) {
  struct Case {
    FlowHttpStep step;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"options", "/api/items"}, "неверный адрес: /api/items"},
      {{"GET", "  not a url "}, "неверный адрес:   not a url "},
      {{"options", "ftp://example.com/x"}, "адрес должен начинаться с http:// или https://"},
      {{" options ", server_.url("/echo")}, "метод OPTIONS не поддерживается"},
      {{"GET", server_.url("/echo"), Json{{"Bad Name", "x"}}}, "недопустимое имя заголовка: Bad Name"},
      {{"GET", server_.url("/echo"), Json{{"X-A", "v\r\nX-Injected: 1"}}}, "недопустимое значение заголовка X-A"},
      {{"GET", server_.url("/echo"), Json::array({"x"})}, "заголовки должны быть объектом"},
      {{"GET", server_.url("/loop")}, "слишком много перенаправлений"},
  };
  for (const auto& c : cases) {
    auto r = run(c.step);
    // ASSERT rather than EXPECT, because error() is read next and a successful result has none.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST_F(FlowHttpStepTest, SendsTheMethodHeadersAndBodyAsDescribed) {
  // The method is trimmed and upper-cased before sending. Each header value has a different JSON
  // type: null drops the header, 5 and true become plain text, and an object becomes compact JSON.
  auto r = run({" get ", server_.url("/echo"),
                Json{{"X-Null", nullptr}, {"X-Num", 5}, {"X-Flag", true}, {"X-Obj", Json{{"a", 1}}}, {"X-Text", "plain"}},
                std::string("")});
  ASSERT_TRUE(r) << r.error().message;
  // The reply's body is itself a string of JSON written by the echo route, so it needs a second
  // parse.
  Json seen = Json::parse((*r)["body"].get<std::string>());
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["body"], "");
  const Json& h = seen["headers"];
  EXPECT_FALSE(h.contains("x-null"));
  EXPECT_EQ(h["x-num"], "5");
  EXPECT_EQ(h["x-flag"], "true");
  EXPECT_EQ(h["x-obj"], R"({"a":1})");
  EXPECT_EQ(h["x-text"], "plain");
  EXPECT_EQ(h["user-agent"], fmt::format("VelquinDesktop/{} (scenario)", kAppVersion));
  EXPECT_FALSE(h.contains("accept-encoding"));  // no compression asked for
  // An empty body string counts as no body, so the GET carries no length.
  EXPECT_FALSE(h.contains("content-length"));

  for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto sent = run({method, server_.url("/echo"), Json{{"User-Agent", "mine"}}, std::string("payload")});
    ASSERT_TRUE(sent) << method << ": " << sent.error().message;
    Json echoed = Json::parse((*sent)["body"].get<std::string>());
    EXPECT_EQ(echoed["method"], method);
    EXPECT_EQ(echoed["body"], "payload");
    // A User-Agent given by the step replaces the default one checked above.
    EXPECT_EQ(echoed["headers"]["user-agent"], "mine");
  }
}

TEST_F(FlowHttpStepTest, RedirectsAreFollowedUnlessTurnedOff) {
  auto followed = run({"GET", server_.url("/moved")});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ((*followed)["status"], 200);
  // The url field is the address reached after redirects, with the relative Location resolved
  // against the server.
  EXPECT_EQ((*followed)["url"], server_.url("/echo"));

  // The three empty values stand for headers, body and time limit, so false lands on the redirect
  // switch. The 302 is then an ordinary reply, its Location left as sent.
  auto stopped = run({"GET", server_.url("/moved"), std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ((*stopped)["status"], 302);
  EXPECT_EQ((*stopped)["headers"]["location"], "/echo");
  EXPECT_EQ((*stopped)["url"], server_.url("/moved"));
}

TEST_F(FlowHttpStepTest, BodyIsBoundedAndDecodedLossily) {
  auto exact = get(fmt::format("/bytes?n={}", kMaxBodyBytes));
  ASSERT_TRUE(exact) << exact.error().message;
  // A body of exactly the limit is whole; truncated needs at least one byte more, as in the next
  // case.
  EXPECT_FALSE((*exact)["truncated"].get<bool>());
  EXPECT_EQ((*exact)["body"].get<std::string>().size(), kMaxBodyBytes);

  auto over = get(fmt::format("/bytes?n={}&tail=b", kMaxBodyBytes));
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_TRUE((*over)["truncated"].get<bool>());
  EXPECT_EQ((*over)["body"].get<std::string>(), std::string(kMaxBodyBytes, 'a'));

  // "ж" is two bytes: the limit falls between them.
  auto split = get(fmt::format("/bytes?n={}&tail=%D0%B6", kMaxBodyBytes - 1));
  ASSERT_TRUE(split) << split.error().message;
  EXPECT_TRUE((*split)["truncated"].get<bool>());
  // The limit holds kMaxBodyBytes - 1 letters and the byte D0; B6 is cut off. The lone D0 decodes
  // to U+FFFD, three bytes long, so the decoded text ends up two bytes above the limit.
  EXPECT_TRUE((*split)["body"].get<std::string>().ends_with("a\xef\xbf\xbd"));

  auto latin = get("/latin1");
  ASSERT_TRUE(latin) << latin.error().message;
  // The declared charset is not used: the body is read as UTF-8 and the invalid byte is replaced.
  EXPECT_EQ((*latin)["body"], "caf\xef\xbf\xbd");
}

// A 404 is a successful result with its status inside; errors are kept for exchanges that gave no
// usable reply.
TEST_F(FlowHttpStepTest, AnyStatusIsAReplyWithItsHeaders) {
  auto missing = get("/missing");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["body"], "no such item");

  auto cookies = get("/cookies");
  ASSERT_TRUE(cookies) << cookies.error().message;
  // Reply headers form an object with one value per lower-case name, so the later cookie wins. A
  // value with bytes outside ASCII is left out altogether.
  EXPECT_EQ((*cookies)["headers"]["set-cookie"], "b=2");
  EXPECT_FALSE((*cookies)["headers"].contains("x-odd"));
  EXPECT_EQ((*cookies)["headers"]["content-type"], "text/plain");

  auto head = run({"HEAD", server_.url("/missing")});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ((*head)["body"], "");
  EXPECT_FALSE((*head)["truncated"].get<bool>());
}

TEST_F(FlowHttpStepTest, FailedExchangesAreWordedForTheUser) {
  // The limit of 0 is raised to one second, which runs out before the route's 2.5 seconds do.
  auto late = run({"GET", server_.url("/slow"), std::nullopt, std::nullopt, 0});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "сервер не ответил вовремя");

  testing::ReservedPort vacant;
  int port = vacant.number();
  auto closed = run({"GET", fmt::format("http://127.0.0.1:{}/", port)});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with("не удалось подключиться: ")) << closed.error().message;

  // The product's own policy: this computer and the local network are out of reach.
  for (std::string target : {server_.url("/echo"), std::string("http://localhost:9/"), std::string("http://10.1.2.3/")}) {
    // No policy argument here, so the default applies. The targets cover loopback by number,
    // loopback by name and a private network address.
    auto refused = run_flow_http_step({"GET", target});
    ASSERT_FALSE(refused) << target;
    EXPECT_TRUE(refused.error().message.starts_with("не удалось подключиться: адреса этого компьютера")) << target;
  }
}

TEST(FlowHttpTimeLimit, IsClampedToOneToSixHundredSeconds) {
  using std::chrono::seconds;
  // No value means the default of 60 seconds, which is different from 0: that is a given value and
  // is raised to the lower bound.
  EXPECT_EQ(flow_http_time_limit(std::nullopt), seconds(60));
  EXPECT_EQ(flow_http_time_limit(0), seconds(1));
  EXPECT_EQ(flow_http_time_limit(1000), seconds(600));
  EXPECT_EQ(flow_http_time_limit(30), seconds(30));
}

TEST(FlowHttpCommand, ServesOnlyTheMainViewAndKeepsThePolicy) {
  velquin::testing::FakeShell shell;
  commands::CommandTable table;
  register_flow_http_commands(table);
  auto call = [&](Json args, platform::Caller caller) {
    auto pending = velquin::testing::make_call("flow_http_request", std::move(args), std::move(caller));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  // The address is one the default policy refuses. When the main caller's error speaks of the
  // address, the call has passed the caller check and reached the step with that policy in force.
  Json args = {{"methodName", "GET"}, {"url", "http://127.0.0.1:9/"}, {"headers", Json{{"X-N", 1}}}};
  // The two callers differ only in their label, so the label alone decides this refusal.
  auto other = call(args, platform::Caller{true, "design-editor", true});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, "Kernel is available only to the main local webview");

  auto main = call(args, platform::Caller{true, "main", true});
  EXPECT_FALSE(main.ok);
  EXPECT_TRUE(main.value.get<std::string>().starts_with("не удалось подключиться: адреса этого компьютера")) << main.value;
}

}  // namespace
}  // namespace velquin::flow_http
