// Stands in for a desktop's tray host in the desktop scripts: owns the status-icon watcher's name
// on the session bus (DBUS_SESSION_BUS_ADDRESS) until its standard input closes.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

int main() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "tray host: no session bus: %s\n", err ? err->message : "");
    return 1;
  }
  bool acquired = false;
  bool lost = false;
  struct Flags {
    bool* acquired;
    bool* lost;
  } flags{&acquired, &lost};
  guint owned = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer f) { *static_cast<Flags*>(f)->acquired = true; },
      [](GDBusConnection*, const gchar*, gpointer f) { *static_cast<Flags*>(f)->lost = true; }, &flags, nullptr);
  while (!acquired && !lost) g_main_context_iteration(nullptr, TRUE);
  if (lost) {
    std::fputs("tray host: the watcher's name is taken\n", stderr);
    return 1;
  }
  std::puts("tray host ready");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  g_bus_unown_name(owned);
  g_object_unref(bus);
  return 0;
}
