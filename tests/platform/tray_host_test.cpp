// Whether a status-icon host runs, against a real private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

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
  // Up to 5000 rounds with a 1 ms sleep give the watch at least five seconds. An empty answer
  // differs from false too, so waiting for false also waits for the first answer.
  for (int i = 0; i < 5000 && watch.present() != until; ++i) {
    // FALSE keeps an iteration from blocking; the loop drains what is pending and then sleeps.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  // After a timeout this is the last state seen, so the caller's comparison fails with it.
  return watch.present();
}

TEST(TrayHostWatch, FollowsTheWatchersNameOnTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  testing::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  TrayHostWatch watch;
  EXPECT_EQ(settle(watch, false), false);

  GError* err = nullptr;
  // The message bus flag makes GDBus send the Hello call, without which the bus lets a connection
  // own no name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(bus.address().c_str(), flags, nullptr, nullptr, &err);
  ASSERT_TRUE(host) << (err ? err->message : "");
  guint owned = g_bus_own_name_on_connection(host, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                             nullptr);
  EXPECT_EQ(settle(watch, true), true);

  // Only the name is given up while the connection stays open, so the watch must notice the name's
  // loss and not a disconnect.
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

}  // namespace
}  // namespace velquin::platform
