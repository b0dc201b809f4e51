// Keep-awake against real message buses: private dbus-daemons standing in for the system and the
// session bus, with stand-ins for logind and the screen saver that record what they were asked.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "lib/shell/shell.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

using testing::PrivateBus;

// A service on a bus, run by a thread of its own with its own main context.
class StandIn {
 public:
  using Reply = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* inv)>;

  // Returns once the service has tried to take its name, so a test can call it straight away. No
  // failure is reported here; it shows up later as calls that were not recorded.
  StandIn(std::string address, std::string name, std::string path, std::string xml, Reply reply)
      : address_(std::move(address)), name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)),
        reply_(std::move(reply)) {
    // Started in the body because the thread uses `mu_` and `calls_`, which are declared after
    // `thread_` and would not exist yet if it started in the initialiser list.
    thread_ = std::thread([this] { run(); });
    ready_.get_future().wait();
  }
  ~StandIn() {
    // The quit is queued on the thread's own context. `ready_` is set shortly before the loop
    // runs, and a direct quit in that gap would be lost, whereas a queued one waits for the loop
    // to start.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  // Returns a copy under the lock, since the service thread may be adding a call at the same time.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    gchar* text = g_variant_print(params, FALSE);
    {
      std::lock_guard lk(self->mu_);
      // Printed without type annotations, so an entry reads like a call: the method UnInhibit with
      // the number 42 becomes `UnInhibit(42,)`, where the comma marks a tuple of one. The entry is
      // added before the reply goes out, so a caller that has its answer finds the call in the
      // list.
      self->calls_.push_back(std::string(method) + text);
    }
    g_free(text);
    self->reply_(method, params, inv);
  }

  void run() {
    context_ = g_main_context_new();
    // GDBus delivers the calls of a registered object on the context that was the thread's default
    // at registration, so this must come before the object is registered.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    if (conn && node) {
      g_dbus_connection_register_object(conn, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
      // The name is requested after the object is registered, so whoever can see the name also
      // finds the object behind it.
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    // Set even if the connection or the XML failed, since the constructor would otherwise wait for
    // ever. The loop below runs in that case too, which gives the destructor something to quit.
    ready_.set_value();
    g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_, name_, path_, xml_;
  Reply reply_;
  // The service thread writes these two before it sets `ready_`, and the destructor reads them
  // after the constructor's wait, so they need no lock.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::promise<void> ready_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
constexpr const char* kScreenSaverXml =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method></interface></node>";

// Waits up to five seconds for the other end to close. A closed pipe wakes the poll and then reads
// zero bytes; a time-out or a byte of data gives false.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

// A poll without waiting returns 0 while nothing has happened. A closed write end would be
// reported at once as a hang-up.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

class KeepAwakeBus : public ::testing::Test {
 protected:
  shell::DesktopState state_;  // the system's inhibitor
};

TEST_F(KeepAwakeBus, LogindHoldsTheSystemAwakeUntilItsDescriptorCloses) {
  PrivateBus system;
  ASSERT_FALSE(system.address().empty()) << "dbus-daemon did not start";
  int held_fd = -1;
  // The handler hands out the write end of a pipe and keeps the read end, so the test can see from
  // `held_fd` when the last copy of the write end is closed.
  StandIn logind(system.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                 [&](const std::string&, GVariant*, GDBusMethodInvocation* inv) {
                   int p[2];
                   ASSERT_EQ(::pipe(p), 0);
                   held_fd = p[0];
                   GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
                   // The 0 is an index into the descriptor list, not a descriptor number.
                   g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
                   g_object_unref(fds);
                 });
  // The session address leads nowhere, so a success can come from logind alone.
  testing::ScopedEnv env{{"DBUS_SYSTEM_BUS_ADDRESS", system.address()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto on = shell::set_keep_awake(state_, true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(*on);
  ASSERT_EQ(logind.calls().size(), 1u);
  EXPECT_EQ(logind.calls()[0], "Inhibit('idle', 'Velquin Desktop', 'keep-awake is switched on', 'block')");
  ASSERT_GE(held_fd, 0);
  EXPECT_TRUE(still_open(held_fd));

  EXPECT_EQ(shell::set_keep_awake(state_, false), false);
  EXPECT_TRUE(closed_by_peer(held_fd));
  ::close(held_fd);
}

TEST_F(KeepAwakeBus, WithoutLogindTheSessionScreenSaverIsAskedAndReleased) {
  PrivateBus session;
  ASSERT_FALSE(session.address().empty()) << "dbus-daemon did not start";
  StandIn saver(session.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kScreenSaverXml,
                [](const std::string& method, GVariant*, GDBusMethodInvocation* inv) {
                  // The number 42 stands for this inhibitor, and the test expects the same number
                  // back in the release.
                  if (method == "Inhibit") g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 42u));
                  else g_dbus_method_invocation_return_value(inv, nullptr);
                });
  // With no system bus to reach, logind cannot answer and the request has to fall through to the
  // screen saver.
  testing::ScopedEnv env{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system"},
                         {"DBUS_SESSION_BUS_ADDRESS", session.address()}};
  EXPECT_EQ(shell::set_keep_awake(state_, true), true);
  EXPECT_EQ(saver.calls(), std::vector<std::string>{"Inhibit('Velquin Desktop', 'keep-awake is switched on')"});
  EXPECT_EQ(shell::set_keep_awake(state_, false), false);
  // The release is sent without waiting for the service: it arrives in the service's own time.
  for (int i = 0; i < 500 && saver.calls().back() != "UnInhibit(42,)"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(saver.calls().back(), "UnInhibit(42,)");
}

// Switching off never waits for the screen saver's answer, which this one never gives; the
// bus still drops the inhibitor with the connection.
TEST_F(KeepAwakeBus, SwitchingOffDoesNotWaitForTheScreenSaversAnswer) {
  PrivateBus session;
  ASSERT_FALSE(session.address().empty()) << "dbus-daemon did not start";
  std::mutex mu;
  std::vector<GDBusMethodInvocation*> unanswered;
  StandIn saver(session.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kScreenSaverXml,
                [&](const std::string& method, GVariant*, GDBusMethodInvocation* inv) {
                  if (method == "Inhibit") return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
                  std::lock_guard lk(mu);
                  unanswered.push_back(inv);
                });
  testing::ScopedEnv env{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system"},
                         {"DBUS_SESSION_BUS_ADDRESS", session.address()}};
  EXPECT_EQ(shell::set_keep_awake(state_, true), true);
  auto off = std::async(std::launch::async, [&] { return shell::set_keep_awake(state_, false); });
  // The answer is held back until switching off is over; waiting for it would take the whole
  // call time-out.
  ASSERT_EQ(off.get(), false);
  // Polls for up to 500 times 10 ms, which is five seconds. The list already holds the Inhibit
  // call, so `back()` has an element to return.
  for (int i = 0; i < 500 && saver.calls().back() != "UnInhibit(7,)"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(saver.calls().back(), "UnInhibit(7,)");
  std::lock_guard lk(mu);
  for (auto* inv : unanswered) g_dbus_method_invocation_return_value(inv, nullptr);
}

TEST_F(KeepAwakeBus, NoInhibitorAnywhereIsARefusalAndNoWorker) {
  testing::ScopedEnv env{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session"}};
  auto on = shell::set_keep_awake(state_, true);
  ASSERT_FALSE(on);
  // The message carries the reason of both attempts, logind first and then the screen saver, so
  // the user can see why each one failed.
  EXPECT_TRUE(on.error().message.starts_with("Система отклонила защиту от сна: logind: ")) << on.error().message;
  EXPECT_NE(on.error().message.find("; screen saver: "), std::string::npos);
  EXPECT_FALSE(*state_.keep_awake.lock());
}

}  // namespace
}  // namespace velquin::platform
