#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

// A signed-in server of the stand-in, and what its token endpoint was asked since.
class OAuthTokens : public OAuthFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    browse();
    auto signed_in = sign_in(url());
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    (void)last_visit();
    holder = mcp_oauth_load_token(oauth, url()).value();
    ASSERT_TRUE(holder);
  }

  std::string url() const { return server.base() + "/mcp"; }
  std::string key() const { return mcp_oauth_record_key(kTokenPrefix, url()); }
  // Copies the record while the lock is held, so the copy stays as it was when a later refresh
  // changes the holder. There must be a sign-in: value() fails on a holder that has been signed
  // out.
  StoredAuth held() { return holder->auth.lock()->value(); }
  // The code exchange goes to /token as well, so refreshes are told apart by their body. This
  // relies on grant_type being the first field of the form.
  std::vector<Json> refreshes() const {
    std::vector<Json> out;
    for (const auto& r : server.requests())
      if (r["path"] == "/token" && r["body"].get<std::string>().starts_with("grant_type=refresh_token")) out.push_back(r);
    return out;
  }

  velquin::testing::NodeStandIn server{"testing/fake-mcp-oauth/server.mjs"};
  std::shared_ptr<McpOAuthTokenHolder> holder;
};

TEST_F(OAuthTokens, ATokenIsRefreshedWhenItExpiresWithinAMinute) {
  const auto first = held();
  const std::uint64_t expires = first.expiresAt.value();
  // The edge of the refresh window: with 61 seconds left the held token is served without a
  // request, with 60 left it is refreshed first.
  clock = expires - 61;
  EXPECT_EQ(mcp_oauth_bearer_for_request(oauth, *holder).value(), first.accessToken);
  EXPECT_TRUE(refreshes().empty());

  clock = expires - 60;
  auto fresh = mcp_oauth_bearer_for_request(oauth, *holder);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(*fresh, first.accessToken);
  ASSERT_EQ(refreshes().size(), 1u);
  auto form = url::parse_form(refreshes()[0]["body"].get<std::string>());
  EXPECT_EQ(form, (url::Pairs{{"grant_type", "refresh_token"}, {"refresh_token", *first.refreshToken},
                              {"resource", url()}, {"client_id", first.client.clientId}}));
  auto stored = load_stored_auth(oauth, key()).value();
  EXPECT_EQ(stored.accessToken, *fresh);
  EXPECT_EQ(stored.expiresAt, clock + 3600);
  EXPECT_NE(stored.refreshToken, first.refreshToken);
  // A refresh has to reach both the holder and the store. The refresh token was replaced too, so a
  // store left behind would keep one the server may no longer accept.
  EXPECT_EQ(held(), stored);
}

