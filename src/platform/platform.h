// The desktop seam: what the core needs of the desktop shell and the operating system. The
// core never sees a GTK, WebKit or HTTP-server type; the hosts behind this header are the
// GTK/WebKitGTK window (linux/) and the token-guarded loopback host (browser_host/).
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

namespace velquin::platform {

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

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::map<std::string, std::vector<PermissionEntry>> permissions;  // key: "plugin:app|version"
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

// ---------------------------------------------------------------------------------------------
// Command calls from the front end.

// Who made a call. The hosts fill it; commands with a caller check read it.
struct Caller {
  Caller(bool known = false, std::string window_label = {}, bool local_page = false, std::string url = {})
      : known(known), window_label(std::move(window_label)), local_page(local_page), url(std::move(url)) {}
  bool known;               // a calling view could be identified
  std::string window_label; // "main" for the main window
  bool local_page;          // that view shows the application's own page
  std::string url;          // the address the view shows; empty when the host cannot tell
};

// One call of a named command. `args` is absent when the call carried raw bytes.
struct Invocation {
  std::string name;
  std::optional<Json> args;
  Caller caller;
  // Answers the call exactly once: ok=true with the result, ok=false with the error value.
  std::function<void(bool ok, Json value)> respond;
};

// ---------------------------------------------------------------------------------------------
// Native windows: what the window commands, the edit menu and the icon ask of one window.

struct PhysicalPosition {
  std::int64_t x = 0, y = 0;
};
struct PhysicalSize {
  std::int64_t width = 0, height = 0;
};

// A monitor as the window system reports it; positions and sizes in physical pixels.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the part not covered by panels
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

// 8-bit RGBA pixels, rows top to bottom without padding.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG; the error is the decoder's text.
Result<RgbaImage> decode_png(std::string_view bytes);

enum class EditAction { Undo, Redo, Cut, Copy, Paste, SelectAll };

// One entry of the edit menu; no action makes a separator. `label` marks its access key with
// "&" ("&&" is a plain ampersand); `key` is the letter shown with Ctrl.
struct EditMenuEntry {
  std::optional<EditAction> action;
  std::string label;
  char key = 0;
};

// The toolkit's form of an access-key label: "&" marks become "_", a literal "_" is doubled.
std::string mnemonic_label(std::string_view label);

// One native window. Its calls belong to the main thread; sizes and positions are logical
// unless a type says physical.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual std::string title() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<bool> is_maximizable() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;  // frame included
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  virtual Status set_resizable(bool on) = 0;
  virtual Status set_maximizable(bool on) = 0;
  virtual Status set_min_size(double width, double height) = 0;
  virtual Status set_size(double width, double height) = 0;
  virtual Status set_position(double x, double y) = 0;
  virtual Status set_physical_position(PhysicalPosition p) = 0;
  virtual Status center() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  // A close request, as the window's own close button makes it.
  virtual Status close() = 0;
  // A move of the window by the mouse for as long as the button is held.
  virtual Status start_dragging() = 0;
  virtual Status set_icon(const RgbaImage& image) = 0;
  // Pops the menu up at the pointer; a chosen item edits the focused element of the window's view.
  virtual Status popup_edit_menu(std::span<const EditMenuEntry> entries) = 0;
};

// ---------------------------------------------------------------------------------------------
// The running shell, as handlers, the setup hook and the exit path see it.

// ---------------------------------------------------------------------------------------------
// Desktop integration types

inline constexpr std::string_view kNoDesktop = "no_desktop";

// One entry of a native menu.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // items: the id handed to the menu handler
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> children;  // submenus
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void()> on_activate;  // the icon's own click, where the desktop reports one
};

// An accelerator as the front end writes it: modifiers and one key joined by "+"
// ("CommandOrControl+Shift+Space"). `key` is the X keysym name ("space", "k", "F5").
struct Accelerator {
  bool control = false, alt = false, shift = false, super = false;
  std::string key;
};
// The error text names the part that is not understood.
Result<Accelerator> parse_accelerator(std::string_view text);

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  // For CloseRequested: the handler sets this to keep the window open.
  bool prevent_close = false;
};

// A native dialog that picks one existing file or folder, or the place of a file to save.
enum class ChooserKind { OpenFile, Folder, SaveFile };

