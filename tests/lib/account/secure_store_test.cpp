/*
 * Exercises the secret store from both sides: tests write and read through the secure_store_*
 * commands, then look at the raw keyring targets or open the same entry with open_secret_entry, as
 * native code does. An account named in a call, or else the remembered current one, becomes part
 * of the stored name, so many expectations depend on which earlier call last changed the current
 * account. The last two tests use the system store and skip unless VELQUIN_TEST_KEYRING asks for
 * them.
 */
#include <cstdlib>

#include "lib/account/account_fixture.h"

namespace velquin::account {
namespace {

class SecureStore : public AccountFixture {
 protected:
  SecureStore() : AccountFixture(false) {}
  // Sends the account only when one is given, so leaving it out tests the fallback to the current
  // account.
  Json get(const std::string& key, std::optional<std::string> account = std::nullopt) {
    Json args = {{"key", key}};
    if (account) args["account"] = *account;
    return call("secure_store_get", args).value;
  }
  // Wraps its arguments in "payload", unlike get, and returns the whole answer so that a test can
  // check either the ok flag or the error text.
  testing::Answer set(const std::string& key, Json value, std::optional<std::string> account = std::nullopt) {
    Json p = {{"key", key}, {"value", value}};
    if (account) p["account"] = *account;
    return call("secure_store_set", Json{{"payload", p}});
  }
  bool has_target(const std::string& target) { return store_->get(kSecretService, target).value().has_value(); }
};

TEST_F(SecureStore, SecretsAreScopedToTheAccount) {
  EXPECT_EQ(get("modelProviders.x.apiKey"), "");  // no account known yet
  EXPECT_EQ(set("k", "v").value, "Войдите в аккаунт Velquin — ключи хранятся у аккаунта");
  // The account is trimmed before use: " u42 " ends up as u42 both in the target name and as the
  // remembered account.
  EXPECT_TRUE(set("k", "one", " u42 ").ok);
  EXPECT_TRUE(has_target("account:u42:k.Velquin Desktop"));
  EXPECT_EQ(state().current_secret_account.get(), "u42");
  EXPECT_EQ(get("k"), "one");  // the remembered account
  EXPECT_TRUE(set("k", "two", "u43").ok);
  // Both values survive under the same key because the account is part of the stored name.
  EXPECT_EQ(get("k", "u42"), "one");
  EXPECT_EQ(get("k", "u43"), "two");

  // Native callers follow the current account.
  call("secure_store_account", Json{{"account", "u42"}});
  auto entry = open_secret_entry(state(), "k");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->read().value(), "one");

