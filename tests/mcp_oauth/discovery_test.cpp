/*
 * Runs mcp_oauth_discover against a scripted Node server and checks two things: what it returns,
 * and which requests it sent, in which order. A test first shapes the server's answers with
 * control(), then calls discovery, then reads the server's log through paths() or requests(). The
 * cases go from a full challenge, through fallbacks for lacking metadata, to documents that are
 * refused, passed over or served from another origin.
 */
#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

// GoogleTest builds the fixture anew for each test, so every test has its own server process and
// no control() setting carries over to the next.
class OAuthDiscovery : public OAuthFixture {
 protected:
  velquin::testing::NodeStandIn server{"testing/fake-mcp-oauth/server.mjs"};
  std::string base() const { return server.base(); }
  std::string other_origin() const { return "http://localhost:" + base().substr(base().rfind(':') + 1); }
  // Keeps the order of arrival, so comparing the whole list also proves that nothing else was
  // asked.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

TEST_F(OAuthDiscovery, FollowsTheChallengeToTheResourceAndItsAuthorizationServer) {
  ASSERT_TRUE(server.running());
  auto found = mcp_oauth_discover(oauth, base() + "/mcp");
  // The streamed message is evaluated only when the assertion fails, so error() is not read from a
  // successful result.
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->issuer, base());
  EXPECT_EQ(found->resource, base() + "/mcp");
  EXPECT_EQ(found->scope, "mcp:tools");
  EXPECT_EQ(found->metadata.token_endpoint, base() + "/token");
  EXPECT_EQ(found->metadata.revocation_endpoint, base() + "/revoke");
  // The unauthenticated POST comes first because its challenge names the resource document, which
  // in turn names the authorization server.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                                               "GET /.well-known/oauth-authorization-server"}));
  auto probe = server.requests()[0];
  EXPECT_FALSE(probe["headers"].contains("authorization"));
  EXPECT_FALSE(probe["headers"].contains("mcp-protocol-version"));
  EXPECT_EQ(probe["headers"]["user-agent"], "Velquin-Desktop/0.0.16");
  // Compared as text, so member order counts: the keys are in alphabetical order. The version
  // stands both here and in the user agent, and a version change has to touch both.
  EXPECT_EQ(probe["body"],
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"velquin-desktop","version":"0.0.16"},"protocolVersion":"2025-06-18"}})");
}

TEST_F(OAuthDiscovery, AServerWithoutMetadataGetsTheDefaultEndpoints) {
  ASSERT_TRUE(server.running());
  // With neither a challenge nor documents, discovery takes the server's origin as issuer, without
  // /mcp, and appends /authorize, /token and /register to it.
  server.control({{"challenge", false}, {"prm", nullptr}, {"asMeta", nullptr}});
  auto found = mcp_oauth_discover(oauth, base() + "/mcp");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->issuer, base());
  EXPECT_EQ(found->resource, base() + "/mcp");
  EXPECT_FALSE(found->scope);
  EXPECT_EQ(found->metadata.authorization_endpoint, base() + "/authorize");
  EXPECT_EQ(found->metadata.token_endpoint, base() + "/token");
  EXPECT_EQ(found->metadata.registration_endpoint, base() + "/register");
  // found->issuer is filled in from the origin, but the metadata's own issuer stays empty because
  // no document stated one.
  EXPECT_FALSE(found->metadata.issuer);
  // The resource document is tried under the path /mcp before the root, then the OAuth metadata
  // before the OpenID one. An issuer without a path has just these two metadata addresses.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                                               "GET /.well-known/oauth-protected-resource",
                                               "GET /.well-known/oauth-authorization-server",
                                               "GET /.well-known/openid-configuration"}));
}

