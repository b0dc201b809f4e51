#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_tools/page_server.h"
#include "design_proxy/design_proxy.h"

namespace velquin::design_proxy {
namespace {

using agent_tools::testing::PageServer;

// The cloud and the account service, one stand-in: every request is echoed back.
class DesignProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      Json headers = Json::object();
      // Names are lowered so that tests find a header however it was spelled on the way. If a name
      // comes twice, the last value stays.
      for (const auto& [name, value] : req.headers) headers[to_lower_ascii(name)] = value;
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      // The two escaped bytes are an é in UTF-8, a value outside ASCII that the proxy must leave
      // out of its answer.
      res.set_header("X-Odd", "caf\xc3\xa9");
      res.set_content(Json{{"method", req.method}, {"path", req.path}, {"query", query}, {"body", req.body},
                           {"headers", headers}}.dump(),
                      "application/json");
    };
    // Registered before the catch-all, because httplib takes the first pattern that matches and
    // ".*" would swallow /moved.
    server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    });
    server_.server().Get(".*", echo);
    server_.server().Post(".*", echo);
    auto port = proxy_.start_design_proxy(server_.url(""), server_.url("/api/id/"));
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    target_ = *proxy_.design_proxy_api_target();
    secret_ = target_.substr(target_.rfind('/') + 1);
  }

  // Each call uses a new connection, and any method but GET goes out as POST. httplib does not
  // follow redirects unless told to, so a 302 reaches the test as it is.
  httplib::Result send(std::string method, std::string path, httplib::Headers headers = {}, std::string body = "") {
    httplib::Client c("127.0.0.1", port_);
    if (method == "GET") return c.Get(path, headers);
    return c.Post(path, headers, body, "application/json");
  }
  std::string with_secret(std::string_view path) const { return "/" + secret_ + std::string(path); }
  Json echoed(const httplib::Result& r) const { return Json::parse(r->body); }

  PageServer server_;
  DesignProxyCredentials creds_;
  // Declared after server_ and creds_, so it is destroyed before them and its callback cannot read
  // credentials that are gone.
  DesignProxy proxy_{[this] { return creds_; }};
  std::uint16_t port_ = 0;
  std::string target_;
  std::string secret_;
};

TEST_F(DesignProxyTest, RefusesCallersWithoutTheSecretOrFromAnotherSite) {
  EXPECT_EQ(target_, fmt::format("http://127.0.0.1:{}/{}", port_, secret_));
  EXPECT_EQ(secret_.size(), 64u);
  creds_.token = "tok";
  struct Case {
    std::string method, path;
    httplib::Headers headers;
  };
  // These fail in different ways: no secret, zeros of the same length, a secret one character
  // short, a foreign Host and a foreign Origin. "null" is what browsers send for a page with an
  // opaque origin, and it is refused too.
  std::vector<Case> refused = {
      {"GET", "/api/__velquin_desktop", {}},
      {"POST", "/api/id/auth/refresh", {}},
      {"GET", "/" + std::string(secret_.size(), '0') + "/api/x", {}},
      {"GET", "/" + secret_.substr(1) + "/api/x", {}},
      {"GET", with_secret("/api/x"), {{"Host", "attacker.example:80"}}},
      {"POST", with_secret("/api/x"), {{"Origin", "https://attacker.example"}}},
      {"POST", with_secret("/api/x"), {{"Origin", "null"}}},
  };
  for (const auto& c : refused) {
    auto r = send(c.method, c.path, c.headers);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 403) << c.path;
    // A token is set at this point, so a refusal that gave it away would show here.
    EXPECT_EQ(r->body.find("tok"), std::string::npos);
  }
  EXPECT_EQ(server_.hits(), 0);

  // Port 5173 is not the proxy's, yet the request passes: a local name in Origin and Host is
  // enough.
  auto local = send("POST", with_secret("/api/x"), {{"Origin", "http://localhost:5173"}, {"Host", "localhost:5173"}}, "{}");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

