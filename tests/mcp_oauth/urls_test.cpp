/*
 * Runs tables of inputs through the string helpers of the OAuth sign-in: address normalising, the
 * HTTPS-or-loopback check, the reading of a WWW-Authenticate header and the text made from an
 * error response. The cases share no state, and SCOPED_TRACE names the input of a failing row.
 * Error texts are compared whole, so a change of wording in the helpers has to be made here too.
 */
#include <gtest/gtest.h>

#include "mcp_oauth/mcp_oauth.h"

namespace velquin::mcp_oauth {
namespace {

TEST(OAuthUrls, ServerUrlsNormaliseToOneIdentity) {
  struct Case {
    std::string in, out;
  };
  // A trailing slash is cut from the end of the whole address, not of the path: "/mcp/?next=/"
  // keeps the slash before the query and loses the one after "next=".
  const Case cases[] = {
      {"  HTTPS://LOCALHOST:443/mcp/#part ", "https://localhost/mcp"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com/mcp///", "https://example.com/mcp"},
      {"https://example.com/mcp/?next=/", "https://example.com/mcp/?next="},
      {"https://example.com/a/../mcp", "https://example.com/mcp"},
      {"http://[0:0:0:0:0:0:0:1]:8080/mcp", "http://[::1]:8080/mcp"},
      {"https://пример.рф/mcp", "https://xn--e1afmkfd.xn--p1ai/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = mcp_oauth_normalize_server_url(c.in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.out);
    // Normalising a normalised address must change nothing, or one server could get two identities
    // depending on how often its address passed through.
    EXPECT_EQ(mcp_oauth_normalize_server_url(*got).value(), *got);
  }
  // The message quotes the input untrimmed, hence the double space and the space at the end.
  EXPECT_EQ(mcp_oauth_normalize_server_url(" not a url ").error().message, "MCP OAuth: неверный адрес  not a url ");
}

TEST(OAuthUrls, OnlyHttpsOrLoopbackHttpIsAccepted) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://auth.example.com/token", true},   {"http://localhost:9/x", true},
      {"http://LOCALHOST/x", true},               {"http://127.0.0.1:1/x", true},
      {"http://[0:0::1]:5/x", true},              {"http://127.0.0.2/x", false},
      {"http://example.com/x", false},            {"http://localhost.example.com/x", false},
      {"ftp://localhost/x", false},               {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},              {"ws://localhost/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = mcp_oauth_check_url(c.url);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(got.error().message, "MCP OAuth: адрес " + c.url + " не использует HTTPS");
    }
  }
  EXPECT_EQ(mcp_oauth_check_url("https://").error().message, "MCP OAuth: неверный адрес https://");
}

TEST(OAuthUrls, BearerChallengesAreRead) {
  struct Case {
    std::string header;
    std::optional<ChallengeParams> params;
  };
  // No value means that no Bearer challenge was found; an empty map means one without readable
  // parameters. Names are lowercased, values keep their case, and the last of two equal names
  // wins. Reading stops at the first piece without "=", so "a=1, b, c=2" yields a alone.
  const Case cases[] = {
      {R"(Bearer resource_metadata="https://s/.well-known/x", scope="a b")",
       ChallengeParams{{"resource_metadata", "https://s/.well-known/x"}, {"scope", "a b"}}},
      {R"(bEaReR Realm="R", ERROR=invalid_token)", ChallengeParams{{"realm", "R"}, {"error", "invalid_token"}}},
      {R"(Basic realm="x", Bearer scope="s")", ChallengeParams{{"scope", "s"}}},
      {"Bearer", ChallengeParams{}},
      {"Bearers realm=x", std::nullopt},
      {"Basic realm=x, Digest nonce=1", std::nullopt},
      {R"(Bearer realm="a\"b\\c")", ChallengeParams{{"realm", "a\"b\\c"}}},
      {"Bearer a=1, b, c=2", ChallengeParams{{"a", "1"}}},
      {"Bearer a=1, a=2", ChallengeParams{{"a", "2"}}},
      {R"(Bearer realm="unclosed, x=1)", ChallengeParams{{"realm", "unclosed, x=1"}}},
      {R"(Bearer realm="x\)", ChallengeParams{{"realm", "x\\"}}},
      {R"(Basic realm="my bearer token")", ChallengeParams{}},
      {"Bearer a = 1", ChallengeParams{{"a", "1"}}},
      {"Bearer tok=a=b\"c", ChallengeParams{{"tok", "a=b\"c"}}},
      {"Bearer\u00a0scope=x", ChallengeParams{{"scope", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_www_authenticate_bearer(c.header), c.params);
  }
}

TEST(OAuthUrls, RefusalTexts) {
  struct Case {
    int status;
    std::string body, text;
  };
  // A body that is no JSON object, or whose "error" is not a string, falls back to http_error; a
  // missing description is replaced by the HTTP status.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"expired"})", "invalid_grant: expired"},
      {500, "<html>", "http_error: HTTP 500"},
      {400, R"({"error":7})", "http_error: HTTP 400"},
      {400, R"({"error":"invalid_client"})", "invalid_client: HTTP 400"},
      {401, R"(["error"])", "http_error: HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(mcp_oauth_error_text(c.status, c.body), c.text);
  }
}

}  // namespace
}  // namespace velquin::mcp_oauth
