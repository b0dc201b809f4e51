/*
 * Checks that the system secret store still sets, reads and removes a secret when the session bus
 * address leads nowhere, and that the home folder stays empty.
 */
#include <gtest/gtest.h>

#include "platform/secrets/secrets.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

// Without a Secret Service the secrets stay in memory; nothing is written under the home folder.
TEST(SecretStoreFallback, KeepsSecretsInMemoryWhenNoKeyringAnswers) {
  testing::TempDir home;
  // The home, data and configuration folders all lie in the temporary folder, so a secret written
  // to any of them would fail the last check.
  testing::ScopedEnv env({{"HOME", home.path().string()},
                          {"XDG_DATA_HOME", (home / "data").string()},
                          {"XDG_CONFIG_HOME", (home / "config").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}});
  auto store = make_system_secret_store();
  ASSERT_TRUE(store->set("Velquin Desktop", "t.Velquin Desktop", "t", "s3cret"));
  EXPECT_EQ(store->get("Velquin Desktop", "t.Velquin Desktop").value(), "s3cret");
  EXPECT_EQ(store->remove("Velquin Desktop", "t.Velquin Desktop").value(), true);
  // A missing secret is a successful answer holding nothing, not an error.
  EXPECT_EQ(store->get("Velquin Desktop", "t.Velquin Desktop").value(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace velquin::platform