TEST_F(OAuthDiscovery, AnAuthorizationServerWithAPathIsLookedUpUnderIt) {
  ASSERT_TRUE(server.running());
  // The trailing slash survives in found->issuer but is dropped when the lookup address is built:
  // /tenant/ is asked for as /.well-known/oauth-authorization-server/tenant.
  server.control({{"asPath", "/tenant"}, {"prm", {{"authorization_servers", {base() + "/tenant/"}}}}});
  auto found = mcp_oauth_discover(oauth, base() + "/mcp");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->issuer, base() + "/tenant/");
  EXPECT_EQ(found->metadata.token_endpoint, base() + "/tenant/token");
  EXPECT_EQ(paths().back(), "GET /.well-known/oauth-authorization-server/tenant");

  // Settings add up: asPath and prm from the call above still hold, as /tenant/ in the error
  // shows. Here a resource document names the authorization server, so missing metadata is an
  // error and no default endpoints are made up.
  server.control({{"asMeta", nullptr}});
  EXPECT_EQ(mcp_oauth_discover(oauth, base() + "/mcp").error().message,
            "MCP OAuth: не найдены метаданные сервера авторизации " + base() + "/tenant/");
  auto tried = paths();
  // The tail is enough, since the probe and the resource document come before these three. With a
  // path, OpenID metadata is tried both ways: path after the well-known part, then before it.
  EXPECT_EQ(std::vector<std::string>(tried.end() - 3, tried.end()),
            (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/tenant",
                                      "GET /.well-known/openid-configuration/tenant",
                                      "GET /tenant/.well-known/openid-configuration"}));
}

