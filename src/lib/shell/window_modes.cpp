/*
 * Switches a window between the resizable workspace and the fixed sizes, and keeps it on its
 * monitor. Native window calls belong on the main thread, while the waits happen on threads of
 * their own, which hand each call back through on_main. window_set_mode picks the path; a fixed
 * mode asked for in fullscreen first leaves fullscreen and is resized later by such a thread.
 * After most changes a delayed check looks at the position once more. The threads hold the shell
 * by reference, so it must outlive them, but copy label and settings.
 */
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "lib/shell/shell.h"

namespace velquin::shell {

using platform::Monitor;
using platform::NativeWindow;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Shell;

namespace {

constexpr LogicalSize kWorkspaceMin{980, 640};
constexpr LogicalSize kWorkspaceSize{1280, 820};
constexpr LogicalSize kSetupSize{1040, 680};
constexpr LogicalSize kCompactSize{500, 620};
// A workspace grown from a narrower window than this is centred at once.
constexpr double kCentreBelowWidth = 1100;

// Zero, negative, infinite, NaN and subnormal factors become 1.0, because the callers divide by
// the result.
double usable_scale(double s) { return std::isnormal(s) && s > 0 ? s : 1.0; }

// Runs `fn` on the main thread and waits for its answer; `fn` returns a Result or Status.
template <class F>
auto on_main(Shell& shell, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  shell.post_main([done, fn = std::move(fn)]() mutable {
    try {
      done->set_value(fn());
    } catch (const std::exception& e) {
      // An exception from `fn` becomes a failed answer for the waiting thread and does not escape
      // into the main loop.
      done->set_value(fail(e.what()));
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("the application is closing");
  }
}

// Looks the window up by label inside the main-thread task, so a thread that has slept does not
// use a pointer from before its wait. Capturing by reference is enough, since on_main blocks until
// the answer is there.
template <class F>
auto with_window(Shell& shell, const std::string& label, F fn) {
  return on_main(shell, [&shell, &label, &fn]() -> decltype(fn(std::declval<NativeWindow&>())) {
    auto* w = VQ_TRY(shell.native_window(label));
    return fn(*w);
  });
}

// The answer can still be empty when there is no primary monitor either. An error from the first
// query is passed on without trying the primary one.
Result<std::optional<Monitor>> monitor_of(NativeWindow& w) {
  auto current = VQ_TRY(w.current_monitor());
  if (current) return current;
  return w.primary_monitor();
}

// With the default settings this waits for up to 60 polls of 50 ms, about 3 seconds. A failed
// query ends the wait like a finished exit, and after the last poll the callers go on regardless.
void wait_fullscreen_exit(Shell& shell, const std::string& label, const WindowSettings& s) {
  for (int i = 0; i < s.fullscreen_polls; ++i) {
    auto fullscreen = on_main(shell, [&] { return shell.window_is_fullscreen(label); });
    if (!fullscreen || !*fullscreen) return;
    std::this_thread::sleep_for(s.fullscreen_poll);
  }
}

void start_thread(const WindowSettings& s, std::function<void()> body) { s.spawn(std::move(body)); }

// Undoes what window_apply_fixed_size set: the window may be resized and maximised again and gets
// the workspace minimum.
Status apply_workspace_mode(Shell& shell, const std::string& label, NativeWindow& w, const WindowSettings& s) {
  VQ_TRY_STATUS(w.set_resizable(true));
  VQ_TRY_STATUS(w.set_maximizable(true));
  VQ_TRY_STATUS(w.set_min_size(kWorkspaceMin.width, kWorkspaceMin.height));
  bool maximized = w.is_maximized().value_or(false);
  bool fullscreen = w.is_fullscreen().value_or(false);
  // A maximised or fullscreen window is not resized; just the delayed check runs. A state that
  // cannot be read counts as neither.
  if (maximized || fullscreen) {
    spawn_window_fit_thread(shell, label, false, s);
    return {};
  }
  double scale = usable_scale(w.scale_factor().value_or(1.0));
  auto outer = VQ_TRY(w.outer_size());
  // outer_size is in physical pixels but the limits are logical: 1500 pixels at scale 1.5 are
  // 1000, which is below 1280 and makes the window grow.
  double width = static_cast<double>(outer.width) / scale;
  double height = static_cast<double>(outer.height) / scale;
  if (auto grown = workspace_size(width, height)) {
    VQ_TRY_STATUS(w.set_size(grown->width, grown->height));
    // Tests the width before growth. Windows from the setup (1040) and compact (500) sizes are
    // centred, now and again after the delay; one 1150 wide grows but keeps its place unless it
    // leaves the work area.
    if (width < kCentreBelowWidth) {
      (void)window_fit_to_monitor(w, *grown);
      spawn_window_fit_thread(shell, label, true, s);
    }
  }
  spawn_window_fit_thread(shell, label, false, s);
  return {};
}

Status apply_fixed_mode(Shell& shell, const std::string& label, NativeWindow& w, LogicalSize size,
                        const WindowSettings& s) {
  bool fullscreen = VQ_TRY(w.is_fullscreen());
  if (!fullscreen) return window_apply_fixed_size(shell, label, size, s);
  VQ_TRY_STATUS(w.set_fullscreen(false));
  // Success is returned before the resize has happened; errors on that thread are dropped.
  start_thread(s, [&shell, label, size, s] { resize_after_fullscreen_exit_thread(shell, label, size, s); });
  return {};
}

// Whatever the mode steps did, a hidden window comes forward.
void show_if_hidden(NativeWindow& w) {
  // When the visibility cannot be read, the window is left as it is.
  auto visible = w.is_visible();
  if (!visible || *visible) return;
  (void)w.show();
  (void)w.focus();
}

}  // namespace

void WindowSettings::spawn_window_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "velquin-desktop: the window thread was not created: %s\n", e.what());
    std::abort();
  }
}

