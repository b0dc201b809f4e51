/*
 * Checks how sign-in records are kept in the secret store: separately for each account, in several
 * entries when they are large, and as absent when they can't be read. The tests go through
 * write_stored_auth and load_stored_auth, then look at the raw entries in store, whose names are
 * built from the account, the record key and the application name.
 */
#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

class OAuthStore : public OAuthFixture {
 protected:
  // Only the access token varies. The digits of the expiry are searched for in the JSON text by
  // the test of unreadable entries, so the two must change together.
  StoredAuth sign_in_record(std::string token) {
    return StoredAuth{"https://s/mcp", "https://a/", "https://s/mcp", "mcp:tools", "https://a/token",
                      "https://a/revoke", Registration{"c", "sec", "client_secret_post", "http://127.0.0.1:5/callback"},
                      std::move(token), "rt", 1'800'000'100};
  }
};

TEST_F(OAuthStore, RecordsBelongToTheAccountThatWroteThem) {
  const std::string key = mcp_oauth_record_key(kTokenPrefix, "https://s/mcp");
  ASSERT_TRUE(write_stored_auth(oauth, key, sign_in_record("at")));
  EXPECT_EQ(load_stored_auth(oauth, key)->accessToken, "at");
  // The entry is named for the account in the store, so no other account finds it.
  EXPECT_TRUE(store->get(account::kSecretService, "account:acc-1:" + key + ".Velquin Desktop").value());
  account::set_current_secret_account(auth, std::string("acc-2"));
  EXPECT_FALSE(load_stored_auth(oauth, key));
  EXPECT_EQ(load_stored_auth(oauth, key, std::string("acc-1"))->accessToken, "at");
  account::set_current_secret_account(auth, std::nullopt);
  EXPECT_FALSE(load_stored_auth(oauth, key));
  EXPECT_EQ(write_stored_auth(oauth, key, sign_in_record("x")).error().message,
            "Войдите в аккаунт Velquin — ключи хранятся у аккаунта");
  mcp_oauth_store_delete(oauth, key);  // nothing to delete without an account, and no failure
  account::set_current_secret_account(auth, std::string("acc-1"));
  // The record is still there, which shows that the delete made without an account did not reach
  // another account's entry.
  EXPECT_TRUE(load_stored_auth(oauth, key));
}

TEST_F(OAuthStore, EmptyOrUnreadableEntriesCountAsAbsentAndStay) {
  const std::string key = mcp_oauth_record_key(kTokenPrefix, "https://s/mcp");
  // Opened directly so that the cases can store text that write_stored_auth would not produce.
  auto entry = account::open_secret_entry(auth, key).value();
  struct Case {
    std::string text;
    bool loads;
  };
  std::string good = stored_auth_text(sign_in_record("at"));
  std::string fraction = good;
  // Replaces the ten digits of the expiry with 1.5. The text is still valid JSON, but a fractional
  // expiry makes the whole record count as absent.
  fraction.replace(fraction.find("1800000100"), 10, "1.5");
  const Case cases[] = {{"", false}, {"{", false}, {fraction, false}, {good, true},
                        {good.substr(0, good.size() - 1) + R"(,"extra":[1,{"a":2}]})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(entry.write(c.text));
    EXPECT_EQ(load_stored_auth(oauth, key).has_value(), c.loads);
    // Loading must not delete or rewrite what it couldn't read. value_or lets an empty entry be
    // reported as either absent or empty text.
    EXPECT_EQ(entry.read().value().value_or(""), c.text);
  }
  EXPECT_EQ(mcp_oauth_store_read(oauth, "mcpOAuth.token.absent").value(), std::nullopt);
}

TEST_F(OAuthStore, ALargeRecordIsSplitAndEveryPartGoesWithIt) {
  const std::string key = mcp_oauth_record_key(kTokenPrefix, "https://s/mcp");
  // A token far past what one entry of the keyring holds.
  std::string big(9000, 'x');
  // Varies every seventh character (a at 0, h at 7, o at 14), so parts joined in the wrong order
  // would not give the same token.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_stored_auth(oauth, key, sign_in_record(big)));
  EXPECT_EQ(load_stored_auth(oauth, key)->accessToken, big);
  auto marker = store->get(account::kSecretService, "account:acc-1:" + key + ".Velquin Desktop").value().value();
  ASSERT_TRUE(marker.starts_with("velquin-split:")) << marker;
  // The marker reads velquin-split:GENERATION:REST and its prefix is 14 characters long. For
  // velquin-split:ab12:5 the last colon is at 18, so four characters are taken: ab12.
  std::string generation = marker.substr(14, marker.rfind(':') - 14);
  auto part = [&](const std::string& gen, int i) {
    return store->get(account::kSecretService, fmt::format("account:acc-1:{}.part.{}.{}.Velquin Desktop", key, gen, i))
        .value();
  };
  EXPECT_TRUE(part(generation, 0));

  // A rewrite replaces the parts, and a short record afterwards leaves none behind.
  std::string bigger = big;
  // Each of these letters takes two bytes in UTF-8, so the token grows by 6000 bytes and a cut
  // between parts may fall inside a letter.
  for (int i = 0; i < 3000; ++i) bigger += "ж";
  ASSERT_TRUE(write_stored_auth(oauth, key, sign_in_record(bigger)));
  EXPECT_EQ(load_stored_auth(oauth, key)->accessToken, bigger);
  // The rewrite works under a new generation; were the old one reused, its part 0 would still be
  // found here.
  EXPECT_FALSE(part(generation, 0));
  auto second = store->get(account::kSecretService, "account:acc-1:" + key + ".Velquin Desktop").value().value();
  std::string second_generation = second.substr(14, second.rfind(':') - 14);
  ASSERT_TRUE(write_stored_auth(oauth, key, sign_in_record("short")));
  EXPECT_FALSE(part(second_generation, 0));
  EXPECT_EQ(load_stored_auth(oauth, key)->accessToken, "short");

  ASSERT_TRUE(write_stored_auth(oauth, key, sign_in_record(big)));
  auto third = store->get(account::kSecretService, "account:acc-1:" + key + ".Velquin Desktop").value().value();
  mcp_oauth_store_delete(oauth, key);
  EXPECT_FALSE(load_stored_auth(oauth, key));
  EXPECT_FALSE(part(third.substr(14, third.rfind(':') - 14), 0));

  // A part that went missing makes the record absent, not a cut token.
  ASSERT_TRUE(write_stored_auth(oauth, key, sign_in_record(big)));
  // Only part 1 is removed below, so the marker and part 0 are still in place when the load has to
  // fail.
  auto fourth = store->get(account::kSecretService, "account:acc-1:" + key + ".Velquin Desktop").value().value();
  (void)store->remove(account::kSecretService,
                      fmt::format("account:acc-1:{}.part.{}.1.Velquin Desktop", key, fourth.substr(14, fourth.rfind(':') - 14)));
  EXPECT_FALSE(load_stored_auth(oauth, key));
}

}  // namespace
}  // namespace velquin::mcp_oauth
