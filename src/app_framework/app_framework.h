// The application framework a host runs: the application's context and assets, the permission
// table, managed state, plugins and the builder that starts a host.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/base.h"
#include "platform/instance/instance.h"
#include "platform/platform.h"

namespace velquin::app_framework {

// ---------------------------------------------------------------------------------------------
// Application context: what the shell is told about the application before it starts.

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the embedded page, "index.html"
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool centered = true;
  bool file_drop = false;
};

// The embedded front end. `get` gives the decompressed bytes of one key ("/index.html").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // The decompressed bytes, kept by the source for as long as it lives; nullopt when it keeps none.
  virtual std::optional<std::string_view> view(std::string_view) const { return std::nullopt; }
  // The bytes as stored, brotli-compressed; nullopt when the source stores them otherwise.
  virtual std::optional<std::string_view> stored_brotli(std::string_view) const { return std::nullopt; }
  virtual std::vector<std::string> keys() const = 0;
  // Content-security-policy source expressions of the script files ("'sha256-…'").
  virtual std::vector<std::string> script_hashes() const = 0;
};

// One resolved permission entry of a shell or plugin command ("plugin:window|title").
struct PermissionEntry {
  bool local_pages = false;           // the application's own pages
  std::string remote_pattern;         // or a remote origin pattern ("http://127.0.0.1:1420/*")
  std::vector<std::string> windows;   // window-label glob patterns, sorted
  std::optional<int> scope;           // command scope id
};

// The application's own commands one window's page may call (its shell and plugin commands are in
// `AppContext::permissions`).
struct WindowCommands {
  bool all = false;                   // every command of the application
  std::vector<std::string> commands;  // else only these
};

// The events one window's page listens for, as its commands are declared.
struct WindowEvents {
  bool all = false;                 // every event of the application
  std::vector<std::string> events;  // else only these (glob patterns: "shell://process/*")
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::map<std::string, std::vector<PermissionEntry>> permissions;  // key: "plugin:app|version"
  std::map<std::string, WindowCommands> window_commands;  // key: window label; a window not named calls none
  std::map<std::string, WindowEvents> window_events;      // key: window label; a window not named hears none
  Json shell_spawn_scope;  // allow list of "plugin:shell|spawn"
  std::string content_security_policy;
  std::shared_ptr<const AssetSource> assets;
};

// An asset answer: bytes and content type.
struct Asset {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// Looks a request path up with the fallbacks of the embedded front end: one trailing "/" is
// dropped, then the path, the path + ".html", the path + "/index.html", then "index.html".
std::optional<Asset> resolve_asset(const AssetSource& assets, std::string_view request_path);
std::string content_type_for(std::string_view key);

// Whether the permission table lets a page of `local_page`/`origin` in window `label` call
// `command` ("plugin:…|…").
bool plugin_command_allowed(const AppContext& ctx, std::string_view command, std::string_view window_label,
                            bool local_page, std::string_view origin);

// Whether the page of window `label` may call the application's own command `command`.
bool app_command_allowed(const AppContext& ctx, std::string_view command, std::string_view window_label);

// Whether the page of window `label` is sent the event `event`.
bool app_event_allowed(const AppContext& ctx, std::string_view event, std::string_view window_label);

// ---------------------------------------------------------------------------------------------
// Managed state: one object per type, registered at start-up, lent by reference afterwards.
// A second registration of a type or a lookup of a missing type is a programming error.

class StateRegistry {
 public:
  template <class T>
  void manage(std::unique_ptr<T> value) {
    auto key = std::type_index(typeid(T));
    if (states_.contains(key)) die_duplicate(typeid(T).name());
    order_.push_back(key);
    states_.emplace(key, Holder{std::shared_ptr<void>(value.release(), [](void* p) { delete static_cast<T*>(p); })});
  }
  template <class T>
  T& get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) die_missing(typeid(T).name());
    return *static_cast<T*>(it->second.ptr.get());
  }
  template <class T>
  bool has() const {
    return states_.contains(std::type_index(typeid(T)));
  }
  // Types in registration order, for start-up checks.
  const std::vector<std::type_index>& order() const { return order_; }

 private:
  struct Holder {
    std::shared_ptr<void> ptr;
  };
  [[noreturn]] static void die_duplicate(const char* type);
  [[noreturn]] static void die_missing(const char* type);
  std::map<std::type_index, Holder> states_;
  std::vector<std::type_index> order_;
};