// Each side grows by itself: 1400 x 700 becomes 1400 x 820. The half unit absorbs rounding from
// the division by the scale, so a width of 1279.6 counts as enough.
std::optional<LogicalSize> workspace_size(double w, double h) {
  LogicalSize grown{std::max(w, kWorkspaceSize.width), std::max(h, kWorkspaceSize.height)};
  if (grown.width > w + 0.5 || grown.height > h + 0.5) return grown;
  return std::nullopt;
}

LogicalSize fixed_mode_size(std::string_view mode) { return mode == "setup" ? kSetupSize : kCompactSize; }

// The monitor is given in physical pixels and the result is logical. For a 2560 x 1440 monitor at
// x 2560, y 0 and scale 2, a 500 x 620 window goes to 1280 + 390 = 1670 and 50. A window larger
// than the monitor starts at its top left corner.
LogicalPosition centred_on_monitor(const Monitor& m, LogicalSize size) {
  double s = usable_scale(m.scale_factor);
  double x = static_cast<double>(m.position.x) / s +
             std::max(0.0, (static_cast<double>(m.size.width) / s - size.width) / 2);
  double y = static_cast<double>(m.position.y) / s +
             std::max(0.0, (static_cast<double>(m.size.height) / s - size.height) / 2);
  return {x, y};
}

// A window that sticks out is centred in the work area, not pushed back by the shortest way. With
// an area of 1920 x 1040 at (0, 40), a 500 x 620 window at (1600, 100) ends at 2100 and moves to
// (710, 250). `force` centres it even when it fits; a window larger than the area goes to the
// area's corner.
std::optional<PhysicalPosition> keep_on_monitor_target(const Monitor& m, PhysicalPosition p, PhysicalSize size,
                                                       bool force) {
  const auto [ax, ay] = m.work_position;
  const auto [aw, ah] = m.work_size;
  bool inside = p.x >= ax && p.y >= ay && p.x + size.width <= ax + aw && p.y + size.height <= ay + ah;
  if (inside && !force) return std::nullopt;
  std::int64_t dx = std::max<std::int64_t>(0, (aw - size.width) / 2);
  std::int64_t dy = std::max<std::int64_t>(0, (ah - size.height) / 2);
  return PhysicalPosition{ax + dx, ay + dy};
}

Status window_set_mode(Shell& shell, const std::string& label, std::string_view mode, const WindowSettings& s) {
  auto* w = VQ_TRY(shell.native_window(label));
  Status result = mode == "workspace" ? apply_workspace_mode(shell, label, *w, s)
                                      : apply_fixed_mode(shell, label, *w, fixed_mode_size(mode), s);
  show_if_hidden(*w);
  return result;
}

Status window_apply_fixed_size(Shell& shell, const std::string& label, LogicalSize size, const WindowSettings& s) {
  auto* w = VQ_TRY(shell.native_window(label));
  // Resizable only for the moment of the resize: a fixed window takes no size otherwise.
  VQ_TRY_STATUS(w->unmaximize());
  VQ_TRY_STATUS(w->set_resizable(true));
  // The minimum is lowered before the resize: the one left by the workspace, 980 x 640, is larger
  // than the compact size.
  VQ_TRY_STATUS(w->set_min_size(size.width, size.height));
  VQ_TRY_STATUS(w->set_size(size.width, size.height));
  VQ_TRY_STATUS(w->set_resizable(false));
  VQ_TRY_STATUS(w->set_maximizable(false));
  Status fitted = window_fit_to_monitor(*w, size);
  // Started even when the first placement failed, so the position gets a second try; the caller
  // still receives the first result.
  spawn_window_fit_thread(shell, label, true, s);
  return fitted;
}

// With no monitor known, centring is left to the platform.
Status window_fit_to_monitor(NativeWindow& w, LogicalSize size) {
  auto monitor = VQ_TRY(monitor_of(w));
  if (!monitor) return w.center();
  auto at = centred_on_monitor(*monitor, size);
  return w.set_position(at.x, at.y);
}