// One file-type filter of an open-file dialog: its name and extensions without the dot ("md"),
// matched without regard to letter case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct ChooserRequest {
  ChooserKind kind = ChooserKind::OpenFile;
  std::string title;
  fs::path start_folder;             // empty: the toolkit's choice
  std::vector<FileFilter> filters;   // file dialogs only; none: every file
  // The label of the caller's window. The dialog is not tied to it, but closing that window
  // cancels the dialog, since nobody would receive the answer.
  std::string owner;
  // Save dialogs: the file name offered; overwriting a file is confirmed by the user.
  std::string suggested_name = {};
};

// A child web view laid over a window's own view, as the chat's browser tabs are. It has a
// content manager and network session of its own: the command bridge is never in it. The
// handlers run on the main thread.
struct ChildWebViewSpec {
  std::string label;
  std::string parent;  // the window's label
  std::string url;
  double x = 0, y = 0, width = 1, height = 1;  // logical pixels inside the window
  std::optional<std::string> init_script = std::nullopt;  // top-level documents only
  std::optional<std::string> user_agent = std::nullopt;
  std::function<bool(const std::string& url)> navigation_allowed;
  std::function<void(const std::string& url, bool loading)> on_page_load;
  std::function<void(const std::string& title)> on_title;
  // A page asked for a new window; the request itself is always denied.
  std::function<void(const std::string& url)> on_new_window;
};

// What a host answers for a child web view while it has none (the browser host).
inline constexpr std::string_view kNoChildWebViews =
    "вкладки браузера открываются только в окне приложения: в режиме --browser их нет";

class Shell {
 public:
  virtual ~Shell() = default;

  virtual const AppContext& context() const = 0;
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;

  // Sends an event to every page listening for `event`.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Runs `fn` on the main (event-loop) thread.
  virtual void post_main(std::function<void()> fn) = 0;
  // Asks the event loop to stop; the exit callback then runs once.
  virtual void request_exit(int code) = 0;

  // Windows, by label. Each request fails with text when the window cannot do it.
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<bool> window_is_visible(std::string_view label) = 0;
  virtual Status window_show(std::string_view label) = 0;
  virtual Status window_hide(std::string_view label) = 0;
  virtual Status window_focus(std::string_view label) = 0;
  virtual Result<bool> window_is_fullscreen(std::string_view label) = 0;
  virtual Status window_set_fullscreen(std::string_view label, bool on) = 0;
  // The native window of a label, on the main thread only and only until control goes back to
  // the event loop (windows may close then). A host without windows fails with its reason.
  virtual Result<NativeWindow*> native_window(std::string_view label) {
    return fail(fmt::format("no native window {} in this shell", label));
  }
  // Labels of the windows that show a web view.
  virtual std::vector<std::string> window_labels() { return {}; }

  // Opens a URL in the user's default browser; the error text says why it could not.
  virtual Status open_url(std::string_view url) = 0;

  // Desktop integration
  // What a host cannot do fails with the code kNoDesktop and a text that says so; the defaults
  // are those of a host without a desktop.

  // Opens a local folder or file with the desktop's default handler (the file manager).
  virtual Status open_path(const fs::path& path) { return open_url(path.string()); }

  // The tray icon, at most one per id.
  virtual bool tray_exists(std::string_view /*id*/) { return false; }
  virtual Status tray_create(TraySpec spec);
  // Replaces the whole menu of an existing icon.
  virtual Status tray_set_menu(std::string_view id, std::vector<MenuEntry> menu);
  // False when there was no such icon.
  virtual bool tray_remove(std::string_view /*id*/) { return false; }
  // Whether the desktop runs something that shows tray icons. Without one an icon is never seen,
  // so a hidden window could not be brought back. A host that cannot tell answers true.
  virtual bool tray_host_present() { return true; }

  // Global shortcuts. `accelerator` is in the accelerator syntax of parse_accelerator; the
  // handler runs on the main thread for each press.
  virtual Status shortcut_register(std::string_view accelerator, std::function<void()> on_press);
  virtual Status shortcuts_unregister_all() { return {}; }

  // Shows a native dialog and blocks until it closes: the chosen path, or nullopt when the user
  // cancelled, when the owner window closed or when the application began to exit meanwhile.
  // Callable from the main thread (a synchronous command) and from any other thread.
  virtual Result<std::optional<fs::path>> choose_path(const ChooserRequest& request);

