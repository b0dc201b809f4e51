// Desktop notifications through the freedesktop notification service on the session bus. Linux
// grants no per-application permission: a page may notify whenever a server answers.
#include "app_framework/app_framework.h"
#include "platform/linux/gio_library.h"
#include "platform/platform.h"

namespace velquin::platform {

using app_framework::Plugin;
using app_framework::NotificationSettings;


namespace {

// Used both as the bus name and as the interface name of each call.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct Notification {
  std::string title;
  std::string body;
  bool sound = false;
};

// Takes over the error: the message is copied out before the error is freed, and the caller must
// not touch it afterwards. A null error gives the fallback.
std::string take_error(GError* err, std::string_view fallback) {
  std::string text = err ? err->message : std::string(fallback);
  if (err) gio().error_free(err);
  return text;
}

// A private connection per call: nothing to keep in step when the bus goes away or comes back.
Result<GDBusConnection*> connect_session_bus() {
  GError* err = nullptr;
  gchar* address = gio().dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return fail("no session bus: " + take_error(err, "no address"));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // The message-bus flag makes GIO register with the bus daemon, without which calls could not be
  // routed to a named service.
  GDBusConnection* conn = gio().dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
  gio().free(address);
  if (!conn) return fail("no session bus: " + take_error(err, "no connection"));
  return conn;
}

// Ends the caller's ownership: the connection is closed first, while the reference still keeps it
// alive, and then released.
void drop_connection(GDBusConnection* conn) {
  gio().dbus_connection_close_sync(conn, nullptr, nullptr);
  gio().object_unref(conn);
}

// One method call of the notification service; the reply, or the bus's error text.
Result<GVariant*> call_service(const NotificationSettings& s, const char* method, GVariant* params, const char* reply) {
  if (const auto& lib = gio_library(); !lib) return fail(lib.error());
  auto conn = connect_session_bus();
  if (!conn) {
    // Fresh parameters carry a floating reference that the bus call would have consumed. No call
    // is made on this path, so they are sunk and released here.
    if (params) gio().variant_unref(gio().variant_ref_sink(params));
    return std::unexpected(conn.error());
  }
  GError* err = nullptr;
  // Blocks until the reply or the timeout. A reply whose type differs from the expected one comes
  // back as an error, so callers can rely on its shape. They own the returned variant and must
  // unref it.
  GVariant* answer = gio().dbus_connection_call_sync(*conn, kService, kPath, kService, method, params,
                                                     variant_type(reply), G_DBUS_CALL_FLAGS_NONE,
                                                     static_cast<int>(s.call_timeout.count()), nullptr, &err);
  // The answer and the error hold their own data, so both outlast the connection.
  drop_connection(*conn);
  if (!answer) return fail(take_error(err, "no answer"));
  return answer;
}

// Only the arrival of a well-formed reply counts; the server's name and version are discarded.
// Both permission commands rest on this.
bool server_answers(const NotificationSettings& s) {
  auto info = call_service(s, "GetServerInformation", nullptr, "(ssss)");
  if (!info) {
    log_debug("no notification server answers: {}", info.error().message);
    return false;
  }
  gio().variant_unref(*info);
  return true;
}

Status show(const NotificationSettings& s, const Notification& n) {
  // Checked here as well as in call_service, because the hints and parameters below are built
  // through gio() before that call is reached.
  if (const auto& lib = gio_library(); !lib) return fail("the notification could not be shown: " + lib.error().message);
  GVariantBuilder hints;
  gio().variant_builder_init(&hints, variant_type("a{sv}"));
  // A sound resource of the front end has no file here; the theme's message sound stands in.
  if (n.sound) gio().variant_builder_add(&hints, "{sv}", "sound-name", gio().variant_new_string("message-new-instant"));
  GVariantBuilder actions;
  // Stays empty, as no buttons are offered, but the signature still needs an array in this place.
  gio().variant_builder_init(&actions, variant_type("as"));
  // The builders are consumed here and need no clearing. The 0 replaces no earlier notification,
  // and the -1 leaves the display time to the server.
  GVariant* params = gio().variant_new("(susssasa{sv}i)", s.app_name.c_str(), 0u, "", n.title.c_str(), n.body.c_str(),
                                   &actions, &hints, -1);
  auto id = call_service(s, "Notify", params, "(u)");
  if (!id) return fail("the notification could not be shown: " + id.error().message);
  // The id is dropped, so a notification can't be replaced or closed from here later.
  gio().variant_unref(*id);
  return {};
}

// Separates three cases: a missing or null key gives an empty optional, a string gives its text,
// and any other type is an error. So {"body": null} reads like {}, while {"body": 5} fails.
Result<std::optional<std::string>> optional_text(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(invalid_args_text("options", "notify", fmt::format("`{}` must be a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

Result<Notification> read_notification(const Json& args) {
  auto it = args.find("options");
  if (it == args.end() || !it->is_object())
    return fail(invalid_args_text("options", "notify", "expected an object with a `title`"));
  const Json& options = *it;
  auto title = VQ_TRY(optional_text(options, "title"));
  // Only a missing or null title is refused; an empty string passes.
  if (!title) return fail(invalid_args_text("options", "notify", "missing field `title`"));
  auto body = VQ_TRY(optional_text(options, "body"));
  auto sound = VQ_TRY(optional_text(options, "sound"));
  // The sound's text is not used: any string turns the sound on.
  return Notification{*title, body.value_or(""), sound.has_value()};
}

class NotificationPlugin final : public Plugin {
 public:
  // The settings are shared and constant, so a running task keeps them alive on its own, even past
  // the plugin, and reads them without a lock.
  explicit NotificationPlugin(NotificationSettings settings)
      : settings_(std::make_shared<const NotificationSettings>(std::move(settings))) {}

  std::string_view name() const override { return "notification"; }

  bool handle(Shell& shell, std::string_view command, const Json& args,
              const std::function<void(bool, Json)>& respond) override {
    // Bus calls wait for the server, so they run off the main thread.
    auto s = settings_;
    if (command == "is_permission_granted") {
      shell.runtime().spawn([s, respond] { respond(true, Json(server_answers(*s))); });
    } else if (command == "request_permission") {
      // Runs the same probe as is_permission_granted but answers with a word instead of a boolean;
      // the user is not prompted.
      shell.runtime().spawn([s, respond] { respond(true, Json(server_answers(*s) ? "granted" : "denied")); });
    } else if (command == "notify") {
      // Parsed before the task is spawned, because args is only a reference and may not last until
      // the task runs. Bad arguments are thus answered at once, on the calling thread.
      auto n = read_notification(args);
      if (!n) {
        respond(false, Json(n.error().message));
        return true;
      }
      shell.runtime().spawn([s, n = std::move(*n), respond] {
        auto shown = show(*s, n);
        if (shown) respond(true, Json(nullptr));
        else respond(false, Json(shown.error().message));
      });
    } else {
      // Not one of this plugin's commands: respond stays uncalled.
      return false;
    }
    // Means the command was taken, not that it succeeded; the outcome goes through respond.
    return true;
  }

 private:
  std::shared_ptr<const NotificationSettings> settings_;
};

}  // namespace

}  // namespace velquin::platform

namespace velquin::app_framework {

std::unique_ptr<Plugin> make_notification_plugin(NotificationSettings settings) {
  return std::make_unique<platform::NotificationPlugin>(std::move(settings));
}

}  // namespace velquin::app_framework
