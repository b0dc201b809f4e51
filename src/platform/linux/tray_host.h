// Internal to the desktop host: whether the session runs a status-icon host, the service that
// shows tray icons (org.kde.StatusNotifierWatcher on the session bus).
#pragma once

#include <gio/gio.h>

#include <optional>

namespace velquin::platform {

// Watches the host's bus name from the main loop, so asking never waits on the bus.
class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Unknown until the bus has answered once.
  std::optional<bool> present() const { return present_; }

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
  guint watch_ = 0;
  std::optional<bool> present_;
};

}  // namespace velquin::platform