// A plugin of the desktop shell. Plugins whose work comes later are registered and inert.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once the shell runs, before the setup hook.
  virtual void start(platform::Shell&) {}
  // Answers a plugin command ("plugin:NAME|cmd") allowed by the permission table; false when
  // the plugin has no such command.
  virtual bool handle(platform::Shell&, std::string_view /*command*/, const Json& /*args*/,
                      const std::function<void(bool, Json)>& /*respond*/) {
    return false;
  }
};

// A named plugin without behaviour of its own yet; `settings` records how it was set up.
std::unique_ptr<Plugin> make_inert_plugin(std::string name, Json settings = Json::object());

// The "notification" plugin: desktop notifications through the notification service of the
// session bus (org.freedesktop.Notifications), in either host.
struct NotificationSettings {
  std::string app_name = "Velquin Desktop";
  // How long one call on the bus may take before it counts as unanswered.
  std::chrono::milliseconds call_timeout{5000};
};
std::unique_ptr<Plugin> make_notification_plugin(NotificationSettings settings = {});

enum class HostKind { Desktop, Browser };

struct HostOptions {
  HostKind kind = HostKind::Desktop;
  int port = 0;  // browser host: 0 picks a free port
  // Browser host: when `port` is taken, listen on a free one instead of failing.
  bool free_port_when_taken = false;
  std::size_t max_body = 64u << 20;  // browser host: the largest request body accepted
  // Browser host: how long a connection may stay silent before its request arrives, and how
  // many connections are served at once (the others wait their turn).
  std::chrono::milliseconds header_timeout{5000};
  std::size_t max_connections = 64;
  // How long quit waits for running tasks; state they may touch is kept to the end if they outlast it.
  std::chrono::milliseconds exit_grace{2000};
  // Browser host: called once with the page address and launch token when the host listens.
  std::function<void(const std::string& url)> on_listening;
  // Browser host: the launch token for the port it listens on; a new random one when unset or failing.
  std::function<Result<std::string>(int port)> launch_token;
  // Browser host: called as it stops serving on a clean exit; a token kept for the port is let go.
  std::function<void(int port)> forget_launch_token;
};

enum class RunEvent { ExitRequested, Exit };

// Builds the shell in the order start-up gives: plugins, state, handlers, then the context.
class AppBuilder {
 public:
  explicit AppBuilder(HostOptions options);
  AppBuilder(AppBuilder&&) noexcept;
  ~AppBuilder();

  AppBuilder& plugin(std::unique_ptr<Plugin> p);
  template <class T>
  AppBuilder& manage(std::unique_ptr<T> value) {
    states_->manage(std::move(value));
    return *this;
  }
  AppBuilder& on_window_event(std::function<void(platform::Shell&, platform::WindowEvent&)> fn);
  AppBuilder& setup(std::function<Status(platform::Shell&)> fn);
  // The single handler of the application's own commands; false: not a command of the table.
  AppBuilder& invoke_handler(std::function<bool(platform::Shell&, platform::Invocation)> fn);

  StateRegistry& states() { return *states_; }
  std::vector<std::string> plugin_names() const;

  // Builds the application from the context; then `run` starts the event loop on this thread
  // and returns the exit code once the loop has stopped and `on_run_event(Exit)` has run.
  Result<int> run(AppContext context, std::function<void(platform::Shell&, RunEvent)> on_run_event);

 private:
  struct Impl;
  // Shared so that quit can keep them alive for tasks that outlast it.
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<StateRegistry> states_;
};

// The single-instance plugin: hands each second launch to `on_second` on the main thread.
std::unique_ptr<Plugin> make_single_instance_plugin(std::unique_ptr<platform::InstanceListener> listener,
                                                    std::function<void(platform::Shell&, const platform::SecondLaunch&)> on_second);