TEST_F(OAuthDiscovery, WhatItRefuses) {
  ASSERT_TRUE(server.running());
  struct Case {
    std::string name;
    Json control;
    std::string error;  // empty: discovery succeeds
  };
  const std::string b = base();
  const Case cases[] = {
      {"a server that asks no sign-in", {{"open", true}}, "MCP OAuth: этот сервер не просит входа"},
      {"resource metadata over plain http elsewhere",
       {{"challenge", "Bearer resource_metadata=\"http://example.com/x\""}},
       "MCP OAuth: адрес http://example.com/x не использует HTTPS"},
      {"metadata for another issuer",
       {{"asMeta", {{"issuer", b + "/other"}}}},
       "MCP OAuth: метаданные выданы для " + b + "/other, а не для " + b},
      {"an issuer in other letter case",
       {{"asMeta", {{"issuer", "HTTP://127.0.0.1" + b.substr(b.rfind(':'))}}}},
       "MCP OAuth: метаданные выданы для HTTP://127.0.0.1" + b.substr(b.rfind(':')) + ", а не для " + b},
      {"no S256", {{"asMeta", {{"code_challenge_methods_supported", {"plain"}}}}}, "MCP OAuth: сервер не поддерживает PKCE S256"},
      {"an empty method list", {{"asMeta", {{"code_challenge_methods_supported", Json::array()}}}},
       "MCP OAuth: сервер не поддерживает PKCE S256"},
      {"a lower-case method", {{"asMeta", {{"code_challenge_methods_supported", {"s256"}}}}},
       "MCP OAuth: сервер не поддерживает PKCE S256"},
      {"a plain http token endpoint", {{"asMeta", {{"token_endpoint", "http://auth.example.com/token"}}}},
       "MCP OAuth: адрес http://auth.example.com/token не использует HTTPS"},
      {"a plain http revocation endpoint", {{"asMeta", {{"revocation_endpoint", "http://auth.example.com/revoke"}}}},
       "MCP OAuth: адрес http://auth.example.com/revoke не использует HTTPS"},
      {"a document that does not read", {{"asMeta", {{"token_endpoint", 5}}}},
       "MCP OAuth: метаданные сервера авторизации не разобраны"},
      {"no method list at all", {{"asMeta", {{"code_challenge_methods_supported", nullptr}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, settings of earlier rows would pile up; after the first row the server
    // would go on asking for no sign-in.
    server.control({{"reset", true}});
    server.control(c.control);
    auto found = mcp_oauth_discover(oauth, b + "/mcp");
    if (c.error.empty()) {
      EXPECT_TRUE(found) << found.error().message;
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, c.error);
    }
  }
  // Plain http is accepted for the loopback address used above, but not for another host.
  EXPECT_EQ(mcp_oauth_discover(oauth, "http://example.com/mcp").error().message,
            "MCP OAuth: адрес http://example.com/mcp не использует HTTPS");
  velquin::testing::ReservedPort closed;
  auto silent = mcp_oauth_discover(oauth, fmt::format("http://127.0.0.1:{}/mcp", closed.number()));
  // Only the start is fixed; the text after the dash is left open.
  EXPECT_TRUE(silent.error().message.starts_with("MCP OAuth: сервер не отвечает — ")) << silent.error().message;
}

TEST_F(OAuthDiscovery, ResourceDocumentsThatNameAnotherServerAreSkipped) {
  ASSERT_TRUE(server.running());
  const std::string b = base();
  struct Case {
    std::string name;
    Json prm;
    std::string resource;
    std::optional<std::string> scope;
  };
  // Only the first row keeps the document's resource, slash included. In the others the resource
  // is the address asked for, and the scope is still found.
  const Case cases[] = {
      {"the server's own URL with a slash", {{"resource", b + "/mcp/"}}, b + "/mcp/", "mcp:tools"},
      {"no resource member", {{"resource", nullptr}}, b + "/mcp", "mcp:tools"},
      {"another path", {{"resource", b + "/other"}}, b + "/mcp", "mcp:tools"},
      {"no authorization server", {{"authorization_servers", Json::array()}}, b + "/mcp", "mcp:tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.control({{"reset", true}});
    server.control({{"prm", c.prm}});
    auto found = mcp_oauth_discover(oauth, b + "/mcp");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->resource, c.resource);
    EXPECT_EQ(found->scope, c.scope);
  }
  // A blank challenge scope gives way to the document's scopes, joined with spaces.
  server.control({{"reset", true}});
  server.control({{"challenge", "Bearer resource_metadata=\"" + b + "/.well-known/oauth-protected-resource/mcp\", scope=\"  \""},
                  {"prm", {{"scopes_supported", {"a", "b"}}}}});
  EXPECT_EQ(mcp_oauth_discover(oauth, b + "/mcp")->scope, "a b");
}

// The redirect targets differ from the server's address only in the host name, so a followed
// redirect would show up in the log by its host.
TEST_F(OAuthDiscovery, MetadataServedFromAnotherOriginIsNeverRead) {
  ASSERT_TRUE(server.running());
  const std::string elsewhere = other_origin();
  server.control({{"redirects",
                   {{"/.well-known/oauth-protected-resource/mcp", elsewhere + "/.well-known/oauth-protected-resource/mcp"},
                    {"/.well-known/oauth-protected-resource", elsewhere + "/.well-known/oauth-protected-resource"},
                    {"/.well-known/oauth-authorization-server", elsewhere + "/.well-known/oauth-authorization-server"},
                    {"/.well-known/openid-configuration", elsewhere + "/.well-known/openid-configuration"}}}});
  auto found = mcp_oauth_discover(oauth, base() + "/mcp");
  ASSERT_TRUE(found) << found.error().message;
  // Nothing came from the other origin: the server counts as one without metadata.
  EXPECT_EQ(found->metadata.authorization_endpoint, base() + "/authorize");
  // This tells defaults from a document that was read: the fake's metadata names /revoke, whereas
  // the defaults have no revocation endpoint. The authorization endpoint above could look the same
  // either way.
  EXPECT_FALSE(found->metadata.revocation_endpoint);
  for (const auto& r : server.requests()) EXPECT_NE(r["host"], elsewhere.substr(7)) << r.dump();
}

}  // namespace
}  // namespace velquin::mcp_oauth
