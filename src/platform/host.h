// Internal to the platform folder: what both hosts share.
#pragma once

#include "platform/platform.h"

namespace velquin::platform {

struct HostHandlers {
  std::function<void(Shell&, WindowEvent&)> window_event;
  std::function<Status(Shell&)> setup;
  std::function<bool(Shell&, Invocation)> invoke;
};

// The parts of a running shell that do not depend on the window system.
class HostBase : public Shell {
 public:
  HostBase(AppContext ctx, StateRegistry& states, std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
           Runtime& runtime)
      : ctx_(std::move(ctx)), states_(states), plugins_(plugins), handlers_(std::move(handlers)), runtime_(runtime) {}

  const AppContext& context() const override { return ctx_; }
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }

  // Serves one call; runs on the main thread. `origin` is the calling page's origin.
  void serve_call(Invocation inv, std::string_view origin);
  // Starts the plugins and runs the setup hook; an error stops start-up.
  Status start();
  void fire_window_event(WindowEvent& e) {
    if (handlers_.window_event) handlers_.window_event(*this, e);
  }
  // Runs the event loop until it stops; the exit code.
  virtual int run_loop() = 0;

 private:
  // The shell's own application queries ("plugin:app|version" and the like).
  bool serve_app_query(std::string_view command, const std::function<void(bool, Json)>& respond);
  // The window queries of the permission table ("plugin:window|is_focused" and the like).
  bool serve_window_query(std::string_view command, const Json& args, const Caller& caller,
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

// The answer to one bridge call as both hosts send it: {"ok": true, "value"} or {"ok": false, "error"}.
Json bridge_reply(bool ok, const Json& value);

// The script every page of the desktop host gets before its own scripts: the command call and
// event listener the front end builds its bridge on.
extern const char kDesktopHostScript[];

}  // namespace velquin::platform
