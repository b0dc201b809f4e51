// Desktop integration: opening with the desktop's handler, launch at login, link schemes and
// keep-awake.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace velquin::platform {

// Opens a URL or path with the desktop's default handler (xdg-open). Its exit status within
// `wait` decides success; one still running then counts as started and is reaped in the
// background.
inline constexpr std::chrono::milliseconds kOpenUrlWait{3000};
Status open_url_with_desktop(std::string_view url, Runtime& runtime, std::chrono::milliseconds wait = kOpenUrlWait);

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

// Whether the computer has a GPU the window can draw with: a DRM render node.
bool gpu_render_node_present();
// With no such GPU, tells the window toolkit not to look for a GL visual as it opens the display,
// which set the software GL driver up for nothing, a good part of a start. It changes the
// environment: call it before the toolkit starts and before any thread does.
void prepare_window_drawing();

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

}  // namespace velquin::platform
