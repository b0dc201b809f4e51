/*
 * Checks the sign-in records as plain data, with no server involved. JSON text goes through the
 * visit_* readers into structs, and stored_auth_text and registration_text turn structs back into
 * text that must read back equal. Further tests cover what the status payload shows of a stored
 * sign-in, how a token reply is merged into one, and how record keys and random texts are formed.
 * Error messages and written texts are mostly compared whole, so a change of wording or member
 * order fails here.
 */
#include <gtest/gtest.h>

#include "mcp_oauth/mcp_oauth.h"

namespace velquin::mcp_oauth {
namespace {

// Used both as a record of its own and as the client member inside stored(). It enters fmt::format
// as an argument, so its braces need no doubling.
const std::string kClient = R"({"clientId":"c","clientSecret":null,"authMethod":"none","redirectUri":"http://127.0.0.1:5/callback"})";

// Builds a valid sign-in record with extra_members placed right before the closing brace. The
// extra text must therefore be empty or begin with a comma: stored(R"(,"expiresAt":null)") ends in
// "accessToken":"at","expiresAt":null}. Doubled braces in the format text come out as single ones.
std::string stored(std::string_view extra_members) {
  return fmt::format(R"({{"serverUrl":"https://s/mcp","issuer":"https://a/","resource":"https://s/mcp",)"
                     R"("tokenEndpoint":"https://a/token","client":{},"accessToken":"at"{}}})",
                     kClient, extra_members);
}

TEST(OAuthRecords, ReadersAcceptOnlyWellFormedRecords) {
  struct Case {
    const char* name;
    std::function<Status()> read;
    std::string error;  // empty: reads
  };
  // The readers return different record types, so this drops the value and keeps only success or
  // error, which lets one table hold them all. The text is captured by copy because the reader
  // runs later, in the loop, when the temporaries from stored() are gone.
  auto as = [](auto reader, std::string text) {
    return std::function<Status()>([reader, text]() -> Status {
      auto read = reader(text);
      if (!read) return std::unexpected(read.error());
      return {};
    });
  };
  // Unknown keys are passed over, even with a repeated key inside their value, but a known key
  // given twice is an error although both values agree. For optional members null reads like
  // absence. A registration may also be an array in field order, with exactly four elements. When
  // several fields are missing, the first one is named: without both endpoints the error is about
  // authorization_endpoint. expiresAt must be written as a whole number: 1e3 is refused as
  // floating point although it equals 1000.
  const Case cases[] = {
      {"empty resource document", as(visit_protected_resource_map, "{}"), ""},
      {"resource document with extension keys", as(visit_protected_resource_map, R"({"x":{"y":[1]},"resource":"r"})"), ""},
      {"resource document as an empty array", as(visit_protected_resource_map, "[]"), ""},
      {"auth server without issuer", as(visit_auth_server_map, R"({"authorization_endpoint":"a","token_endpoint":"t"})"), ""},
      {"auth server without token endpoint", as(visit_auth_server_map, R"({"authorization_endpoint":"a"})"),
       "missing field `token_endpoint`"},
      {"auth server without both endpoints", as(visit_auth_server_map, R"({"issuer":"i"})"),
       "missing field `authorization_endpoint`"},
      {"scopes as one string", as(visit_auth_server_map, R"({"authorization_endpoint":"a","token_endpoint":"t","scopes_supported":"x"})"),
       "invalid type: string \"x\", expected a sequence"},
      {"scopes null", as(visit_auth_server_map, R"({"authorization_endpoint":"a","token_endpoint":"t","scopes_supported":null})"), ""},
      {"list with a number", as(visit_auth_server_map, R"({"authorization_endpoint":"a","token_endpoint":"t","scopes_supported":["a",1]})"),
       "invalid type: integer `1`, expected a string"},
      {"snake case registration key", as(visit_registration_map, R"({"client_id":"c","authMethod":"none","redirectUri":"r"})"),
       "missing field `clientId`"},
      {"client id in other case", as(visit_registration_map, R"({"ClientId":"c","authMethod":"none","redirectUri":"r"})"),
       "missing field `clientId`"},
      {"registration in array form", as(visit_registration_map, R"(["c",null,"none","r"])"), ""},
      {"registration array too short", as(visit_registration_map, R"(["c"])"),
       "invalid length 1, expected struct Registration with 4 elements"},
      {"registration array too long", as(visit_registration_map, R"(["c",null,"none","r",1])"),
       "invalid length 5, expected struct Registration with 4 elements"},
      {"a record that is a string", as(visit_stored_auth_map, R"("x")"), "invalid type: string \"x\", expected struct StoredAuth"},
      {"stored sign-in", as(visit_stored_auth_map, stored("")), ""},
      {"unknown keys", as(visit_stored_auth_map, stored(R"(,"later":{"clientId":1,"clientId":2})")), ""},
      {"without access token",
       as(visit_stored_auth_map,
          fmt::format(R"({{"serverUrl":"s","issuer":"i","resource":"r","tokenEndpoint":"t","client":{}}})", kClient)),
       "missing field `accessToken`"},
      {"client without redirect",
       as(visit_stored_auth_map,
          R"({"serverUrl":"s","issuer":"i","resource":"r","tokenEndpoint":"t","client":{"clientId":"c","authMethod":"none"},"accessToken":"a"})"),
       "missing field `redirectUri`"},
      {"access token twice", as(visit_stored_auth_map, stored(R"(,"accessToken":"at")")), "duplicate field `accessToken`"},
      {"client id twice inside client",
       as(visit_stored_auth_map,
          R"({"serverUrl":"s","issuer":"i","resource":"r","tokenEndpoint":"t","client":{"clientId":"c","clientId":"c","authMethod":"none","redirectUri":"r"},"accessToken":"a"})"),
       "duplicate field `clientId`"},
      {"expiry null", as(visit_stored_auth_map, stored(R"(,"expiresAt":null)")), ""},
      {"expiry negative", as(visit_stored_auth_map, stored(R"(,"expiresAt":-1)")), "invalid value: integer `-1`, expected u64"},
      {"expiry fraction", as(visit_stored_auth_map, stored(R"(,"expiresAt":1.5)")),
       "invalid type: floating point `1.5`, expected u64"},
      {"expiry exponent", as(visit_stored_auth_map, stored(R"(,"expiresAt":1e3)")),
       "invalid type: floating point `1000.0`, expected u64"},
      {"second value after the record", as(visit_registration_map, kClient + " {}"), "trailing characters"},
      {"text after the record", as(visit_registration_map, kClient + " x"), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      // Stops the test here if the text was read after all, because error() may be called only on
      // a failed result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // A required member may not be null, unlike expiresAt or scopes_supported above. Only the
  // refusal is checked, not its wording.
  auto token_null = visit_stored_auth_map(
      R"({"serverUrl":"s","issuer":"i","resource":"r","tokenEndpoint":"t","client":{"clientId":"c","authMethod":"none","redirectUri":"r"},"accessToken":null})");
  EXPECT_FALSE(token_null);
}

// The difference matters to discovery, which refuses a server whose method list is empty but
// accepts one that gives no list. A reader that turned absence into an empty list would lock out
// such servers.
TEST(OAuthRecords, EmptyAndAbsentListsStayApart) {
  auto doc = visit_auth_server_map(
      R"({"authorization_endpoint":"a","token_endpoint":"t","code_challenge_methods_supported":[]})");
  ASSERT_TRUE(doc);
  // Checks that the list is present before the next line dereferences it.
  ASSERT_TRUE(doc->code_challenge_methods_supported);
  EXPECT_TRUE(doc->code_challenge_methods_supported->empty());
  EXPECT_FALSE(doc->token_endpoint_auth_methods_supported);
}

TEST(OAuthRecords, TheStoredFormReadsBackEqual) {
  // The values are positional. The four empty ones are scope, revocationEndpoint, refreshToken and
  // expiresAt, and several neighbours are plain strings, so reordering the struct's fields could
  // swap values here and still compile.
  StoredAuth bare{"https://s/mcp", "https://a/", "https://s/mcp", std::nullopt, "https://a/token", std::nullopt,
                  Registration{"c", std::nullopt, "none", "http://127.0.0.1:5/callback"}, "at", std::nullopt,
                  std::nullopt};
  std::string text = stored_auth_text(bare);
  // Empty optionals are written as null, not left out, and members keep the record's own order,
  // not the alphabetical one seen in the status payload.
  EXPECT_EQ(text,
            R"({"serverUrl":"https://s/mcp","issuer":"https://a/","resource":"https://s/mcp","scope":null,)"
            R"("tokenEndpoint":"https://a/token","revocationEndpoint":null,"client":{"clientId":"c","clientSecret":null,)"
            R"("authMethod":"none","redirectUri":"http://127.0.0.1:5/callback"},"accessToken":"at","refreshToken":null,)"
            R"("expiresAt":null})");
  EXPECT_EQ(visit_stored_auth_map(text).value(), bare);
  StoredAuth full = bare;
  full.scope = "a b";
  full.revocationEndpoint = "https://a/revoke";
  // Cyrillic letters and quotation marks show that escaping and UTF-8 survive writing and reading.
  full.client.clientSecret = "шифр \"s\"";
  full.refreshToken = "rt";
  // The largest 64-bit unsigned value, 2^64 - 1. It would not come back equal if it passed through
  // a double or a signed integer on the way.
  full.expiresAt = 18446744073709551615ull;
  EXPECT_EQ(visit_stored_auth_map(stored_auth_text(full)).value(), full);
  EXPECT_EQ(visit_registration_map(registration_text(full.client)).value(), full.client);
}

TEST(OAuthRecords, StatusPayloadNamesNoToken) {
  EXPECT_EQ(mcp_oauth_status_payload(std::nullopt).dump(), R"({"signedIn":false})");
  // The client secret and the access token have telling values, so a leak would be easy to see in
  // the exact texts compared below.
  StoredAuth a{"u", "https://a/", "u", std::nullopt, "t", std::nullopt, Registration{"c", "secret", "client_secret_post", "r"},
               "access-token", std::nullopt, std::nullopt};
  EXPECT_EQ(mcp_oauth_status_payload(a).dump(),
            R"({"expiresAt":null,"issuer":"https://a/","refreshable":false,"scope":null,"signedIn":true})");
  // A refresh token shows up only as refreshable turning true; its text stays out of the payload.
  a.refreshToken = "refresh-token";
  a.expiresAt = 42;
  a.scope = "mcp:tools";
  EXPECT_EQ(mcp_oauth_status_payload(a).dump(),
            R"({"expiresAt":42,"issuer":"https://a/","refreshable":true,"scope":"mcp:tools","signedIn":true})");
}

TEST(OAuthRecords, TokenRepliesUpdateOnlyWhatTheyCarry) {
  // Every optional that a reply can update starts with a value, so a row shows whether it was
  // kept, replaced or cleared.
  StoredAuth before{"u", "i", "u", "old-scope", "t", std::nullopt, Registration{"c", std::nullopt, "none", "r"}, "old",
                    "old-refresh", 5};
  struct Case {
    Json reply;
    std::optional<std::string> refresh, scope;
    std::optional<std::uint64_t> expires;
  };
  // A refresh token or scope missing from the reply keeps its old value, but the expiry does not:
  // the old 5 belonged to the old access token, so without a usable expires_in it becomes empty.
  // The string "60", -1 and 1.5 all count as unusable. In the last row 60 seconds from the time
  // 1000 give 1060.
  const Case cases[] = {
      {{{"access_token", "new"}}, "old-refresh", "old-scope", std::nullopt},
      {{{"access_token", "new"}, {"expires_in", "60"}}, "old-refresh", "old-scope", std::nullopt},
      {{{"access_token", "new"}, {"expires_in", -1}}, "old-refresh", "old-scope", std::nullopt},
      {{{"access_token", "new"}, {"expires_in", 1.5}}, "old-refresh", "old-scope", std::nullopt},
      {{{"access_token", "new"}, {"expires_in", 60}, {"refresh_token", "r2"}, {"scope", "s2"}}, "r2", "s2", 1060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // Each row starts again from the same record, so the result must come back as a new value and
    // leave before as it was.
    auto after = apply_token_response(before, c.reply, 1000);
    EXPECT_EQ(after.accessToken, "new");
    EXPECT_EQ(after.refreshToken, c.refresh);
    EXPECT_EQ(after.scope, c.scope);
    EXPECT_EQ(after.expiresAt, c.expires);
  }
}

TEST(OAuthRecords, KeysAndRandomTexts) {
  EXPECT_EQ(mcp_oauth_record_key(kTokenPrefix, "https://s/mcp"),
            "mcpOAuth.token." + sha256_hex("https://s/mcp").substr(0, 24));
  // The length does not depend on the address: 15 characters of prefix plus 24 hex digits make 39.
  EXPECT_EQ(mcp_oauth_record_key(kTokenPrefix, "x").size(), 39u);
  EXPECT_EQ(mcp_oauth_client_key("https://a").size(), 40u);
  // Trailing slashes are dropped before the key is made, so both spellings share one client
  // record, while letter case still tells issuers apart.
  EXPECT_EQ(mcp_oauth_client_key("https://a"), mcp_oauth_client_key("https://a///"));
  EXPECT_NE(mcp_oauth_client_key("https://a"), mcp_oauth_client_key("https://A"));
  // The text is base64url without padding, six bits to a character: 32 bytes are 256 bits, which
  // need 43 characters, and 24 bytes are 192 bits, exactly 32.
  for (auto [bytes, length] : {std::pair<std::size_t, std::size_t>{32, 43}, {24, 32}}) {
    auto text = mcp_oauth_random_text(bytes).value();
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Two draws of at least 24 random bytes practically never coincide, so an equal pair means the
    // source is not random.
    EXPECT_NE(text, mcp_oauth_random_text(bytes).value());
  }
}

}  // namespace
}  // namespace velquin::mcp_oauth
