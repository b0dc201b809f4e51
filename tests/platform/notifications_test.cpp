// The notification plugin against a private session bus (a real dbus-daemon) on which a small
// GDBus stand-in owns the notification service and records what it is asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app_framework/app_framework.h"
#include "app/app.h"
#include "app_context/app_context.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velquin::platform {

using app_framework::AppBuilder;
using app_framework::HostKind;
using app_framework::HostOptions;
using app_framework::Plugin;
using app_framework::make_notification_plugin;
namespace {

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A private bus with no service files, so nothing is started on demand.
std::unique_ptr<testing::PrivateBus> private_bus(const fs::path& dir) {
  std::string config = kBusConfig;
  // The 8 is the length of `@SOCKET@`, so exactly the placeholder is replaced by the socket's
  // path.
  config.replace(config.find("@SOCKET@"), 8, (dir / "bus").string());
  // The stream is a temporary that closes at the end of this statement, so the configuration is on
  // disk before the daemon below reads it.
  std::ofstream(dir / "bus.conf") << config;
  return std::make_unique<testing::PrivateBus>(
      std::vector<std::string>{"--nofork", "--config-file=" + (dir / "bus.conf").string()});
}

// The parts of one Notify call that the tests compare. `sound` comes from the hints and stays
// empty when none was sent.
struct Shown {
  std::string app_name, icon, summary, body, sound;
};

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The stand-in notification server, on a thread with its own main loop.
class NotificationServer {
 public:
  // Blocks until the thread has either requested the name or given up, and keeps the outcome in
  // `ok`. Tests must check `ok` first, since a failed server would look like one that was asked
  // nothing.
  explicit NotificationServer(const std::string& address) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    ok = owned.get();
  }
  ~NotificationServer() {
    // `loop_` stays null when the set-up failed; the thread then ends by itself and only needs
    // joining. Otherwise the quit is queued on the server's context, so it takes effect even if
    // the loop has not quite started.
    if (loop_) g_main_context_invoke(context_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }
  bool ok = false;

 private:
  // The whole life of the server thread: connect, register the object, request the name, report
  // the outcome, serve until told to quit, then release everything in turn.
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Makes this context the one on which GDBus delivers the object's calls, so it has to come
    // before the registration below.
    g_main_context_push_thread_default(context_);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
    // The chain stops at the first step that failed, so a null connection or node is not passed on
    // to the registration.
    bool registered = conn && node &&
                      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr) > 0;
    // Requested only once the object is in place, so a client that sees the name can call it at
    // once. A null reply covers a failed registration as well as a failed request.
    GVariant* reply = registered ? g_dbus_connection_call_sync(
                                       conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)
                                 : nullptr;
    if (reply) g_variant_unref(reply);
    if (!reply) {
      ready.set_value(false);
    } else {
      // The loop is created before the promise is set, so once the constructor returns, a non-null
      // `loop_` means there is a loop to quit.
      loop_ = g_main_loop_new(context_, FALSE);
      ready.set_value(true);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    // Answered but not recorded, so `shown()` holds Notify calls alone and the tests can count
    // them.
    if (std::string_view(method) == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "velquin", "1", "1.2"));
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The `&s` strings point into `params` and are not freed here, while the actions iterator and
    // the hints are new references released below. `Shown` copies the texts before the reply gives
    // up the invocation that holds them.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Shown s{app, icon, summary, body, ""};
    const gchar* sound = nullptr;
    // The lookup fails when the hint is missing or is not a string, and `sound` then stays empty.
    // The text found belongs to `hints`, so it is copied before the unref.
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound = sound;
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      // Recorded before the reply is sent, so a test that has its answer to notify finds the entry
      // in `shown()`.
      std::lock_guard lk(self->mu_);
      self->shown_.push_back(s);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::vector<Shown> shown_;
};