  // Child web views, by label; callable from any thread. Callbacks run on the main thread, and
  // are dropped without a call when the view goes away first.
  virtual bool has_child_webviews() { return false; }
  virtual bool child_webview_exists(std::string_view /*label*/) { return false; }
  virtual Status child_webview_add(ChildWebViewSpec /*spec*/) { return fail(std::string(kNoChildWebViews)); }
  virtual Status child_webview_navigate(std::string_view /*label*/, const std::string& /*url*/) {
    return fail(std::string(kNoChildWebViews));
  }
  virtual Status child_webview_set_bounds(std::string_view /*label*/, double /*x*/, double /*y*/, double /*w*/,
                                          double /*h*/) {
    return fail(std::string(kNoChildWebViews));
  }
  virtual Status child_webview_set_visible(std::string_view /*label*/, bool /*on*/) {
    return fail(std::string(kNoChildWebViews));
  }
  virtual Status child_webview_close(std::string_view /*label*/) { return fail(std::string(kNoChildWebViews)); }
  virtual Status child_webview_reload(std::string_view /*label*/) { return fail(std::string(kNoChildWebViews)); }
  virtual Status child_webview_set_zoom(std::string_view /*label*/, double /*factor*/) {
    return fail(std::string(kNoChildWebViews));
  }
  // Evaluates a script; `done` gets the JSON text of its completion value, or the page's error.
  virtual Status child_webview_evaluate(std::string_view /*label*/, const std::string& /*script*/,
                                        std::function<void(Result<std::string>)> /*done*/) {
    return fail(std::string(kNoChildWebViews));
  }
  // A PNG picture of what the view shows.
  virtual Status child_webview_snapshot(std::string_view /*label*/,
                                        std::function<void(Result<std::string>)> /*done*/) {
    return fail(std::string(kNoChildWebViews));
  }
};


// The chosen path as text (U+FFFD for what is not UTF-8), or "" when the dialog was cancelled.
Result<std::string> choose_path_text(Shell& shell, const ChooserRequest& request);

// A plugin of the desktop shell. Plugins whose work comes later are registered and inert.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once the shell runs, before the setup hook.
  virtual void start(Shell&) {}
  // Answers a plugin command ("plugin:NAME|cmd") allowed by the permission table; false when
  // the plugin has no such command.
  virtual bool handle(Shell&, std::string_view /*command*/, const Json& /*args*/,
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
  AppBuilder& on_window_event(std::function<void(Shell&, WindowEvent&)> fn);
  AppBuilder& setup(std::function<Status(Shell&)> fn);
  // The single handler of the application's own commands; false: not a command of the table.
  AppBuilder& invoke_handler(std::function<bool(Shell&, Invocation)> fn);

  StateRegistry& states() { return *states_; }
  std::vector<std::string> plugin_names() const;

  // Builds the application from the context; then `run` starts the event loop on this thread
  // and returns the exit code once the loop has stopped and `on_run_event(Exit)` has run.
  Result<int> run(AppContext context, std::function<void(Shell&, RunEvent)> on_run_event);

 private:
  struct Impl;
  // Shared so that quit can keep them alive for tasks that outlast it.
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<StateRegistry> states_;
};

// ---------------------------------------------------------------------------------------------
// Secrets: named text entries of one service in the user's keyring.

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of an entry; nullopt when there is none.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view target) = 0;
  // Creates or replaces an entry. `user` is the entry's own name, kept beside it.
  virtual Status set(std::string_view service, std::string_view target, std::string_view user,
                     std::string_view secret) = 0;
  // False when there was no entry.
  virtual Result<bool> remove(std::string_view service, std::string_view target) = 0;
  virtual Result<bool> exists(std::string_view service, std::string_view target) {
    auto got = VQ_TRY(get(service, target));
    return got.has_value();
  }
};

// The Secret Service keyring (libsecret), connected on first use. Where none answers, entries
// live in this process's memory until it ends, after one warning; never in a file.
std::shared_ptr<SecretStore> make_system_secret_store();
// Entries in memory only (unit tests, and the headless fallback).
std::shared_ptr<SecretStore> make_memory_secret_store();

// Opens a URL or path with the desktop's default handler (xdg-open). Its exit status within
// `wait` decides success; one still running then counts as started and is reaped in the
// background.
inline constexpr std::chrono::milliseconds kOpenUrlWait{3000};
Status open_url_with_desktop(std::string_view url, Runtime& runtime, std::chrono::milliseconds wait = kOpenUrlWait);

