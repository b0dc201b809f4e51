/*
 * Runs fetch_page_bytes against a local HTTP server to check redirects, address rules, headers,
 * time budget and body limit. SetUp registers the routes: some send the client on, and /echo
 * reports the request it received as JSON, so a test can see what arrived after a redirect. A
 * policy passed with each request decides which addresses may be contacted; the tests use
 * loopback_policy to reach the server, except the one that checks the default policy. The answer
 * carries status, final address and headers, and its body is read separately with a limit.
 */
#include <gtest/gtest.h>

#include "agent_tools/page_server.h"

namespace velquin::agent_tools {
namespace {

using testing::PageServer;
using testing::loopback_policy;

class PageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Each hop redirects to the next lower number until 0 answers, so /hop/8 takes exactly eight
    // redirects and nine requests.
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      server_.count();
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", fmt::format("/hop/{}#frag", n - 1));
    });
    s.Get("/to", [this](const httplib::Request& req, httplib::Response& res) {
      server_.count();
      res.status = 302;
      // The target is sent exactly as the test gave it, malformed or not, so the client has to
      // judge it.
      res.set_header("Location", req.get_param_value("where"));
    });
    s.Get("/bare-302", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      Json seen = {{"method", req.method},
                   {"body", req.body},
                   {"auth", req.get_header_value("Authorization")},
                   {"cookie", req.get_header_value("Cookie")},
                   {"contentType", req.get_header_value("Content-Type")},
                   {"agent", req.get_header_value("User-Agent")},
                   {"host", req.get_header_value("Host")}};
      res.set_content(seen.dump(), "application/json");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    for (int code : {301, 302, 303, 307, 308}) {
      // The code is captured by value because the handler runs after the loop variable is gone.
      auto redirect = [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_header("Location", "/echo");
      };
      s.Post(fmt::format("/status/{}", code), redirect);
      s.Get(fmt::format("/status/{}", code), redirect);
    }
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
  }

  // Expects a valid address, since the parse result is dereferenced unchecked. Twenty seconds is
  // ample for a local server, so a timeout here points to a real fault.
  Result<PageResponse> get(std::string url, AddressPolicy policy = loopback_policy()) {
    FetchRequest req{*url::parse(url)};
    req.budget = std::chrono::seconds(20);
    return fetch_page_bytes(std::move(req), policy);
  }

  static Json body_json(PageResponse& r) { return Json::parse(r.read_body(1 << 20)->bytes); }

  PageServer server_;
};

TEST_F(PageFetch, FollowsEightRedirectsAndRefusesTheNinth) {
  auto eight = get(server_.url("/hop/8"));
  ASSERT_TRUE(eight) << eight.error().message;
  EXPECT_EQ(eight->status(), 200);
  // The redirects carry #frag, yet the final address is compared without it.
  EXPECT_EQ(eight->url().href(), server_.url("/hop/0"));
  EXPECT_EQ(eight->read_body(100)->bytes, "arrived");

  auto nine = get(server_.url("/hop/9"));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().message, "слишком много перенаправлений");
}

