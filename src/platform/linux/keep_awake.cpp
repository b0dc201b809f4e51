// Keeping the system awake through an inhibitor lock: logind's on the system bus (released by
// closing the descriptor it hands out), else the session's screen-saver service (released by
// its cookie, and by the bus when our connection ends).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/platform.h"

namespace velquin::platform {

namespace {

constexpr int kCallTimeoutMs = 10'000;

std::string take_error(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// A private connection, so that closing it ends whatever the service tied to it.
Result<GDBusConnection*> connect_bus(GBusType type) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &err);
  if (!address) return fail(take_error(err));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
  g_free(address);
  if (!conn) return fail(take_error(err));
  return conn;
}

void close_bus(GDBusConnection* conn) {
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

class LogindInhibitor final : public SleepInhibitor {
 public:
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override { ::close(fd_); }
  std::string_view service() const override { return "org.freedesktop.login1"; }

 private:
  int fd_;
};

class ScreenSaverInhibitor final : public SleepInhibitor {
 public:
  ScreenSaverInhibitor(GDBusConnection* conn, guint32 cookie) : conn_(conn), cookie_(cookie) {}
  ~ScreenSaverInhibitor() override {
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                              "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie_),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r) g_variant_unref(r);
    close_bus(conn_);
  }
  std::string_view service() const override { return "org.freedesktop.ScreenSaver"; }

 private:
  GDBusConnection* conn_;
  guint32 cookie_;
};

Result<std::unique_ptr<SleepInhibitor>> logind_inhibit(std::string_view who, std::string_view why) {
  GDBusConnection* conn = VQ_TRY(connect_bus(G_BUS_TYPE_SYSTEM));
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  std::string w(who), y(why);
  // Idle sleep only: a suspend the user asks for still happens.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", w.c_str(), y.c_str(), "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  close_bus(conn);
  if (!reply) return fail(take_error(err));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return fail(err ? take_error(err) : std::string("logind sent no inhibitor descriptor"));
  return std::make_unique<LogindInhibitor>(fd);
}

Result<std::unique_ptr<SleepInhibitor>> screensaver_inhibit(std::string_view who, std::string_view why) {
  GDBusConnection* conn = VQ_TRY(connect_bus(G_BUS_TYPE_SESSION));
  GError* err = nullptr;
  std::string w(who), y(why);
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                "org.freedesktop.ScreenSaver", "Inhibit",
                                                g_variant_new("(ss)", w.c_str(), y.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    close_bus(conn);
    return fail(take_error(err));
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return std::make_unique<ScreenSaverInhibitor>(conn, cookie);
}

}  // namespace

Result<std::unique_ptr<SleepInhibitor>> inhibit_idle_sleep(std::string_view who, std::string_view why) {
  auto logind = logind_inhibit(who, why);
  if (logind) return logind;
  auto session = screensaver_inhibit(who, why);
  if (session) return session;
  return fail(fmt::format("logind: {}; screen saver: {}", logind.error().message, session.error().message));
}

}  // namespace velquin::platform