// ---------------------------------------------------------------------------------------------
// Processes

// A started child process.
struct ChildProcess {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnSpec {
  std::string program;             // a path, or a name found by the system's rules
  std::vector<std::string> args;   // not including the program
  std::optional<std::vector<std::pair<std::string, std::string>>> env;  // nullopt: inherit
  std::vector<std::pair<std::string, std::string>> env_overrides;       // applied on top
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
};

// Starts the child in a process group of its own, descriptors close-on-exec.
Result<ChildProcess> spawn_process(const SpawnSpec& spec);
// Ends the child and every descendant (its process group and the descendants found in /proc):
// SIGTERM, a short grace, then SIGKILL; then reaps the child. Never fails.
void end_process_tree(ChildProcess& child, std::chrono::milliseconds grace = std::chrono::milliseconds(300));
// Closes the pipe descriptors the child still has open.
void close_child_pipes(ChildProcess& child);
// Waits for the child to end; its exit status, or -1.
int wait_child(ChildProcess& child);
// Asks without waiting whether the child has ended: its exit status once it has (the child is
// then reaped), none while it runs, or the system's error text.
Result<std::optional<int>> try_wait_child(ChildProcess& child);

// ---------------------------------------------------------------------------------------------
// Desktop integration: launch at login, link schemes, keep-awake and single instance

// An entry that starts the application: the file `<identifier>.desktop` of a desktop-entry
// folder.
struct LaunchEntry {
  std::string identifier;  // "com.velquin.desktop"
  std::string name;        // "Velquin Desktop"
  fs::path program;
  std::vector<std::string> args;
};

// The executable of this process.
Result<fs::path> current_executable();
// The Exec value of a desktop entry for the program and its arguments, quoted and escaped.
Result<std::string> desktop_exec_value(const fs::path& program, const std::vector<std::string>& args);

// $XDG_CONFIG_HOME (or ~/.config) / autostart / <identifier>.desktop.
fs::path autostart_entry_path(std::string_view identifier);
Status autostart_enable(const LaunchEntry& entry);
// Removing an entry that is not there succeeds.
Status autostart_disable(std::string_view identifier);
// An entry the desktop would start: present, not hidden and not switched off.
Result<bool> autostart_is_enabled(std::string_view identifier);

// Writes $XDG_DATA_HOME (or ~/.local/share) / applications / <identifier>.desktop handling
// `scheme://` links and asks xdg-mime to make it their default handler.
Status register_url_schemes(const LaunchEntry& entry, const std::vector<std::string>& schemes);

// Holds the system awake (idle sleep is refused) until destroyed; the display may still blank.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // The service that granted it ("org.freedesktop.login1", …).
  virtual std::string_view service() const = 0;
};
// logind on the system bus first, then the session's own inhibitors. The error lists what each
// refused.
Result<std::unique_ptr<SleepInhibitor>> inhibit_idle_sleep(std::string_view who, std::string_view why);

// One instance per user: the first launch listens on a Unix socket in the runtime folder; a
// later one hands its arguments and working folder over and ends.
struct SecondLaunch {
  std::vector<std::string> args;  // the program's own path first
  std::string cwd;
};

class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Starts delivering second launches (each on the calling thread of `deliver`'s choosing).
  virtual void start(std::function<void(SecondLaunch)> deliver) = 0;
};

struct InstanceClaim {
  std::unique_ptr<InstanceListener> listener;  // set: this is the first instance
  bool handed_over = false;                    // true: the running instance took the launch
};

// Makes sure $XDG_RUNTIME_DIR names a private folder of this user: the one named, made when
// missing, else a private folder under the temporary folder, which the variable then names. The
// error says which folder is missing and why no other could be made.
Result<fs::path> prepare_runtime_dir();

// $XDG_RUNTIME_DIR / <identifier> / instance.sock; without a runtime folder a private folder
// of this user under the temporary folder.
fs::path instance_socket_path(std::string_view identifier);
Result<InstanceClaim> claim_single_instance(std::string_view identifier, const SecondLaunch& launch);

// The single-instance plugin: hands each second launch to `on_second` on the main thread.
std::unique_ptr<Plugin> make_single_instance_plugin(std::unique_ptr<InstanceListener> listener,
                                                    std::function<void(Shell&, const SecondLaunch&)> on_second);

}  // namespace velquin::platform