// Turns the plugin's callback into a plain return value by waiting for it. The promise is shared
// with the callback, so it lives on if the answer comes after `handle` has returned.
testing::Answer ask(Plugin& plugin, Shell& shell, std::string_view command, const Json& args = Json::object()) {
  auto promise = std::make_shared<std::promise<testing::Answer>>();
  auto answer = promise->get_future();
  bool known = plugin.handle(shell, command, args, [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); });
  // A command the plugin does not take is not answered through the callback, so waiting for the
  // future here would hang.
  if (!known) return {false, "unknown"};
  return answer.get();
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = private_bus(dir_.path());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start: " << bus_->error();
    // Points the session bus address at the private daemon, so a test does not reach the desktop's
    // own notification service.
    env_ = std::make_unique<testing::ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
  }

  // The order matters at the end of a test: members go in reverse, so the environment is restored
  // before the bus stops, and the bus stops before the folder with its socket and configuration is
  // removed.
  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::ScopedEnv> env_;
  testing::FakeShell shell_;
  // Made before SetUp changes the environment, so the tests rely on the plugin looking for the bus
  // when a command arrives.
  std::unique_ptr<Plugin> plugin_ = make_notification_plugin();
};

TEST_F(Notifications, AServerOnTheBusGrantsAndShowsWhatThePageSends) {
  NotificationServer server(bus_->address());
  ASSERT_TRUE(server.ok);
  EXPECT_EQ(plugin_->name(), "notification");
  EXPECT_EQ(ask(*plugin_, shell_, "is_permission_granted").value, true);
  EXPECT_EQ(ask(*plugin_, shell_, "request_permission").value, "granted");

  auto shown = ask(*plugin_, shell_, "notify", {{"options", {{"title", "Ответ готов"}, {"body", "Готово"}, {"sound", "Notification.wav"}}}});
  ASSERT_TRUE(shown.ok) << shown.value;
  EXPECT_EQ(shown.value, nullptr);
  // A null body and a missing sound are both accepted; the server must receive an empty body and
  // no sound hint.
  auto plain = ask(*plugin_, shell_, "notify", {{"options", {{"title", "Вопрос агента"}, {"body", nullptr}}}});
  ASSERT_TRUE(plain.ok) << plain.value;

  auto got = server.shown();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app_name, "Velquin Desktop");
  EXPECT_EQ(got[0].summary, "Ответ готов");
  EXPECT_EQ(got[0].body, "Готово");
  // The page's file name is not passed on: `Notification.wav` has to arrive as this sound name.
  EXPECT_EQ(got[0].sound, "message-new-instant");
  EXPECT_EQ(got[1].summary, "Вопрос агента");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[1].sound, "");
}

// The private bus is running here but nobody owns the notification service on it, which is a
// different failure from having no bus, tried at the end.
TEST_F(Notifications, WithoutAServerNothingIsGrantedAndNotifyRejects) {
  EXPECT_EQ(ask(*plugin_, shell_, "is_permission_granted").value, false);
  EXPECT_EQ(ask(*plugin_, shell_, "request_permission").value, "denied");
  auto shown = ask(*plugin_, shell_, "notify", {{"options", {{"title", "x"}}}});
  EXPECT_FALSE(shown.ok);
  EXPECT_TRUE(shown.value.get<std::string>().starts_with("the notification could not be shown: ")) << shown.value;

  // No bus at all answers the same way.
  testing::ScopedEnv gone({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "nobody-listens").string()}});
  EXPECT_EQ(ask(*plugin_, shell_, "is_permission_granted").value, false);
  shown = ask(*plugin_, shell_, "notify", {{"options", {{"title", "x"}}}});
  EXPECT_FALSE(shown.ok);
  EXPECT_TRUE(shown.value.get<std::string>().starts_with("the notification could not be shown: no session bus")) << shown.value;
}

