// Keeping the system awake through an inhibitor lock: logind's on the system bus (released by
// closing the descriptor it hands out), else the session's screen-saver service (released by
// its cookie, and by the bus when our connection ends).
#include <unistd.h>

#include "platform/desktop/desktop.h"
#include "platform/linux/gio_library.h"

namespace velquin::platform {

namespace {

// Both services are asked at once; a silent one is given up on after this.
constexpr int kCallTimeoutMs = 5'000;

std::string take_error(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) gio().error_free(err);
  return text;
}

GError* failure(const std::string& text) {
  return gio().error_new_literal(gio().io_error_quark(), G_IO_ERROR_FAILED, text.c_str());
}

// A private connection, so that closing it ends whatever the service tied to it.
Result<GDBusConnection*> connect_bus(GBusType type) {
  GError* err = nullptr;
  gchar* address = gio().dbus_address_get_for_bus_sync(type, nullptr, &err);
  if (!address) return fail(take_error(err));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = gio().dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
  gio().free(address);
  if (!conn) return fail(take_error(err));
  return conn;
}

// Closing sends what is queued and needs no answer from anyone.
void close_bus(GDBusConnection* conn) {
  gio().dbus_connection_flush_sync(conn, nullptr, nullptr);
  gio().dbus_connection_close_sync(conn, nullptr, nullptr);
  gio().object_unref(conn);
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
  // The release is sent without waiting for an answer: a slow service must not hold the caller,
  // and it drops the inhibitor anyway once our connection ends.
  ~ScreenSaverInhibitor() override {
    GDBusMessage* m = gio().dbus_message_new_method_call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                         "org.freedesktop.ScreenSaver", "UnInhibit");
    gio().dbus_message_set_body(m, gio().variant_new("(u)", cookie_));
    gio().dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    gio().dbus_connection_send_message(conn_, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    gio().object_unref(m);
    close_bus(conn_);
  }
  std::string_view service() const override { return "org.freedesktop.ScreenSaver"; }

 private:
  GDBusConnection* conn_;
  guint32 cookie_;
};

// One request in flight on the calling thread's own main context.
struct Request {
  GDBusConnection* conn = nullptr;
  GCancellable* cancel = gio().cancellable_new();
  bool done = false;
  GVariant* reply = nullptr;
  GUnixFDList* fds = nullptr;
  std::string error;

  ~Request() {
    if (reply) gio().variant_unref(reply);
    if (fds) gio().object_unref(fds);
    if (conn) close_bus(conn);
    gio().object_unref(cancel);
  }
  void finish(GVariant* r, GError* err) {
    done = true;
    reply = r;
    if (!r) error = take_error(err);
  }
};

void on_logind_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GError* err = nullptr;
  auto* conn = reinterpret_cast<GDBusConnection*>(source);
  GVariant* reply = gio().dbus_connection_call_with_unix_fd_list_finish(conn, &r->fds, res, &err);
  r->finish(reply, err);
}

void on_screensaver_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GError* err = nullptr;
  r->finish(gio().dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), res, &err), err);
}

// Idle sleep only: a suspend the user asks for still happens.
void ask_logind(Request& r, const std::string& who, const std::string& why) {
  auto conn = connect_bus(G_BUS_TYPE_SYSTEM);
  if (!conn) return r.finish(nullptr, failure(conn.error().message));
  r.conn = *conn;
  gio().dbus_connection_call_with_unix_fd_list(r.conn, "org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Inhibit",
                                               gio().variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"),
                                               variant_type("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                               r.cancel, on_logind_reply, &r);
}

void ask_screensaver(Request& r, const std::string& who, const std::string& why) {
  auto conn = connect_bus(G_BUS_TYPE_SESSION);
  if (!conn) return r.finish(nullptr, failure(conn.error().message));
  r.conn = *conn;
  gio().dbus_connection_call(r.conn, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                             "org.freedesktop.ScreenSaver", "Inhibit", gio().variant_new("(ss)", who.c_str(), why.c_str()),
                             variant_type("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, r.cancel,
                             on_screensaver_reply, &r);
}

Result<std::unique_ptr<SleepInhibitor>> logind_inhibitor(Request& r) {
  gint32 index = -1;
  gio().variant_get(r.reply, "(h)", &index);
  GError* err = nullptr;
  int fd = r.fds ? gio().unix_fd_list_get(r.fds, index, &err) : -1;
  if (fd < 0) return fail(err ? take_error(err) : std::string("logind sent no inhibitor descriptor"));
  return std::make_unique<LogindInhibitor>(fd);
}

std::unique_ptr<SleepInhibitor> screensaver_inhibitor(Request& r) {
  guint32 cookie = 0;
  gio().variant_get(r.reply, "(u)", &cookie);
  // The inhibitor keeps the connection: the service ties the cookie to it.
  return std::make_unique<ScreenSaverInhibitor>(std::exchange(r.conn, nullptr), cookie);
}

}  // namespace

Result<std::unique_ptr<SleepInhibitor>> inhibit_idle_sleep(std::string_view who, std::string_view why) {
  if (const auto& lib = gio_library(); !lib) return fail(lib.error());
  GMainContext* context = gio().main_context_new();
  gio().main_context_push_thread_default(context);
  std::string w(who), y(why);
  Result<std::unique_ptr<SleepInhibitor>> result = fail("keep-awake was not asked");
  {
    Request logind, session;
    ask_logind(logind, w, y);
    ask_screensaver(session, w, y);
    // logind is preferred; the screen saver's answer counts once logind has refused.
    while (!(logind.done && (logind.reply || session.done))) gio().main_context_iteration(context, TRUE);
    if (logind.reply) {
      gio().cancellable_cancel(session.cancel);
      result = logind_inhibitor(logind);
    } else if (session.reply) {
      result = screensaver_inhibitor(session);
    } else {
      result = fail(fmt::format("logind: {}; screen saver: {}", logind.error, session.error));
    }
    // Both callbacks point into these requests: wait for the cancelled one too.
    while (!(logind.done && session.done)) gio().main_context_iteration(context, TRUE);
  }
  gio().main_context_pop_thread_default(context);
  gio().main_context_unref(context);
  return result;
}

}  // namespace velquin::platform