TEST_F(DesignProxyTest, AnswersIdentityAndRefreshItself) {
  // The proxy runs inside the test process, so the test's own pid is the one to expect.
  std::string identity = fmt::format("velquin-desktop {} {}", ::getpid(), port_);
  EXPECT_EQ(proxy_.design_proxy_identity(), identity);
  for (std::string method : {"GET", "POST"}) {
    auto r = send(method, with_secret("/api/__velquin_desktop?probe=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, identity);
  }
  auto signed_out = send("POST", with_secret("/api/id/auth/refresh"));
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 401);
  EXPECT_EQ(signed_out->body, R"({"error":"Войдите в Velquin ID в приложении"})");
  // The token is handed back untouched, with the spaces around it.
  creds_.token = " tok ";
  auto signed_in = send("POST", with_secret("/api/id/auth/refresh"));
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200);
  EXPECT_EQ(signed_in->body, R"({"access_token":" tok "})");
  EXPECT_EQ(server_.hits(), 0);

  // A second start with other addresses gives the port of the running proxy.
  auto again = proxy_.start_design_proxy("http://other.example", "http://other.example/id");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, port_);
}

TEST_F(DesignProxyTest, RoutesToTheCloudOrTheAccountService) {
  DesignRoutes routes{"https://cloud.example//", "https://id.example/api/id/", "", ""};
  struct Case {
    std::string path, query, target;
  };
  std::vector<Case> cases = {
      {"/api/id/auth/refresh", "", "https://id.example/api/id/auth/refresh"},
      {"/api/id", "", "https://id.example/api/id"},
      {"/api/id/me", "x=1", "https://id.example/api/id/me?x=1"},
      {"/", "", "https://cloud.example/"},
      {"/api/projects", "", "https://cloud.example/api/projects"},
  };
  for (const auto& c : cases) EXPECT_EQ(design_proxy_target(routes, c.path, c.query), c.target) << c.path;

  // The proxy answers this path itself for POST; a GET is passed on like any other request.
  auto refresh_get = send("GET", with_secret("/api/id/auth/refresh"));
  ASSERT_TRUE(refresh_get);
  EXPECT_EQ(echoed(refresh_get)["path"], "/api/id/auth/refresh");
  auto other = send("GET", with_secret("/anything/else?"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(echoed(other)["path"], "/anything/else");
}

TEST_F(DesignProxyTest, LendsTheTokenAndTenantAndKeepsHopHeadersOut) {
  // Nobody is signed in yet, so the caller's own Authorization goes through. Once there is a
  // token, it replaces the caller's.
  auto anonymous = send("POST", with_secret("/api/x"), {{"Authorization", "Bearer own"}}, "{}");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(echoed(anonymous)["headers"]["authorization"], "Bearer own");

  creds_ = {"tok", "acme"};
  auto lent = send("POST", with_secret("/api/x?a=1"), {{"Authorization", "Bearer own"}, {"Connection", "keep-alive, x-secret"}},
                   R"({"k":1})");
  ASSERT_TRUE(lent);
  Json seen = echoed(lent);
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(seen["headers"]["x-velquin-tenant"], "acme");
  EXPECT_EQ(seen["body"], R"({"k":1})");
  EXPECT_EQ(seen["query"], "a=1");
  // Host must not be carried over, or the upstream would see the proxy's address in place of its
  // own.
  EXPECT_NE(seen["headers"]["host"], fmt::format("127.0.0.1:{}", port_));
  EXPECT_EQ(lent->get_header_value("Connection"), "close");
  EXPECT_FALSE(lent->has_header("X-Odd"));

  // Header names are compared without regard to case, so this counts as the tenant header. Here
  // the caller's value wins over "acme", the opposite of what happens to Authorization.
  auto own_tenant = send("GET", with_secret("/api/x"), {{"x-VELQUIN-tenant", "mine"}});
  ASSERT_TRUE(own_tenant);
  EXPECT_EQ(echoed(own_tenant)["headers"]["x-velquin-tenant"], "mine");

  // The redirect goes back to the caller. Had the proxy followed it, the echo would have answered
  // for /elsewhere with 200.
  auto moved = send("GET", with_secret("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("location"), "/elsewhere");
}

TEST(DesignProxyUpstream, AnUnreachableCloudGivesBadGateway) {
  DesignProxy proxy([] { return DesignProxyCredentials{}; });
  // Normally nothing listens on port 1, so connecting fails at once. The start still succeeds,
  // because the upstream is contacted only when a request comes in.
  auto port = proxy.start_design_proxy("http://127.0.0.1:1", "http://127.0.0.1:1");
  ASSERT_TRUE(port);
  std::string target = *proxy.design_proxy_api_target();
  httplib::Client c("127.0.0.1", *port);
  // Without + 1 the slash stays in front of the secret, which gives the path its leading slash.
  auto r = c.Get(target.substr(target.rfind('/')) + "/api/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(r->body.starts_with(R"({"error":"Нет связи с Velquin: )")) << r->body;
}

}  // namespace
}  // namespace velquin::design_proxy