TEST_F(OAuthTokens, WhatATimedRefreshMakesOfEachAnswer) {
  struct Case {
    std::string name;
    Json control;
    bool signed_out;       // the sign-in is given up
    bool token_changes;
  };
  const Case cases[] = {
      {"a server error is passed over", {{"refreshError", {{"status", 500}, {"body", "down"}}}}, false, false},
      {"an expired refresh token", {{"refreshError", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}}, true, false},
      {"an answer without refresh token or expiry", {{"refreshTokens", false}, {"expiresIn", nullptr}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.control({{"reset", true}});
    // The case with invalid_grant leaves the holder empty, so the next one signs in again. That
    // sign-in fills this same holder, which is why held() works below without loading a new one.
    if (!holder->auth.lock()->has_value()) {
      browse();
      ASSERT_TRUE(sign_in(url()));
      (void)last_visit();
    }
    // Applied after any new sign-in, not before: the last case turns off refresh tokens and
    // expiry, and the test needs a record that still has both to start from.
    server.control(c.control);
    const auto before = held();
    clock = before.expiresAt.value();
    // The clock stands exactly at the expiry, so a refresh is tried. When the server answers 500
    // the old token is still returned, since a timed refresh that fails this way is not an error
    // for the caller.
    auto got = mcp_oauth_bearer_for_request(oauth, *holder);
    if (c.signed_out) {
      EXPECT_EQ(got.error().message, "MCP OAuth: нужно войти в сервис");
      EXPECT_FALSE(holder->auth.lock()->has_value());
      EXPECT_FALSE(load_stored_auth(oauth, key()));
      EXPECT_EQ(mcp_oauth_status_for_url(oauth, url()).value(), (Json{{"signedIn", false}}));
      EXPECT_TRUE(mcp_oauth_store_read(oauth, mcp_oauth_client_key(before.issuer)).value()) << "the client stays";
      EXPECT_EQ(mcp_oauth_bearer_for_request(oauth, *holder).error().message, "MCP OAuth: нужно войти в сервис");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got != before.accessToken, c.token_changes);
    if (c.token_changes) {
      EXPECT_EQ(held().refreshToken, before.refreshToken);
      EXPECT_FALSE(held().expiresAt);
      // Without an expiry nothing is refreshed ahead of time again.
      std::size_t n = refreshes().size();
      clock = clock + 1'000'000;
      EXPECT_EQ(mcp_oauth_bearer_for_request(oauth, *holder).value(), *got);
      EXPECT_EQ(refreshes().size(), n);
    }
  }
}

TEST_F(OAuthTokens, AfterA401OneRefreshServesEveryWaitingRequest) {
  // All four calls name the same refused token. Once one of them has refreshed, the held token
  // differs from old and the others take it over, so the server sees a single refresh.
  const std::string old = held().accessToken;
  std::vector<std::future<Result<std::string>>> refused;
  for (int i = 0; i < 4; ++i)
    refused.push_back(std::async(std::launch::async, [&] { return mcp_oauth_refresh_after_401(oauth, *holder, old); }));
  std::set<std::string> tokens;
  for (auto& r : refused) {
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().message;
    tokens.insert(*got);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_NE(*tokens.begin(), old);
  EXPECT_EQ(refreshes().size(), 1u);

  // After a 401 the current token is known to be refused, so here a failed refresh is reported to
  // the caller, where a timed refresh would pass over the server error.
  server.control({{"refreshError", {{"status", 503}, {"body", R"({"error":"temporarily_unavailable"})"}}}});
  EXPECT_EQ(mcp_oauth_refresh_after_401(oauth, *holder, *tokens.begin()).error().message,
            "MCP OAuth: не удалось обновить токен — temporarily_unavailable: HTTP 503");
  EXPECT_EQ(held().accessToken, *tokens.begin()) << "a failed refresh keeps the sign-in";

  // Without a refresh token a 401 gives the sign-in up.
  auto bare = held();
  // Only the holder is changed by hand; the store still has the full record until the call below
  // gives the sign-in up and removes it.
  bare.refreshToken.reset();
  *holder->auth.lock() = bare;
  EXPECT_EQ(mcp_oauth_refresh_after_401(oauth, *holder, bare.accessToken).error().message,
            "MCP OAuth: нужно войти в сервис");
  EXPECT_FALSE(load_stored_auth(oauth, key()));
}

TEST_F(OAuthTokens, TheClientAuthenticatesAsItRegistered) {
  struct Case {
    std::string method;
    std::optional<std::string> secret;
    bool basic_header;
    bool secret_in_body;
  };
  // A secret goes into the header for client_secret_basic and into the body for
  // client_secret_post. An unknown method with a secret is treated like post, while none withholds
  // the secret even when there is one. Without a secret the client is named by client_id alone.
  const Case cases[] = {
      {"client_secret_basic", "s3cr:t", true, false},
      {"client_secret_basic", std::nullopt, false, false},
      {"client_secret_post", "s3cret", false, true},
      {"client_secret_post", std::nullopt, false, false},
      {"private_key_jwt", "s3cret", false, true},
      {"none", "s3cret", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.secret ? " with a secret" : ""));
    auto record = held();
    record.client.authMethod = c.method;
    record.client.clientSecret = c.secret;
    (void)mcp_oauth_refresh_token(oauth, record);
    // The result of the refresh is discarded because only the request matters. record is a copy,
    // so the holder keeps its own client and every case starts from the same sign-in.
    auto sent = refreshes().back();
    auto form = url::parse_form(sent["body"].get<std::string>());
    EXPECT_EQ(form.back().first, c.secret_in_body ? "client_secret" : "client_id");
    if (c.secret_in_body) {
      EXPECT_EQ(form.back().second, *c.secret);
    }
    EXPECT_EQ(sent["headers"].contains("authorization"), c.basic_header);
    if (c.basic_header) {
      // Client id and secret are joined as they are, so the colon inside s3cr:t is not escaped.
      EXPECT_EQ(sent["headers"]["authorization"], "Basic " + base64_encode(record.client.clientId + ":" + *c.secret));
    }
  }
  auto record = held();
  record.refreshToken.reset();
  EXPECT_EQ(mcp_oauth_refresh_token(oauth, record).error().message, "invalid_grant: нет refresh token");
}

TEST_F(OAuthTokens, HoldersBelongToTheAccountThatLoadedThem) {
  // Compares pointers: a trailing slash and a fragment lead to the very same holder, not to a
  // second one with an equal record.
  EXPECT_EQ(mcp_oauth_load_token(oauth, url() + "/#frag").value(), holder);
  account::set_current_secret_account(auth, std::string("acc-2"));
  EXPECT_FALSE(mcp_oauth_load_token(oauth, url()).value());
  EXPECT_EQ(mcp_oauth_status_for_url(oauth, url()).value(), (Json{{"signedIn", false}}));
  // The first account's holder still refreshes into its own account's record.
  clock = held().expiresAt.value();
  auto fresh = mcp_oauth_bearer_for_request(oauth, *holder).value();
  EXPECT_EQ(load_stored_auth(oauth, key(), std::string("acc-1"))->accessToken, fresh);
  EXPECT_FALSE(load_stored_auth(oauth, key()));
  account::set_current_secret_account(auth, std::nullopt);
  EXPECT_FALSE(mcp_oauth_load_token(oauth, url()).value());
  // The lookups for acc-2 and for no account came back empty and left no holder of their own
  // behind.
  EXPECT_EQ(oauth.holders.lock()->size(), 1u);
}

TEST_F(OAuthTokens, SignOutRevokesAndForgets) {
  // Copied before signing out, because the holder is emptied and the revoked tokens could not be
  // compared afterwards.
  const auto record = held();
  ASSERT_TRUE(mcp_oauth_sign_out_and_revoke(oauth, url() + "/"));
  std::vector<url::Pairs> revoked;
  for (const auto& r : server.requests())
    if (r["path"] == "/revoke") revoked.push_back(url::parse_form(r["body"].get<std::string>()));
  ASSERT_EQ(revoked.size(), 2u);
  // The refresh token is revoked before the access token.
  EXPECT_EQ(revoked[0], (url::Pairs{{"token", *record.refreshToken}, {"token_type_hint", "refresh_token"},
                                    {"client_id", record.client.clientId}}));
  EXPECT_EQ(revoked[1][0], (std::pair<std::string, std::string>{"token", record.accessToken}));
  EXPECT_FALSE(load_stored_auth(oauth, key()));
  EXPECT_TRUE(oauth.holders.lock()->empty());
  // A connection still holding the old holder now needs a sign-in.
  EXPECT_EQ(mcp_oauth_bearer_for_request(oauth, *holder).error().message, "MCP OAuth: нужно войти в сервис");
  EXPECT_EQ(mcp_oauth_status_for_url(oauth, url()).value(), (Json{{"signedIn", false}}));
  EXPECT_TRUE(mcp_oauth_store_read(oauth, mcp_oauth_client_key(record.issuer)).value()) << "the client stays";

  struct Case {
    std::string name;
    Json control;
    std::size_t revocations;
  };
  // The counts follow from what there is to revoke: two tokens normally, one without a refresh
  // token, none without an endpoint. A revocation answered with 500 doesn't stop the second one or
  // keep the local record.
  const Case cases[] = {
      {"a failing revocation endpoint", {{"revokeStatus", 500}}, 2},
      {"no refresh token", {{"refreshTokens", false}}, 1},
      {"no revocation endpoint", {{"asMeta", {{"revocation_endpoint", nullptr}}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.control({{"reset", true}});
    server.control(c.control);
    browse();
    ASSERT_TRUE(sign_in(url()));
    (void)last_visit();
    std::size_t before = server.requests().size();
    ASSERT_TRUE(mcp_oauth_sign_out_and_revoke(oauth, url()));
    std::size_t sent = 0;
    auto all = server.requests();
    // Starts at the log's length from just before signing out, so revocations of earlier cases are
    // not counted.
    for (std::size_t i = before; i < all.size(); ++i) sent += all[i]["path"] == "/revoke";
    EXPECT_EQ(sent, c.revocations);
    EXPECT_FALSE(load_stored_auth(oauth, key()));
  }
  std::size_t before = server.requests().size();
  EXPECT_TRUE(mcp_oauth_sign_out_and_revoke(oauth, url()));
  EXPECT_EQ(server.requests().size(), before) << "never signed in: nothing is sent";
  EXPECT_EQ(mcp_oauth_sign_out_and_revoke(oauth, " :bad").error().message, "MCP OAuth: неверный адрес  :bad");
}

}  // namespace
}  // namespace velquin::mcp_oauth