  // A name of 257 characters, one holding the colon that separates account from key in the target,
  // and one that is blank after trimming.
  for (const std::string& bad : {std::string(257, 'a'), std::string("a:b"), std::string(" \t ")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get("k", bad), "one");  // falls back to the current account
    EXPECT_EQ(call("secure_store_account", Json{{"account", bad}}).value, nullptr);
    EXPECT_EQ(state().current_secret_account.get(), std::nullopt);
    // The refused name has just cleared the current account; without setting u42 again, the next
    // round would have nothing to fall back to.
    call("secure_store_account", Json{{"account", "u42"}});
  }
  call("secure_store_account", Json{{"account", nullptr}});
  EXPECT_EQ(open_secret_entry(state(), "k").error().message, "Войдите в аккаунт Velquin — ключи хранятся у аккаунта");
  // No account is set here, yet the blank key is what gets reported, so the key is checked before
  // the account.
  EXPECT_EQ(open_secret_entry(state(), "  ").error().message, "Secret key is required");
}

TEST_F(SecureStore, UnscopedKeysIgnoreTheAccount) {
  EXPECT_TRUE(set("velquin-id.refresh-token", "r", "u1").ok);
  EXPECT_TRUE(has_target("velquin-id.refresh-token.Velquin Desktop"));
  EXPECT_EQ(get("velquin-id.refresh-token", "u2"), "r");
  // Shares the letters of the unscoped name but not the dot after "velquin-id", so it is scoped
  // like an ordinary key.
  EXPECT_TRUE(set("velquin-idx", "scoped", "u1").ok);
  EXPECT_TRUE(has_target("account:u1:velquin-idx.Velquin Desktop"));
}

TEST_F(SecureStore, EmptyValuesDeleteAndDeletesAlwaysSucceed) {
  ASSERT_TRUE(set("k", "v", "u1").ok);
  EXPECT_EQ(set("k", "", "u1").value, true);
  EXPECT_EQ(get("k", "u1"), "");
  EXPECT_EQ(set("k", nullptr, "u1").value, true);
  EXPECT_EQ(call("secure_store_delete", Json{{"key", "missing"}, {"account", "u1"}}).value, true);
  EXPECT_EQ(call("secure_store_delete", Json{{"key", " "}}).value, true);
  // With no current account the key cannot be scoped, and the delete still answers true; a set
  // without a key, below, is refused.
  call("secure_store_account", Json{{"account", nullptr}});
  EXPECT_EQ(call("secure_store_delete", Json{{"key", "k"}}).value, true);
  EXPECT_EQ(call("secure_store_set", Json{{"payload", {{"value", "v"}}}}).value, "Secret key is required");
}

TEST_F(SecureStore, LimitsAreCheckedBeforeTheKeyring) {
  // Comes to 1280 UTF-16 units, or 2560 bytes, which is exactly the limit; in UTF-8 it is only
  // 1920 bytes.
  std::string units_1280;
  for (int i = 0; i < 640; ++i) units_1280 += "я";  // one UTF-16 unit each
  units_1280 += std::string(640, 'a');
  EXPECT_TRUE(set("k", units_1280, "u1").ok);
  EXPECT_EQ(set("k", units_1280 + "b", "u1").value,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The emoji takes two UTF-16 units, so this is 639 + 2 + 640 = 1281 units; counting code points
  // would give 1280 and let it pass.
  EXPECT_EQ(set("k", std::string(639, 'a') + "\xF0\x9F\x98\x80" + std::string(640, 'a'), "u1").value,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The prefix "account:u1:" has 11 characters, so a key of 503 makes a name of 514, one over the
  // limit: the prefix counts too.
  std::string key(514 - std::string("account:u1:").size(), 'k');
  EXPECT_EQ(set(key, "v", "u1").value, "Attribute 'user' is longer than platform limit of 513 chars");
}

TEST_F(SecureStore, LegacyEntriesAreListedAndDeletedByTheirBareKey) {
  // Written straight to the store, since a set through the command would scope these names to an
  // account.
  ASSERT_TRUE(store_->set(kSecretService, "a.Velquin Desktop", "a", "old"));
  ASSERT_TRUE(store_->set(kSecretService, "empty.Velquin Desktop", "empty", ""));
  ASSERT_TRUE(set("velquin-id.refresh-token", "r").ok);
  ASSERT_TRUE(set("k", "mine", "victim").ok);
  Json keys = {"velquin-id.refresh-token", "a", " ", "empty", "a", "account:victim:k"};
  // "a" is listed once for each time it was asked for; the entry with an empty value is left out,
  // though the delete below still counts it.
  EXPECT_EQ(call("secure_store_legacy_list", Json{{"keys", keys}}).value, (Json{"a", "a"}));
  EXPECT_EQ(call("secure_store_legacy_delete", Json{{"keys", keys}}).value, 2);  // "a", then "empty"
  EXPECT_EQ(call("secure_store_legacy_delete", Json{{"keys", keys}}).value, 0);
  EXPECT_EQ(get("k", "victim"), "mine");  // a scoped name is never a legacy key
  EXPECT_EQ(get("velquin-id.refresh-token"), "r");
}

// The libsecret store against a real keyring daemon; tests/scripts/secret_keyring.sh runs this
// inside a private D-Bus session with an unlocked gnome-keyring-daemon.
TEST(SecretKeyring, StoresReadsAndDeletesInTheRealKeyring) {
  // Any value lets this test run, while the no-default test further down wants that exact word.
  if (!std::getenv("VELQUIN_TEST_KEYRING")) GTEST_SKIP() << "run by tests/scripts/secret_keyring.sh";
  auto store = platform::make_system_secret_store();
  AuthState state(store);
  set_current_secret_account(state, "u42");
  auto entry = open_secret_entry(state, "k");
  ASSERT_TRUE(entry);
  auto written = entry->write("секрет один");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(entry->read().value(), "секрет один");
  ASSERT_TRUE(entry->write("two"));
  EXPECT_EQ(entry->read().value(), "two");
  EXPECT_EQ(store->exists(kSecretService, "account:u42:k.Velquin Desktop").value(), true);
  set_current_secret_account(state, "u43");
  EXPECT_EQ(open_secret_entry(state, "k")->read().value(), std::nullopt);
  // The entry stays bound to the account it was opened under: it still removes u42's secret
  // although u43 is now current.
  EXPECT_EQ(entry->remove().value(), true);
  EXPECT_EQ(entry->remove().value(), false);
  EXPECT_EQ(entry->read().value(), std::nullopt);
}

}  // namespace
}  // namespace velquin::account

namespace velquin::account {
namespace {

// A keyring without a default collection refuses stores into it; the entry must land in the
// session collection (or memory) and stay readable, never fail the sign-in.
TEST(SecretKeyringNoDefault, KeepsSecretsWithoutADefaultCollection) {
  const char* mode = std::getenv("VELQUIN_TEST_KEYRING");
  if (!mode || std::string_view(mode) != "no-default") GTEST_SKIP() << "run by tests/scripts/secret_keyring_no_default.sh";
  auto store = platform::make_system_secret_store();
  AuthState state(store);
  // This key is not scoped, so the entry opens without a current account having been set.
  auto entry = open_secret_entry(state, "velquin-id.refresh-token");
  ASSERT_TRUE(entry);
  for (const char* value : {"первый", "second"}) {
    auto written = entry->write(value);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(entry->read().value(), value);
  }
  EXPECT_EQ(entry->remove().value(), true);
  EXPECT_EQ(entry->read().value(), std::nullopt);
}

}  // namespace
}  // namespace velquin::account
