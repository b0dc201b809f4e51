// The application shell's desktop side: the desktop state, links and folders, settings, tray,
// shortcuts, window modes, the edit menu, the icon and the front end's error log, with their
// commands. Folders, environment and child processes are in lib/shell/env, which needs no commands.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "platform/platform.h"
#include "platform/desktop/desktop.h"

namespace velquin::shell {

// ---------------------------------------------------------------------------------------------
// Desktop state

// How the keep-awake worker holds the system awake; the inhibitor lets it sleep again when
// destroyed.
using SleepInhibit = std::function<Result<std::unique_ptr<platform::SleepInhibitor>>()>;
// The system's inhibitor (logind, else the session's screen saver).
SleepInhibit system_sleep_inhibit();

// The keep-awake worker: a thread that holds an inhibitor until the worker is destroyed, which
// tells the thread to stop and waits for it.
class KeepAwakeWorker {
 public:
  // Starts the thread and waits for its start report: the inhibitor's refusal comes back as the
  // error, and a thread that ends without a report as "receiving on a closed channel".
  static Result<std::unique_ptr<KeepAwakeWorker>> start(SleepInhibit inhibit);
  ~KeepAwakeWorker();
  // The thread has not ended yet.
  bool running() const;

 private:
  struct Shared;
  KeepAwakeWorker(std::shared_ptr<Shared> shared, std::thread thread);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

struct DesktopState {
  Guarded<std::vector<std::string>> shortcuts;
  Guarded<std::unique_ptr<KeepAwakeWorker>> keep_awake;
  Guarded<bool> menu_bar{std::in_place, true};
  SleepInhibit sleep_inhibit = system_sleep_inhibit();
};

// ---------------------------------------------------------------------------------------------
// Desktop integration: links and folders, settings, tray, global shortcuts

inline constexpr std::string_view kTrayId = "velquin-desktop-tray";

// Un-minimises, shows and focuses the window "main"; failures are ignored.
void reveal_main_window(platform::Shell& shell);

// The launch entry of this executable, without arguments.
Result<platform::LaunchEntry> app_launch_entry();

// Opens what desktop_link_open accepts: web and mail links, trimmed.
Status open_note_link(platform::Shell& shell, std::string_view url);
// Opens what desktop_external_open accepts: the application's own fixed links.
Status open_external_link(platform::Shell& shell, std::string_view url);
bool external_link_allowed(std::string_view url);
// The data folder the front end opens: app_data_dir, or ~/.quorvanta/app-data without a home.
fs::path desktop_data_dir();
// Creates the folder with its parents and opens it; its path as text.
Result<std::string> open_folder(platform::Shell& shell, const fs::path& dir);
// The bare name a save dialog offers for a requested export name.
std::string export_file_name(std::string_view requested);
// Asks where to save the front end's export and writes it there: the path, or null when the
// user cancelled.
Result<Json> save_export_file(platform::Shell& shell, const std::string& caller_window, std::string_view file_name,
                              std::string_view contents);

Result<Json> desktop_settings(DesktopState& state);
// Writes or removes the autostart entry; the requested value.
Result<bool> set_launch_at_login(bool enabled);
Result<bool> set_keep_awake(DesktopState& state, bool enabled);
Result<bool> set_menu_bar(platform::Shell& shell, DesktopState& state, bool enabled);

// The tray icon with its two-item menu, unless it exists.
Status build_tray(platform::Shell& shell);
// The ten-entry menu of a read TrayState record.
std::vector<platform::MenuEntry> tray_menu(const Json& state);
Status tray_update(platform::Shell& shell, const Json& state);
void on_tray_menu_event(platform::Shell& shell, std::string_view id);
std::string tray_label(const Json& labels, std::string_view key, std::string_view builtin);

std::optional<std::string> normalize_accelerator(const std::optional<std::string>& text);
// Replaces the global shortcuts with those of a read ShortcutsPayload record.
Status set_shortcuts(platform::Shell& shell, DesktopState& state, const Json& payload);

void register_desktop_commands(commands::CommandTable& table);

// ---------------------------------------------------------------------------------------------
// Window modes and geometry

// The waits of the window threads and how they are started; tests shorten and join them.
struct WindowSettings {
  std::chrono::milliseconds fit_delay{180};
  std::chrono::milliseconds fullscreen_poll{50};
  int fullscreen_polls = 60;
  std::chrono::milliseconds settle{350};
  // Runs a window thread's body on a thread of its own that nobody joins.
  std::function<void(std::function<void()>)> spawn = spawn_window_thread;
  static void spawn_window_thread(std::function<void()> body);
};

struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// The size "workspace" grows a window of logical size w x h to; none when it is big enough.
std::optional<LogicalSize> workspace_size(double w, double h);
// The size of a fixed mode: "setup", or any other text but "workspace".
LogicalSize fixed_mode_size(std::string_view mode);
// The logical position that centres a window of that size on the monitor's whole area.
LogicalPosition centred_on_monitor(const platform::Monitor& monitor, LogicalSize size);
// Where the keep-on-monitor check moves a window (physical pixels); none when it stays.
std::optional<platform::PhysicalPosition> keep_on_monitor_target(const platform::Monitor& monitor,
                                                                  platform::PhysicalPosition position,
                                                                  platform::PhysicalSize size, bool force);

// These run on the main thread.
Status window_set_mode(platform::Shell& shell, const std::string& label, std::string_view mode,
                       const WindowSettings& settings = {});
Status window_apply_fixed_size(platform::Shell& shell, const std::string& label, LogicalSize size,
                               const WindowSettings& settings = {});
Status window_fit_to_monitor(platform::NativeWindow& window, LogicalSize size);
Status window_toggle_maximize(platform::NativeWindow& window);
void spawn_window_fit_thread(platform::Shell& shell, const std::string& label, bool force,
                             const WindowSettings& settings = {});
// Hides the window once it has left fullscreen, on a thread of its own.
void spawn_hide_after_fullscreen_exit(platform::Shell& shell, const std::string& label,
                                      const WindowSettings& settings = {});
// The quick-access toggle: hides a visible, focused main window, else brings it forward.
void show_main_window(platform::Shell& shell);

// Thread bodies; each hands its window calls to the main thread.
void keep_window_on_monitor_thread(platform::Shell& shell, const std::string& label, bool force,
                                   const WindowSettings& settings);
void resize_after_fullscreen_exit_thread(platform::Shell& shell, const std::string& label, LogicalSize size,
                                         const WindowSettings& settings);
void hide_after_fullscreen_exit_thread(platform::Shell& shell, const std::string& label,
                                       const WindowSettings& settings);

// The window commands of the calling window.
void register_window_commands(commands::CommandTable& table);

// ---------------------------------------------------------------------------------------------
// Edit context menu

// The entries of the edit menu, top to bottom; `labels` is the read EditMenuLabels record.
std::vector<platform::EditMenuEntry> edit_menu_entries(bool editable, const std::optional<Json>& labels);
void register_edit_menu_command(commands::CommandTable& table);

// ---------------------------------------------------------------------------------------------
// Application icon

// "orb", "quorvanta" or "default" for a requested text.
std::string choose_icon_variant(std::string_view text);
// The embedded PNG bytes of "orb" or "quorvanta" (1024 x 1024), or of the application's own icon
// at one icon-theme size ("hicolor/48"); empty for any other name.
std::string_view icon_png(std::string_view name);
// The icon-theme sizes the application's own icon is embedded at.
std::span<const int> theme_icon_sizes();
// Writes the application's icon as `icons_dir`/hicolor/<N>x<N>/apps/<identifier>.png for every
// theme size, leaving the files that already hold the same bytes alone.
Status install_theme_icons(const fs::path& icons_dir, std::string_view identifier);
// $XDG_DATA_HOME (or ~/.local/share) / icons.
fs::path user_icons_dir();
// Installs the theme icons the tray names, where the host has windows; a failure is logged.
void install_app_icons(platform::Shell& shell);
// app_data_dir / dock-icon: the kept choice.
fs::path dock_icon_path();
Status apply_app_icon(platform::Shell& shell, std::string_view variant);
// Applies the kept choice, or the application's own icon, to the open windows; every failure is
// ignored.
void apply_saved_app_icon(platform::Shell& shell);
// The command: applies the chosen variant, keeps it, and answers its name.
Result<std::string> set_dock_icon(platform::Shell& shell, std::string_view icon);
void register_app_icon_command(commands::CommandTable& table);

// ---------------------------------------------------------------------------------------------
// Front-end error log and deployment descriptor

// Appends "unix:{seconds} v{version} {entry}\n" to webview-errors.log in app_logs_dir, starting the
// file afresh when it has grown past 1 MiB.
Status append_webview_error_log(std::string_view message);
// The entry text of a message: its first 8,000 characters, line feeds shown as " ⏎ ".
std::string webview_error_entry(std::string_view message);
Json deployment_descriptor();

// The maker's site origin the pages link to and show: VELQUIN_SITE_ORIGIN (or its VITE_ form) as
// an origin when it is an http or https address, else the built-in https://velquin.app.
std::string site_origin();

// Registers the shell's own commands.
void register_shell_commands(commands::CommandTable& table);

}  // namespace velquin::shell
