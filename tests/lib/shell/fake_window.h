// A native window that records what is asked of it, and a shell that lends such windows by label.
#pragma once

#include <mutex>

#include "lib/shell/shell.h"
#include "support/support.h"

namespace velquin::testing {

// Queries read the public fields and requests change them, both under `mu_`. A test touches the
// fields directly and without that lock, so it should do so only while no other thread is using
// the window.
class FakeWindow final : public platform::NativeWindow {
 public:
  // Every request, in order: "set_size 1280x820", "set_position 320,130", "show", …
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Forgets the requests only; the state they led to and `failing` stay.
  void clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Compares the whole text: "set_size" does not match a recorded "set_size 1280x820".
  bool called(std::string_view call) const {
    // Works on a copy. `calls` takes `mu_` itself, so holding it here as well would deadlock.
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

  // State, as the window system would report it.
  double scale = 1.0;
  platform::PhysicalPosition position{100, 100};
  platform::PhysicalSize size{620, 520};
  // Without a value the window reports that it has no such monitor, which is an answer and not an
  // error.
  std::optional<platform::Monitor> current;
  std::optional<platform::Monitor> primary;
  bool visible = true, focused = true, maximized = false, minimized = false, fullscreen = false;
  bool resizable = true, maximizable = true;
  // Fullscreen queries that still answer true after leaving fullscreen was asked.
  int fullscreen_lag = 0;
  // A request of this name fails with "refused: NAME".
  std::string failing;
  std::vector<platform::EditMenuEntry> menu;
  std::optional<platform::RgbaImage> icon;

  std::string title() override { return "Velquin Desktop"; }
  Result<bool> is_visible() override { return get(visible); }
  Result<bool> is_focused() override { return get(focused); }
  Result<bool> is_maximized() override { return get(maximized); }
  Result<bool> is_minimized() override { return get(minimized); }
  Result<bool> is_fullscreen() override {
    std::lock_guard lk(mu_);
    // The one query that `failing` can refuse; the others go through `get`, which does not look at
    // it.
    if (failing == "is_fullscreen") return fail("refused: is_fullscreen");
    // Imitates a window system that is slow to leave fullscreen. With a lag of 2, the queries
    // after `set_fullscreen(false)` answer true, true, false. While the window is still fullscreen
    // the lag is not used up.
    if (!fullscreen && fullscreen_lag > 0) {
      --fullscreen_lag;
      return true;
    }
    return fullscreen;
  }
  Result<bool> is_resizable() override { return get(resizable); }
  Result<bool> is_maximizable() override { return get(maximizable); }
  Result<bool> is_decorated() override { return false; }
  Result<double> scale_factor() override { return get(scale); }
  // Inner and outer values are the same, in keeping with a window that has no decorations.
  Result<platform::PhysicalPosition> inner_position() override { return get(position); }
  Result<platform::PhysicalPosition> outer_position() override { return get(position); }
  Result<platform::PhysicalSize> inner_size() override { return get(size); }
  Result<platform::PhysicalSize> outer_size() override { return get(size); }
  Result<std::optional<platform::Monitor>> current_monitor() override { return get(current); }
  Result<std::optional<platform::Monitor>> primary_monitor() override { return get(primary); }

  Status set_resizable(bool on) override { return act(fmt::format("set_resizable {}", on), [&] { resizable = on; }); }
  Status set_maximizable(bool on) override {
    return act(fmt::format("set_maximizable {}", on), [&] { maximizable = on; });
  }
  // The minimum is recorded but not enforced: a later `set_size` may go below it.
  Status set_min_size(double w, double h) override { return act(fmt::format("set_min_size {}x{}", w, h), [] {}); }
  Status set_size(double w, double h) override {
    return act(fmt::format("set_size {}x{}", w, h), [&] {
      // Requests are in logical units and the state in physical pixels: at scale 1.5, 1280x820 is
      // stored as 1920x1230. The cast drops fractions.
      size = {static_cast<std::int64_t>(w * scale), static_cast<std::int64_t>(h * scale)};
    });
  }
  Status set_position(double x, double y) override {
    return act(fmt::format("set_position {},{}", x, y), [&] {
      position = {static_cast<std::int64_t>(x * scale), static_cast<std::int64_t>(y * scale)};
    });
  }
  Status set_physical_position(platform::PhysicalPosition p) override {
    // Already in physical pixels, so the scale is not applied.
    return act(fmt::format("set_physical_position {},{}", p.x, p.y), [&] { position = p; });
  }
  // Leaves `position` as it was; a test can see only that it was asked.
  Status center() override { return act("center", [] {}); }
  Status maximize() override { return act("maximize", [&] { maximized = true; }); }
  Status unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
  Status minimize() override { return act("minimize", [&] { minimized = true; }); }
  Status unminimize() override { return act("unminimize", [&] { minimized = false; }); }
  // Changes nothing but `visible`. Bringing a minimised window forward also takes `unminimize` and
  // `focus`.
  Status show() override { return act("show", [&] { visible = true; }); }
  Status hide() override { return act("hide", [&] { visible = false; }); }
  Status focus() override { return act("focus", [&] { focused = true; }); }
  Status set_fullscreen(bool on) override { return act(fmt::format("set_fullscreen {}", on), [&] { fullscreen = on; }); }
  // The window object lives on and keeps answering; closing is only recorded.
  Status close() override { return act("close", [] {}); }
  Status start_dragging() override { return act("start_dragging", [] {}); }
  Status set_icon(const platform::RgbaImage& image) override { return act("set_icon", [&] { icon = image; }); }
  Status popup_edit_menu(std::span<const platform::EditMenuEntry> entries) override {
    // Copies the entries, since the span does not own them and the caller's list may be gone when
    // the test looks.
    return act("popup_edit_menu", [&] { menu.assign(entries.begin(), entries.end()); });
  }

 private:
  template <class T>
  Result<T> get(const T& v) const {
    // `v` refers to a member, so it is copied into the result while the lock is still held.
    std::lock_guard lk(mu_);
    return v;
  }
  template <class F>
  Status act(std::string call, F apply) {
    std::lock_guard lk(mu_);
    // The request's name is the text before the first space: "set_size" from "set_size 1280x820",
    // or the whole call when it has no arguments.
    std::string name = call.substr(0, call.find(' '));
    // Checked before recording, so a refused request neither shows up in `calls` nor changes the
    // state.
    if (!failing.empty() && failing == name) return fail("refused: " + name);
    calls_.push_back(std::move(call));
    // Runs with `mu_` held, so `apply` may set fields but must not call the window's own methods.
    apply();
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A shell whose windows are FakeWindows, created on first use by label.
class WindowShell : public FakeShell {
 public:
  // The reference stays good for the life of the shell: each window has its own allocation, so
  // adding labels does not move it, and none is removed.
  FakeWindow& window(const std::string& label = "main") {
    std::lock_guard lk(windows_mu_);
    auto& w = windows_[label];
    if (!w) w = std::make_unique<FakeWindow>();
    return *w;
  }
  Result<platform::NativeWindow*> native_window(std::string_view label) override {
    std::lock_guard lk(windows_mu_);
    auto it = windows_.find(std::string(label));
    // Does not create the window, unlike `window`, so that tests can ask for a label that does not
    // exist.
    if (it == windows_.end()) return fail(fmt::format("window {} not found", label));
    return it->second.get();
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lk(windows_mu_);
    std::vector<std::string> out;
    // The map is ordered, so labels come out sorted and not in the order of creation.
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  Result<bool> window_is_fullscreen(std::string_view label) override {
    // `native_window` has released `windows_mu_` by the time the window is asked, so the two locks
    // are never held together here. An unknown label returns its error at once.
    auto* w = VQ_TRY(native_window(label));
    return w->is_fullscreen();
  }
  Status window_hide(std::string_view label) override {
    auto* w = VQ_TRY(native_window(label));
    return w->hide();
  }

 private:
  std::mutex windows_mu_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

// Window settings without waits whose threads are kept to be run when the test says.
struct HeldThreads {
  // Shared with the `spawn` function of each settings object handed out, so threads started
  // through any copy land in this one list.
  std::shared_ptr<std::vector<std::function<void()>>> bodies = std::make_shared<std::vector<std::function<void()>>>();
  shell::WindowSettings settings() const {
    shell::WindowSettings s;
    s.fit_delay = s.fullscreen_poll = s.settle = std::chrono::milliseconds(0);
    // Stores the body instead of starting a thread; nothing runs until `run_all`.
    s.spawn = [b = bodies](std::function<void()> body) { b->push_back(std::move(body)); };
    return s;
  }
  std::size_t size() const { return bodies->size(); }
  // Runs the threads started so far, and those they start, in order.
  void run_all() {
    // Goes by index and reads the size anew each round, because a body may spawn another and grow
    // the vector, which would break iterators.
    for (std::size_t i = 0; i < bodies->size(); ++i) {
      // A copy, since growing the vector during the call could move the stored function away while
      // it runs.
      auto body = (*bodies)[i];
      body();
    }
    bodies->clear();
  }
};

inline platform::Monitor monitor_at(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, double scale = 1.0,
                                    std::int64_t panel = 0) {
  platform::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  // The panel takes its height from the top edge: a 1920x1080 monitor at 0,0 with a panel of 32
  // has its work area at 0,32, sized 1920x1048.
  m.work_position = {x, y + panel};
  m.work_size = {w, h - panel};
  m.scale_factor = scale;
  return m;
}

}  // namespace velquin::testing
