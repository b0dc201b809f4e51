// The desktop seam: windows and their views as the core sees them. The core never sees a GTK,
// WebKit or HTTP-server type; the hosts behind this header are the GTK/WebKitGTK window
// (linux/) and the token-guarded loopback host (browser_host/). Processes, secrets, desktop
// integration and the single instance have seams of their own beside this one; the
// application framework that runs a host is app_framework.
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

namespace velquin::app_framework {
struct AppContext;
class StateRegistry;
}  // namespace velquin::app_framework

namespace velquin::platform {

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

// An argument a host left as JSON text: a long array, with the text of each of its items.
struct ArgText {
  std::string key;
  std::string_view text;
  std::vector<std::string_view> items;
};

// One call of a named command. `args` is absent when the call carried raw bytes.
struct Invocation {
  std::string name;
  std::optional<Json> args;
  // Arguments beside `args` left unparsed (views into `arg_source`): a command that reads one
  // as its items' texts gets it so, any other gets it parsed into `args`.
  std::vector<ArgText> arg_texts;
  std::shared_ptr<const std::string> arg_source;
  Caller caller;
  // Answers the call exactly once: ok=true with the result, ok=false with the error value.
  std::function<void(bool ok, Json value)> respond;
  // Where an asynchronous command's body runs; the runtime's pool when empty. A host whose thread
  // waits for the answer anyway runs the body there, so the call passes no thread to another.
  std::function<void(std::function<void()> body)> run_async;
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

  virtual const app_framework::AppContext& context() const = 0;
  virtual app_framework::StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;

  // Sends an event to every page listening for `event`.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Sends an event to the page of window `label` alone, when that page listens for it; nothing
  // when no such window is open.
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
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

}  // namespace velquin::platform
