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

// Runs `fn` on a new thread with an 8 MiB stack and waits for it.
Result<app_framework::AppContext> build_context_on_large_stack();

}  // namespace velquin::app
