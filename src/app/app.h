// Start-up and exit of the application: the run function the process entry calls, the setup
// hook, the main window's close handling, and the exit clean-up.
#pragma once

#include <chrono>

#include "base/base.h"
#include "lib/account/account.h"
#include "lib/commands/commands.h"
#include "lib/shell/shell.h"
#include "app_framework/app_framework.h"
#include "platform/platform.h"
#include "platform/instance/instance.h"
#include "updater/updater.h"

namespace velquin::app {

struct AppOptions {
  app_framework::HostOptions host;
  // How long after the setup hook the main window is shown if the front end has not shown it.
  std::chrono::milliseconds show_fallback{4000};
  std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();
  // The command line (the program first) and working folder: a restart runs the program again
  // with it, and a second launch hands it to the running instance.
  std::vector<std::string> args;
  std::string cwd;
};

// Runs the application until it exits; the process exit code.
int run(AppOptions options);

// Every command handler of the program, registered once.
const commands::CommandTable& command_table();

// Registers the fourteen managed state objects in their order.
void register_managed_state(app_framework::AppBuilder& builder);
// The ten plugins of the desktop shell, in their order. `instance`: the listener of this first
// instance, when it claimed one; `relaunch` is what the process plugin's restart asks for.
void register_plugins(app_framework::AppBuilder& builder, std::unique_ptr<platform::InstanceListener> instance = nullptr,
                      std::shared_ptr<updater::Relaunch> relaunch = std::make_shared<updater::Relaunch>());

Status setup_hook(platform::Shell& shell, std::chrono::milliseconds show_fallback);
void on_main_window_event(platform::Shell& shell, platform::WindowEvent& event);
// A second launch handed over by the single-instance plugin.
void on_second_launch(platform::Shell& shell, const platform::SecondLaunch& launch);
// The native listener of "deep-link://new-url": a JSON array of URLs.
void on_deep_link_urls(platform::Shell& shell, account::PendingSignIns& pending, const Json& payload);
// Registers the configured link schemes with the desktop; a failure is only logged.
void register_deep_link_schemes(platform::Shell& shell);

// The same with the waits of the window threads given (tests shorten them).
void on_main_window_event(platform::Shell& shell, platform::WindowEvent& event, const shell::WindowSettings& settings);
// Stops every long-lived child the application started, in its fixed order.
void exit_cleanup(platform::Shell& shell);

// The browser host keeps one port between runs, so that its origin (and with it the page's
// storage) survives a restart. Used when none is asked for on the command line.
inline constexpr int kDefaultBrowserPort = 47615;
// VELQUIN_BROWSER_PORT, else the port the last run listened on (kept in the data folder), else
// kDefaultBrowserPort.
int preferred_browser_port();
void remember_browser_port(int port);
// Points the host at the preferred port, falling back to a free one when it is taken, and keeps
// the port it listens on for the next run.
void use_stable_browser_port(app_framework::HostOptions& host);
// Keeps the browser host's launch token per port in this user's runtime folder while the core runs,
// so that the pages of a core that died go on with the one started again on the same port; a core
// that ends cleanly (a quit, a restart in place) lets it go, and the next one has a new token.
void keep_browser_token(app_framework::HostOptions& host);

// When the heap's freed pages and the stores' page caches go back to the system. Pages poll, so
// an answer is no sign that the user is at work: only calls other than the page's routine polls
// count. Once such calls have stopped for `quiet`, one trim; while they go on, a trim whenever
// the resident heap has grown by `growth` since the last one. Looks come every `look_every`
// while there has been work since the last quiet trim, and only then. Times are given, so tests
// move the clock themselves.
struct HeapTrimSettings {
  std::chrono::milliseconds quiet{std::chrono::seconds(30)};
  std::chrono::milliseconds look_every{std::chrono::seconds(5)};
  std::size_t growth = std::size_t{32} << 20;
};

class HeapTrimRule {
 public:
  using Clock = std::chrono::steady_clock;
  using Settings = HeapTrimSettings;
  struct Look {
    bool trim = false;
    bool again = false;  // look again after look_every
  };

  explicit HeapTrimRule(Settings settings = {}) : settings_(settings) {}

  // A call was answered; true when a look is to be scheduled now (none is).
  bool answered(Clock::time_point now, bool routine_poll);
  // A scheduled look, with the resident heap's size now.
  Look look(Clock::time_point now, std::size_t resident);
  // A trim was made; the resident heap's size after it.
  void trimmed(std::size_t resident) { baseline_ = resident; }
  std::chrono::milliseconds look_every() const { return settings_.look_every; }

 private:
  Settings settings_;
  Clock::time_point last_work_{};
  bool looking_ = false;
  bool quiet_trimmed_ = true;
  std::optional<std::size_t> baseline_;  // the resident heap after the last trim, or its least since
};

// The commands a page calls on a timer while nobody uses it.
bool is_routine_poll(std::string_view command);

// Runs `fn` on a new thread with an 8 MiB stack and waits for it.
Result<app_framework::AppContext> build_context_on_large_stack();

}  // namespace velquin::app