Status window_toggle_maximize(NativeWindow& w) {
  bool maximized = VQ_TRY(w.is_maximized());
  return maximized ? w.unmaximize() : w.maximize();
}

void spawn_window_fit_thread(Shell& shell, const std::string& label, bool force, const WindowSettings& s) {
  start_thread(s, [&shell, label, force, s] { keep_window_on_monitor_thread(shell, label, force, s); });
}

void spawn_hide_after_fullscreen_exit(Shell& shell, const std::string& label, const WindowSettings& s) {
  start_thread(s, [&shell, label, s] { hide_after_fullscreen_exit_thread(shell, label, s); });
}

// Sleeps first, so that it judges the position and size the window has after the delay and not
// those at the moment of the request. If the monitor or the geometry cannot be read, the window
// stays where it is.
void keep_window_on_monitor_thread(Shell& shell, const std::string& label, bool force, const WindowSettings& s) {
  std::this_thread::sleep_for(s.fit_delay);
  (void)with_window(shell, label, [force](NativeWindow& w) -> Status {
    auto monitor = monitor_of(w);
    if (!monitor || !*monitor) return {};
    auto position = w.outer_position();
    auto size = w.outer_size();
    if (!position || !size) return {};
    if (auto target = keep_on_monitor_target(**monitor, *position, *size, force)) (void)w.set_physical_position(*target);
    return {};
  });
}

void resize_after_fullscreen_exit_thread(Shell& shell, const std::string& label, LogicalSize size,
                                         const WindowSettings& s) {
  wait_fullscreen_exit(shell, label, s);
  // The extra pause follows the exit from fullscreen, so the new size is not applied the moment
  // the flag changes. window_apply_fixed_size then starts a delayed fit of its own.
  std::this_thread::sleep_for(s.settle);
  (void)on_main(shell, [&] { return window_apply_fixed_size(shell, label, size, s); });
}

void hide_after_fullscreen_exit_thread(Shell& shell, const std::string& label, const WindowSettings& s) {
  wait_fullscreen_exit(shell, label, s);
  std::this_thread::sleep_for(s.settle);
  (void)on_main(shell, [&] { return shell.window_hide(label); });
}

void show_main_window(Shell& shell) {
  auto found = shell.native_window("main");
  if (!found) return;
  NativeWindow& w = **found;
  bool visible = w.is_visible().value_or(false);
  // A minimised window may keep the focus flag; it still has to come back, not go away.
  bool minimized = w.is_minimized().value_or(false);
  auto focused = w.is_focused();
  // Hides only when all three are known to hold; a failed focus query brings the window forward
  // instead.
  if (focused && visible && *focused && !minimized) {
    (void)w.hide();
    return;
  }
  (void)w.unminimize();
  (void)w.show();
  (void)w.focus();
}

namespace {

using commands::Call;

// A command on the calling window: the one whose view made the call.
template <class F>
commands::Handler on_calling_window(F fn) {
  // The lookup happens on every call, so one registered handler serves whichever window calls it.
  // A failed lookup ends the command before `fn` runs.
  return [fn](Call& call) -> Result<Json> {
    auto* w = VQ_TRY(call.shell().native_window(call.caller().window_label));
    return fn(call, *w);
  };
}

// For commands without an answer: success gives null, and an error from `fn` passes through.
template <class F>
commands::Handler window_action(F fn) {
  return on_calling_window([fn](Call&, NativeWindow& w) -> Result<Json> {
    VQ_TRY_STATUS(fn(w));
    return Json(nullptr);
  });
}

template <class F>
commands::Handler window_flag(F fn) {
  return on_calling_window([fn](Call&, NativeWindow& w) -> Result<Json> { return Json(VQ_TRY(fn(w))); });
}

}  // namespace

void register_window_commands(commands::CommandTable& table) {
  table.on("window_close", window_action([](NativeWindow& w) { return w.close(); }));
  table.on("window_minimize", window_action([](NativeWindow& w) { return w.minimize(); }));
  table.on("window_start_dragging", window_action([](NativeWindow& w) { return w.start_dragging(); }));
  table.on("window_toggle_maximize", window_action([](NativeWindow& w) { return window_toggle_maximize(w); }));
  table.on("window_is_maximized", window_flag([](NativeWindow& w) { return w.is_maximized(); }));
  table.on("window_is_fullscreen", window_flag([](NativeWindow& w) { return w.is_fullscreen(); }));
  // The window reference goes unused, as window_set_mode looks the window up by its label, which
  // its delayed threads need as well.
  table.on("window_set_mode", on_calling_window([](Call& call, NativeWindow&) -> Result<Json> {
             VQ_TRY_STATUS(window_set_mode(call.shell(), call.caller().window_label, call.text("mode")));
             return Json(nullptr);
           }));
}

}  // namespace velquin::shell
