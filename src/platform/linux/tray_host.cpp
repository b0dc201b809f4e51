#include "platform/linux/tray_host.h"

namespace velquin::platform {

TrayHostWatch::TrayHostWatch() {
  // Without a session bus the vanished handler runs at once: no host can be reached.
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                            &TrayHostWatch::on_appeared, &TrayHostWatch::on_vanished, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
  if (watch_) g_bus_unwatch_name(watch_);
}

void TrayHostWatch::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<TrayHostWatch*>(self)->present_ = true;
}

void TrayHostWatch::on_vanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<TrayHostWatch*>(self)->present_ = false;
}

}  // namespace velquin::platform
