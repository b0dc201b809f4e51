/*
 * Checks the account helpers by calling them directly, without a service or a network. Tables of
 * small JSON values and texts cover reading tokens, shaping profiles, storing the refresh
 * credential and choosing allowed routes, with the odd forms of input beside the usual ones. Many
 * rows settle one question: whether a present but unusable field ends the search or lets the next
 * candidate be tried. Where a helper writes to a store or to AuthState, successive calls in the
 * test build on what the earlier ones left.
 */
#include <gtest/gtest.h>

#include "lib/account/account_internal.h"

namespace velquin::account {
namespace {

// Wraps claims as the middle part of a token. The signature is a dummy, which is enough because
// these helpers decode the claims without verifying it. Both dump() temporaries live until the end
// of the full expression, so the pointer stays valid while it is encoded.
std::string jwt(const Json& claims) {
  return "eyJhbGciOiJub25lIn0." + base64url_encode(std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(claims.dump().data()), claims.dump().size())) +
         ".sig";
}

TEST(TokenHelpers, AccessTokenClaimsTenantAndHeader) {
  // A bare string is the token itself. In an object, access_token comes before accessToken, and a
  // value that is not a string is skipped: 5 gives way to "t". The result is an empty string when
  // nothing fits.
  EXPECT_EQ(access_token_from_json("plain"), "plain");
  EXPECT_EQ(access_token_from_json({{"access_token", 5}, {"token", "t"}}), "t");
  EXPECT_EQ(access_token_from_json({{"accessToken", "b"}, {"access_token", "a"}}), "a");
  EXPECT_EQ(access_token_from_json(42), "");

  // Decoding needs a dot, a non-empty claims part and base64url without padding.
  EXPECT_FALSE(decode_jwt_claims("nodots"));
  EXPECT_FALSE(decode_jwt_claims("a..b"));
  EXPECT_FALSE(decode_jwt_claims("a.eyJhIjoxfQ==.b"));  // padding
  EXPECT_EQ(decode_jwt_claims("a.eyJhIjoxfQ"), (Json{{"a", 1}}));  // one dot: the rest

  // The first key that is present decides, so an empty tenant_key does not fall through to
  // tenant_slug. Integers become decimal text over the full unsigned 64-bit range, 1.5 is refused,
  // and blanks around a name are kept.
  struct Case {
    Json claims;
    std::optional<std::string> tenant;
  } cases[] = {
      {{{"tenant_key", ""}, {"tenant_slug", "acme"}}, std::nullopt},
      {{{"tenant_slug", "acme"}}, "acme"},
      {{{"tenant_key", 42}}, "42"},
      {{{"tenant_key", -7}}, "-7"},
      {{{"tenant_key", 1.5}}, std::nullopt},
      {{{"tenant_key", " acme "}}, " acme "},
      {{{"tenant_key", std::uint64_t(18446744073709551615ull)}}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims.dump());
    EXPECT_EQ(token_tenant(jwt(c.claims), {"tenant_key", "tenant_slug"}), c.tenant);
  }
  EXPECT_EQ(token_tenant("plain", {"tenant_key"}), std::nullopt);

  // Any casing of bearer is written as "Bearer", while another type such as MAC is kept. Yandex
  // uses "OAuth" whatever the token type says. A missing token leaves the scheme with its trailing
  // blank.
  EXPECT_EQ(authorization_header_value("velquin", "abc"), "Bearer abc");
  EXPECT_EQ(authorization_header_value("velquin", {{"access_token", "a"}, {"token_type", "bEaReR"}}), "Bearer a");
  EXPECT_EQ(authorization_header_value("velquin", {{"access_token", "a"}, {"token_type", "MAC"}}), "MAC a");
  EXPECT_EQ(authorization_header_value("yandex", {{"access_token", "a"}, {"token_type", "MAC"}}), "OAuth a");
  EXPECT_EQ(authorization_header_value("velquin", Json::object()), "Bearer ");
  auto headers = account_api_headers(jwt({{"tenant_slug", "acme"}}));
  // Element 1 is read below, so a missing tenant header has to stop the test here.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].name, "X-Velquin-Tenant");
  EXPECT_EQ(headers[1].value, "acme");
}

TEST(TokenHelpers, ApiErrorMessage) {
  // A message that is present but not text leads to the fallback "F" and does not pass the choice
  // on to error. In the next row msg is preferred to error.
  EXPECT_EQ(api_error_message("F", 400, {{"message", {{"x", 1}}}, {"error", "e"}}), "F (HTTP 400)");
  EXPECT_EQ(api_error_message("F", 401, {{"msg", "m"}, {"error", "e"}}), "m (HTTP 401)");
  EXPECT_EQ(api_error_message("F", 500, nullptr), "F (HTTP 500)");
}

TEST(TokenHelpers, RandomBytesAndDigest) {
  // The length is that of unpadded base64: 32 bytes are 256 bits, which at 6 bits a character need
  // 43 characters, and 24 bytes are 192 bits, exactly 32.
  EXPECT_EQ(random_bytes(32).size(), 43u);
  EXPECT_EQ(random_bytes(24).size(), 32u);
  EXPECT_EQ(random_bytes(32).find_first_of("+/="), std::string::npos);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_EQ(hex_encode(sha256_digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The Unicode line separator counts as blank, not just ASCII white space.
  EXPECT_TRUE(is_blank("\u2028 "));
}

TEST(ProfileNormalisation, YandexAndGeneralProviders) {
  AccountSettings s;
  s.site_origin = "https://site.example";
  s.yandex_avatar_host = "avatars.example";
  // With no id in the reply the login stands in for it. The nested user object is ignored for
  // Yandex, so "nested@x" must not appear.
  Json y = normalize_profile(s, "yandex",
                             {{"default_email", "a@y.ru"}, {"login", "al"}, {"real_name", "Al"}, {"default_avatar_id", "42/x"},
                              {"user", {{"email", "nested@x"}}}});
  EXPECT_EQ(y, (Json{{"id", "al"}, {"email", "a@y.ru"}, {"login", "al"}, {"name", "Al"},
                     {"avatarUrl", "https://avatars.example/get-yapic/42/x/islands-200"}}));
  // A default_email that is present but null still wins over email and gives an empty string. A
  // numeric avatar id gives a null address.
  Json y2 = normalize_profile(s, "yandex", {{"default_email", nullptr}, {"email", "e@x"}, {"default_avatar_id", 5}});
  EXPECT_EQ(y2["email"], "");
  EXPECT_EQ(y2["login"], "");
  EXPECT_EQ(y2["name"], "");
  EXPECT_EQ(y2["avatarUrl"], nullptr);
  EXPECT_EQ(normalize_profile(s, "yandex", nullptr).size(), 5u);

  Json g = normalize_profile(s, "velquin", {{"user", {{"mail", "bob@x.org"}}}});
  EXPECT_EQ(g["email"], "bob@x.org");
  EXPECT_EQ(g["login"], "bob");
  EXPECT_EQ(g["name"], "bob");
  // An empty name stays empty although a login exists, and a null sub likewise blocks the nested
  // id.
  EXPECT_EQ(normalize_profile(s, "velquin", {{"name", ""}, {"login", "l"}})["name"], "");
  EXPECT_EQ(normalize_profile(s, "velquin", {{"sub", nullptr}, {"user", {{"id", "u"}}}})["id"], nullptr);
  struct Case {
    std::string provider;
    Json reply;
    Json avatar;
  } cases[] = {
      {"velquin", {{"picture", "  //cdn.x/a.png "}}, "https://cdn.x/a.png"},
      {"velquin", {{"picture", "/a.png"}}, "https://site.example/a.png"},
      {"email", {{"avatar", "/a.png"}}, "https://site.example/a.png"},
      {"github", {{"picture", "/a.png"}}, "/a.png"},
      {"velquin", {{"picture", "  "}, {"profile", {{"avatarUrl", "https://p/x"}}}}, "https://p/x"},
      {"velquin", {{"avatar", {{"url", "data:image/png;base64,AA"}}}}, "data:image/png;base64,AA"},
      {"velquin", Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    Json p = normalize_profile(s, c.provider, c.reply);
    EXPECT_EQ(p["avatarUrl"], c.avatar);
    // The same eight members are present even when the reply is an array, so readers need not test
    // for missing keys.
    EXPECT_EQ(p.size(), 8u);
  }
}

TEST(ProfileNormalisation, RawProfileAssembly) {
  // Without account data the profile is returned as it is, with no account member added.
  EXPECT_EQ(combine_profile_sources({{"a", 1}}, std::nullopt), (Json{{"a", 1}}));
  // The list goes into the account object if there is one and otherwise onto the top level, as
  // when the account is the text "s". The spaces member is preferred to data, and a bare array is
  // taken as the list. A profile that is not an object is returned unchanged.
  Json both = attach_account_spaces(combine_profile_sources({{"a", 1}}, Json{{"id", 1}}),
                                    Json{{"spaces", {1}}, {"data", {2}}});
  EXPECT_EQ(both["account"]["spaces"], (Json{1}));
  Json text_account = attach_account_spaces(combine_profile_sources({{"a", 1}}, Json("s")), Json{{"data", {2}}});
  EXPECT_EQ(text_account["spaces"], (Json{2}));
  EXPECT_EQ(attach_account_spaces(Json{{"a", 1}}, Json::array({3}))["spaces"], (Json{3}));
  EXPECT_EQ(attach_account_spaces(Json::array(), Json{{"spaces", 1}}), Json::array());
}

TEST(RefreshCredential, StoredFormsAndCookies) {
  struct Case {
    std::string stored;
    std::optional<std::string> token;
    AuthMethod method = AuthMethod::OAuth;
  } cases[] = {
      {"abc.DEF-_~+/=", "abc.DEF-_~+/="},
      {"has blank", std::nullopt},
      {"quo\"te", std::nullopt},
      {R"({"token":"t1","protocol":"email"})", "t1", AuthMethod::Email},
      {R"({"protocol":"o_auth","token":"t2","x":1})", "t2"},
      {R"(["t3","email"])", "t3", AuthMethod::Email},
      {R"({"token":"","protocol":"email"})", std::nullopt},
      {R"({"token":"a b","protocol":"email"})", std::nullopt},
      {R"({"token":"t","token":"u","protocol":"email"})", std::nullopt},
      {R"({"token":"t","protocol":"sms"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto got = read_refresh_credential(c.stored);
    ASSERT_EQ(got.has_value(), c.token.has_value());
    if (!got) continue;
    EXPECT_EQ(got->token, *c.token);
    EXPECT_EQ(got->protocol, c.method);
  }
  EXPECT_EQ(refresh_credential_serialize({"t", AuthMethod::Email}), R"({"token":"t","protocol":"email"})");

  // Builds one Set-Cookie header per value, so rows can test repeated cookies as well as the reply
  // body.
  auto cookie = [](std::vector<std::string> values, Json body = Json::object()) {
    std::vector<HttpHeader> h;
    for (auto& v : values) h.push_back({"Set-Cookie", v});
    return refresh_token_field(h, body);
  };
  // The value ends at the semicolon. The cookie's name must match exactly, including case and with
  // no blank before "=", and the last of several wins. The body's refresh_token is used when there
  // is no cookie, but not if it contains a blank.
  EXPECT_EQ(cookie({"velquin_refresh=abc; Path=/; HttpOnly"}), "abc");
  EXPECT_EQ(cookie({"VELQUIN_REFRESH=abc"}), std::nullopt);
  EXPECT_EQ(cookie({"velquin_refresh =abc"}), std::nullopt);
  EXPECT_EQ(cookie({"velquin_refresh=one", "velquin_refresh=two"}), "two");
  EXPECT_EQ(cookie({}, {{"refresh_token", "body"}}), "body");
  EXPECT_EQ(cookie({}, {{"refresh_token", "a b"}}), std::nullopt);
}

TEST(RefreshCredential, ExpiryAndRefusals) {
  // The expiry is now plus the lifetime: 1000000 + 3600 = 1003600. A fractional lifetime is not
  // used, and the token's own exp claim, 77, is taken instead. With a text lifetime and no token,
  // the existing value 5 stays.
  Json r = {{"expires_in", 3600}};
  token_expiry(r, 1000000);
  EXPECT_EQ(r["expires_at"], 1003600);
  Json f = {{"expires_in", 3600.5}, {"access_token", jwt({{"exp", 77}})}};
  token_expiry(f, 1000000);
  EXPECT_EQ(f["expires_at"], 77);
  Json kept = {{"expires_in", "3600"}, {"expires_at", 5}};
  token_expiry(kept, 1000000);
  EXPECT_EQ(kept["expires_at"], 5);
  // The sum would pass the largest 64-bit number; it stops at that maximum instead of wrapping
  // round to a time in the past.
  Json huge = {{"expires_in", std::uint64_t(-1)}};
  token_expiry(huge, 10);
  EXPECT_EQ(huge["expires_at"], std::uint64_t(-1));

  // The error is judged by sign-in method: invalid_grant ends an OAuth session but not an email
  // one. Email errors are matched by their text, with case, and may carry extra detail after a
  // colon.
  EXPECT_TRUE(refresh_error_needs_sign_in(AuthMethod::OAuth, {{"error", "invalid_grant"}}));
  EXPECT_FALSE(refresh_error_needs_sign_in(AuthMethod::Email, {{"error", "invalid_grant"}}));
  EXPECT_TRUE(refresh_error_needs_sign_in(AuthMethod::Email, {{"error", "refresh token not found or expired: x"}}));
  EXPECT_FALSE(refresh_error_needs_sign_in(AuthMethod::Email, {{"error", "User inactive"}}));
  EXPECT_TRUE(refresh_error_needs_sign_in(AuthMethod::Email, {{"error", "user inactive"}}));

  // Only known fields are passed on: the refresh token and the unknown x are left out, while a
  // false mfa_verified is kept.
  Json fields = token_reply_fields({{"access_token", "a"}, {"refresh_token", "r"}, {"mfa_verified", false}, {"x", 1}});
  EXPECT_EQ(fields, (Json{{"access_token", "a"}, {"mfa_verified", false}}));
}

TEST(RefreshCredential, StoringDeletesWhenTheReplyHasNoToken) {
  auto store = platform::make_memory_secret_store();
  AuthState state(store);
  Json with = {{"access_token", "a"}, {"refresh_token", " r1 "}};
  // The reply is changed in place: the refresh token moves to the store, blanks around it
  // included, and refreshable tells the caller whether one was kept.
  ASSERT_TRUE(store_refresh_credential(state, with, AuthMethod::OAuth, std::nullopt));
  EXPECT_EQ(with["refreshable"], true);
  EXPECT_FALSE(with.contains("refresh_token"));
  EXPECT_EQ(store->get(kSecretService, "velquin-id.refresh-token.Velquin Desktop").value(),
            R"({"token":" r1 ","protocol":"o_auth"})");
  Json blank = {{"access_token", "a"}, {"refresh_token", "  "}};
  // A blank token counts as none and deletes the stored one, so a credential from an earlier
  // sign-in cannot outlive this reply. The read then succeeds with an empty value.
  ASSERT_TRUE(store_refresh_credential(state, blank, AuthMethod::OAuth, std::nullopt));
  EXPECT_EQ(blank["refreshable"], false);
  EXPECT_EQ(store->get(kSecretService, "velquin-id.refresh-token.Velquin Desktop").value(), std::nullopt);
}

// Routes are matched by method and exact path, so GET profile is refused though PUT is allowed,
// and a query string is enough to refuse a path. A session id may have 1 to 128 characters: 128
// pass, 129 do not, and a dot or slash is refused. For DELETE, "revoke-others" passes as an
// ordinary id.
TEST(AccountApiRoutes, AllowList) {
  struct Case {
    const char* method;
    std::string path;
    bool allowed;
  } cases[] = {
      {"GET", "oauth/providers", true},  {"GET", "security/activity", true}, {"PUT", "profile", true},
      {"PUT", "password", true},         {"POST", "me/delete", true},        {"POST", "me/delete/code", true},
      {"POST", "sessions/revoke-others", true}, {"POST", "password/reset/request", true},
      {"DELETE", "sessions/abc_12-3", true},    {"DELETE", "sessions/revoke-others", true},
      {"DELETE", "sessions/" + std::string(128, 'a'), true}, {"DELETE", "sessions/" + std::string(129, 'a'), false},
      {"DELETE", "sessions/", false},    {"DELETE", "sessions/a.b", false},  {"DELETE", "sessions/a/b", false},
      {"GET", "profile", false},         {"PATCH", "profile", false},        {"GET", "oauth/providers?x=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(account_api_route_allowed(c.method, c.path), c.allowed);
  }
}

TEST(DesignEditorSession, HandsTheTokenAndTenantToTheProxyHolder) {
  AuthState state(platform::make_memory_secret_store());
  // Each call replaces what the previous one set. A token without readable claims must clear
  // tenant t1, or it would be sent along with another account's token. A missing or blank token
  // clears the credential.
  design_editor_session(state, Json(jwt({{"tenant_key", "t1"}})));
  EXPECT_EQ(design_proxy_credentials(state).tenant, "t1");
  design_editor_session(state, Json("not-a-jwt"));
  EXPECT_EQ(design_proxy_credentials(state).access_token, "not-a-jwt");
  EXPECT_EQ(design_proxy_credentials(state).tenant, std::nullopt);
  design_editor_session(state, std::nullopt);
  EXPECT_EQ(design_proxy_credentials(state).access_token, std::nullopt);
  design_editor_session(state, Json{{"access_token", "  "}});
  EXPECT_EQ(design_proxy_credentials(state).access_token, std::nullopt);
}

TEST(ResultPage, EscapesTheMessageOnce) {
  // The input already contains "&lt;", whose ampersand must become "&amp;" once, giving
  // "&amp;lt;". This shows the text literally on the page and keeps markup in a message from
  // taking effect.
  std::string page = oauth_result_page_html(false, "\"&<>&lt;");
  EXPECT_NE(page.find("<p>&quot;&amp;&lt;&gt;&amp;lt;</p>"), std::string::npos);
  EXPECT_NE(page.find("#EB5757"), std::string::npos);
  EXPECT_NE(oauth_result_page_html(true, "ok").find("M15 24l6 6 12-14"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"ru\">"));
}

TEST(Yandex, AuthorizeUrlGoesThroughTheAccountService) {
  // The original path and query are percent-encoded into next, and the callback is built on the
  // same origin, so port 8443 has to appear in both places.
  auto u = url::parse("https://id.example:8443/oauth/authorize?prompt=1&response_type=code");
  auto out = id_oauth_authorize_url(*u);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "https://id.example:8443/api/id/auth/oauth/yandex/redirect?redirect_uri=https%3A%2F%2Fid.example%3A8443%2Fapi%2Fid%"
            "2Fauth%2Foauth%2Fyandex%2Fcallback&next=%2Foauth%2Fauthorize%3Fprompt%3D1%26response_type%3Dcode");
  // Plain http, a path with something in front of /oauth/authorize and an address with a user name
  // are each refused.
  for (const char* bad : {"http://id.example/oauth/authorize", "https://id.example/api/id/oauth/authorize",
                          "https://u:p@id.example/oauth/authorize"})
    EXPECT_FALSE(id_oauth_authorize_url(*url::parse(bad))) << bad;
}

}  // namespace
}  // namespace velquin::account