TEST_F(PageFetch, RedirectTargetsAreChecked) {
  struct Case {
    std::string where;
    std::string error;
  };
  const Case cases[] = {
      {"http://10.0.0.1/admin", std::string(kRefusedAddress)},
      {"http://127.0.0.2:1/", std::string(kRefusedAddress)},
      {"http://localhost/", std::string(kRefusedAddress)},
      {"ftp://8.8.8.8/", "открываются только адреса http и https"},
      {"http://user:pw@8.8.8.8/", "адрес с логином или паролем не открывается"},
      {"http://[::1/", "неверный адрес перенаправления"},
      {"/caf\xC3\xA9", "неверный адрес перенаправления"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Encoding keeps the characters of the target from being read as part of the outer query.
    auto r = get(server_.url("/to?where=" + url::form_encode(c.where)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(PageFetch, ThePolicyOfTheProductRefusesTheLoopbackServer) {
  auto r = get(server_.url("/echo"), AddressPolicy{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kRefusedAddress);
  EXPECT_EQ(server_.hits(), 0);
}

TEST_F(PageFetch, NamesAreBoundToTheApprovedAddresses) {
  // Neither name exists in any resolver but the test's; reaching the server proves the binding.
  auto names = testing::test_names({{"pages.test", "127.0.0.1"}, {"other.test", "127.0.0.1"}, {"evil.test", "127.0.0.3"}});
  FetchRequest req{*url::parse(server_.url("/to?where=") +
                               url::form_encode(fmt::format("http://pages.test:{}/echo", server_.port())))};
  // Makes the first request use the same name as its redirect target. Without this the redirect
  // would lead from the server's own address to another host, and the credentials would not be
  // expected to survive.
  req.url.host = "pages.test";
  req.headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}};
  auto same = fetch_page_bytes(req, loopback_policy(names));
  ASSERT_TRUE(same) << same.error().message;
  Json seen = body_json(*same);
  EXPECT_EQ(seen["auth"], "Bearer t");
  EXPECT_EQ(seen["cookie"], "c=1");
  // The Host header carries the name and port, although the connection goes to 127.0.0.1.
  EXPECT_EQ(seen["host"], fmt::format("pages.test:{}", server_.port()));
  EXPECT_TRUE(seen["agent"].get<std::string>().starts_with("Mozilla/5.0 (Macintosh"));

  // Only the address changes; the request keeps its Authorization and Cookie headers from above.
  req.url = *url::parse(fmt::format("http://pages.test:{}/to?where=", server_.port()) +
                        url::form_encode(fmt::format("http://other.test:{}/echo", server_.port())));
  auto other = fetch_page_bytes(req, loopback_policy(names));
  ASSERT_TRUE(other) << other.error().message;
  seen = body_json(*other);
  EXPECT_EQ(seen["auth"], "");
  EXPECT_EQ(seen["cookie"], "");

  int before = server_.hits();
  req.url = *url::parse(fmt::format("http://evil.test:{}/echo", server_.port()));
  auto evil = fetch_page_bytes(req, loopback_policy(names));
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().message, kRefusedAddress);
  EXPECT_EQ(server_.hits(), before);
}

TEST_F(PageFetch, MethodAndBodyAcrossRedirects) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool keeps_body;
  };
  // 307 and 308 repeat the POST with its body, while 301, 302 and 303 turn it into a GET. HEAD
  // stays HEAD even after a 303.
  const Case cases[] = {
      {307, "POST", "POST", true}, {308, "POST", "POST", true}, {302, "POST", "GET", false},
      {301, "POST", "GET", false}, {303, "POST", "GET", false}, {303, "HEAD", "HEAD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
    FetchRequest req{*url::parse(server_.url(fmt::format("/status/{}", c.status)))};
    req.method = c.method;
    if (c.method == "POST") {
      req.body = "payload";
      req.headers = {{"Content-Type", "text/plain"}};
    }
    auto r = fetch_page_bytes(req, loopback_policy());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status(), 200);
    if (c.method == "HEAD") continue;  // a HEAD answer has no body to show what arrived
    Json seen = body_json(*r);
    EXPECT_EQ(seen["method"], c.want_method);
    EXPECT_EQ(seen["body"], c.keeps_body ? "payload" : "");
    // Content-Type describes the body, so it has to disappear together with it.
    EXPECT_EQ(seen["contentType"], c.keeps_body ? "text/plain" : "");
  }
}

// With nowhere to go, the 302 itself is returned as a successful fetch and not as an error.
TEST_F(PageFetch, RedirectWithoutLocationIsTheAnswer) {
  auto r = get(server_.url("/bare-302"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
}

TEST_F(PageFetch, SpentBudgetFailsBeforeSending) {
  FetchRequest req{*url::parse(server_.url("/echo"))};
  req.budget = std::chrono::milliseconds(0);
  auto r = fetch_page_bytes(req, loopback_policy());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "истекло время ожидания страницы");
  EXPECT_EQ(server_.hits(), 0);
}

TEST_F(PageFetch, BodyIsReadOnlyUpToTheLimit) {
  auto r = get(server_.url("/big"));
  ASSERT_TRUE(r);
  // The header still announces the full 1048576 bytes; the limit applies to what is read. Stopping
  // at 1000 bytes is a success with a short body, not a failure.
  EXPECT_EQ(r->header("content-length"), std::to_string(1 << 20));
  auto body = r->read_body(1000);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->bytes.size(), 1000u);
}

}  // namespace
}  // namespace velquin::agent_tools