TEST_F(Notifications, BadOptionsAreRefusedBeforeTheBusIsAsked) {
  NotificationServer server(bus_->address());
  ASSERT_TRUE(server.ok);
  // From the outside in: no options, options that are no object, no title, a title of the wrong
  // type, a body of the wrong type. A null body is not among them, as it counts as absent.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `options` for command `notify`: expected an object with a `title`"},
      {{{"options", "hello"}}, "invalid args `options` for command `notify`: expected an object with a `title`"},
      {{{"options", {{"body", "b"}}}}, "invalid args `options` for command `notify`: missing field `title`"},
      {{{"options", {{"title", 5}}}}, "invalid args `options` for command `notify`: `title` must be a string"},
      {{{"options", {{"title", "t"}, {"body", true}}}}, "invalid args `options` for command `notify`: `body` must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = ask(*plugin_, shell_, "notify", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // The server was up the whole time, so a notification sent in spite of the bad options would be
  // listed here.
  EXPECT_TRUE(server.shown().empty());
  EXPECT_EQ(ask(*plugin_, shell_, "cancel").value, "unknown");  // left to the dispatcher's not_built answer
}

// The browser host, with the application's plugins: notifications reach the bus from there too,
// and the window commands say that there is no native window.
TEST_F(Notifications, TheBrowserHostShowsNotificationsAndHasNoNativeWindow) {
  NotificationServer server(bus_->address());
  ASSERT_TRUE(server.ok);
  testing::TempDir home;
  // With the XDG folders unset, the configuration falls back to `.config` under the temporary
  // home, where the icon's file is read further down.
  testing::ScopedEnv env({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  // Both are set on the host's thread, the address once the host listens and the shell from the
  // set-up step. Waiting for both below means that no request is sent too early.
  std::promise<std::string> url;
  std::promise<Shell*> running;
  auto url_f = url.get_future();
  auto running_f = running.get_future();
  std::thread host([&] {
    HostOptions options;
    options.kind = HostKind::Browser;
    options.on_listening = [&url](const std::string& u) { url.set_value(u); };
    AppBuilder builder(options);
    app::register_plugins(builder);
    app::register_managed_state(builder);
    builder.setup([&running](Shell& s) -> Status {
      running.set_value(&s);
      return {};
    });
    builder.invoke_handler([](Shell& s, Invocation inv) {
      return commands::invoke_dispatcher(s, app::command_table(), std::move(inv));
    });
    (void)builder.run(app_context::build_application_context().value(), nullptr);
  });
  Shell* shell = running_f.get();
  std::string u = url_f.get();
  // Cuts the port and the token out of the address. If it ended in `:4100/?token=abc`, `stoi`
  // would read 4100 and stop at the slash, and the token would be the `abc` after the six
  // characters of `token=`.
  int port = std::stoi(u.substr(u.rfind(':') + 1));
  std::string token = u.substr(u.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers{{"X-Velquin-Token", token}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}};
  // A failed request gives a null value, which matches none of the expected answers, so the check
  // fails with a readable difference.
  auto invoke = [&](const Json& body) {
    auto res = client.Post("/__bridge/invoke", headers, body.dump(), "application/json");
    return res ? Json::parse(res->body) : Json();
  };

  EXPECT_EQ(invoke({{"cmd", "plugin:notification|is_permission_granted"}, {"args", Json::object()}}),
            (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(invoke({{"cmd", "plugin:notification|notify"}, {"args", {{"options", {{"title", "Ответ готов"}, {"body", "b"}}}}}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  // The plugin declines this command, as in the test above, and the dispatcher behind it supplies
  // the answer the page gets.
  EXPECT_EQ(invoke({{"cmd", "plugin:notification|cancel"}, {"args", Json::object()}})["error"],
            "not_built: команда plugin:notification|cancel ещё не реализована в этой сборке Velquin Desktop");
  // These take no arguments, and each must answer with an error instead of hanging or claiming
  // success.
  for (std::string cmd : {"window_minimize", "window_toggle_maximize", "window_close", "window_start_dragging",
                          "window_is_fullscreen", "window_is_maximized", "plugin:window|is_focused"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(invoke({{"cmd", cmd}, {"args", Json::object()}}),
              (Json{{"ok", false}, {"error", "no native window in the browser host"}}));
  }
  EXPECT_EQ(invoke({{"cmd", "window_set_mode"}, {"args", {{"mode", "setup"}}}})["error"], "no native window in the browser host");
  EXPECT_EQ(invoke({{"cmd", "show_edit_menu"}, {"args", {{"editable", true}}}})["error"], "no native window in the browser host");
  // The choice of icon is kept for the desktop window even here.
  EXPECT_EQ(invoke({{"cmd", "set_dock_icon"}, {"args", {{"icon", "orb"}}}}), (Json{{"ok", true}, {"value", "orb"}}));
  EXPECT_EQ(read_file(home.path() / ".config" / "com.velquin.desktop" / "dock-icon").value_or(""), "orb");

  // The host's thread stays in `run` until it is asked to exit, so this has to come before the
  // join.
  shell->request_exit(0);
  host.join();
  // Of all the commands sent, only the one notify may have reached the server.
  ASSERT_EQ(server.shown().size(), 1u);
  EXPECT_EQ(server.shown()[0].summary, "Ответ готов");
}

}  // namespace
}  // namespace velquin::platform