// ---------------------------------------------------------------------------------------------
// What a host is built from.
struct HostHandlers {
  std::function<void(platform::Shell&, platform::WindowEvent&)> window_event;
  std::function<Status(platform::Shell&)> setup;
  std::function<bool(platform::Shell&, platform::Invocation)> invoke;
};

// The parts of a running shell that do not depend on the window system.
class HostBase : public platform::Shell {
 public:
  HostBase(AppContext ctx, StateRegistry& states, std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
           Runtime& runtime)
      : ctx_(std::move(ctx)), states_(states), plugins_(plugins), handlers_(std::move(handlers)), runtime_(runtime) {}

  const AppContext& context() const override { return ctx_; }
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }

  // Serves one call; runs on the main thread. `origin` is the calling page's origin.
  void serve_call(platform::Invocation inv, std::string_view origin);
  // Starts the plugins and runs the setup hook; an error stops start-up.
  Status start();
  void fire_window_event(platform::WindowEvent& e) {
    if (handlers_.window_event) handlers_.window_event(*this, e);
  }
  // Runs the event loop until it stops; the exit code.
  virtual int run_loop() = 0;
  // After the exit clean-up: ends what the host still serves, waiting up to `grace` for it; false
  // when something still runs, which may then touch the state until the process ends.
  virtual bool finish(std::chrono::milliseconds /*grace*/) { return true; }

 private:
  // The shell's own application queries ("plugin:app|version" and the like).
  bool serve_app_query(std::string_view command, const std::function<void(bool, Json)>& respond);
  // The window queries of the permission table ("plugin:window|is_focused" and the like).
  bool serve_window_query(std::string_view command, const Json& args, const platform::Caller& caller,
                          const std::function<void(bool, Json)>& respond);

  AppContext ctx_;
  StateRegistry& states_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  HostHandlers handlers_;
  Runtime& runtime_;
};

std::unique_ptr<HostBase> make_desktop_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions& options);
// The desktop host lives in a loadable module beside the executable, so that a process without a
// window never maps GTK or WebKit. The module's entry point (kDesktopBackendEntry, C linkage)
// gives this record.
struct DesktopBackend {
  int abi = 0;
  std::unique_ptr<HostBase> (*make_host)(AppContext ctx, StateRegistry& states,
                                         std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                         Runtime& runtime, const HostOptions& options) = nullptr;
};
inline constexpr int kDesktopBackendAbi = 1;
inline constexpr char kDesktopBackendEntry[] = "velquin_desktop_backend";
inline constexpr char kDesktopBackendFile[] = "velquin-desktop-gtk.so";
// Loads the module (once) and builds its host; nullptr, with the reason logged, when either fails.
std::unique_ptr<HostBase> load_desktop_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions& options);
std::unique_ptr<HostBase> make_browser_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions& options);

// The key `resolve_asset` would serve for a request path, without reading the file.
std::optional<std::string> resolve_asset_key(const AssetSource& assets, std::string_view request_path);

// The answer to one bridge call as both hosts send it, as compact JSON text with its members in byte
// order: {"ok":true,"value":…} or {"error":…,"ok":false}.
std::string bridge_reply_text(bool ok, const Json& value);

// The body of a bridge call, {"cmd": NAME, "args": {...}}, read into the call it names. In a large
// body the long arrays among the arguments are left as their items' texts, so a command that
// saves a long list looks at the items that changed instead of having the whole list built into
// a tree first. Other members of the body are ignored. The error is the text of the refusal.
struct BridgeBody {
  std::string name;
  Json args;
  std::vector<platform::ArgText> arg_texts;  // views into `source`
  std::shared_ptr<const std::string> source;
};
Result<BridgeBody> read_bridge_body(std::string text);
// The room a body's text should have past its end, so that the reader takes it without a copy.
inline constexpr std::size_t kBridgeBodyPadding = 64;

// The script the desktop host's own pages get in their top frame before their own scripts: the
// command call and event listener the front end builds its bridge on. Each call it sends carries
// `caller_key` as "key", which the host checks before serving the call.
std::string desktop_host_script(std::string_view caller_key);

}  // namespace velquin::app_framework
