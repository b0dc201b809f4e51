// Whether a status-icon host runs, against a real private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/tray_host.h"
#include "platform/process/process.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

using testing::PrivateBus;

// Runs the default main context until the watch has an answer or a generous bound passes.
std::optional<bool> settle(const TrayHostWatch& watch, std::optional<bool> until) {
  for (int i = 0; i < 5000 && watch.present() != until; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  return watch.present();
}

TEST(TrayHostWatch, FollowsTheWatchersNameOnTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  testing::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  TrayHostWatch watch;
  EXPECT_EQ(settle(watch, false), false);

  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(bus.address().c_str(), flags, nullptr, nullptr, &err);
  ASSERT_TRUE(host) << (err ? err->message : "");
  guint owned = g_bus_own_name_on_connection(host, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                             nullptr);
  EXPECT_EQ(settle(watch, true), true);

  g_bus_unown_name(owned);
  EXPECT_EQ(settle(watch, false), false);
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
}

TEST(TrayHostWatch, NoSessionBusMeansNoHost) {
  testing::TempDir dir;
  testing::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  TrayHostWatch watch;
  EXPECT_EQ(settle(watch, false), false);
}

// Not a test of its own: desktop scripts run it to stand in for a desktop's tray host. It owns
// the watcher's name on the session bus until its standard input closes.
TEST(TrayHostStandIn, OwnsTheWatcherNameUntilInputCloses) {
  if (!std::getenv("VELQUIN_TRAY_HOST_STANDIN")) GTEST_SKIP() << "run by the desktop scripts";
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(bus) << (err ? err->message : "");
  bool acquired = false;
  guint owned = g_bus_own_name_on_connection(
      bus, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer done) { *static_cast<bool*>(done) = true; }, nullptr, &acquired,
      nullptr);
  while (!acquired) g_main_context_iteration(nullptr, TRUE);
  std::puts("tray host ready");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  g_bus_unown_name(owned);
  g_object_unref(bus);
}

}  // namespace
}  // namespace velquin::platform
