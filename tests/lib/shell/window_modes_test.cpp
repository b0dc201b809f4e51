/*
 * Checks how the shell sizes, places, shows and hides its windows, first as plain geometry and
 * then through a fake window that records the calls made on it. Setting a mode changes the window
 * at once and leaves a later position check to a thread. HeldThreads keeps such threads until
 * run_all, so a test can look at the immediate calls and the delayed ones apart. Monitors,
 * refusals and a lag in leaving fullscreen are set on the fake beforehand. The last test goes
 * through the command table to check which window a command reaches.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "lib/shell/fake_window.h"

namespace velquin::shell {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;
using testing::FakeWindow;
using testing::HeldThreads;
using testing::monitor_at;
using testing::WindowShell;
using Calls = std::vector<std::string>;

TEST(WindowGeometry, WorkspaceGrowsOnlyWhatIsMoreThanHalfAPixelShort) {
  struct Case {
    double w, h;
    // No value means the window is left as it is. 1279.7 is 0.3 short of 1280 and stays, 1279.4 is
    // 0.6 short and grows. A side that is already larger is kept, so 1300x819.4 becomes 1300x820.
    std::optional<LogicalSize> grown;
  } cases[] = {
      {1000, 700, LogicalSize{1280, 820}}, {1200, 700, LogicalSize{1280, 820}}, {1400, 900, std::nullopt},
      {1279.7, 820, std::nullopt},         {1279.4, 820, LogicalSize{1280, 820}}, {1280, 819.6, std::nullopt},
      {1300, 819.4, LogicalSize{1300, 820}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    EXPECT_EQ(workspace_size(c.w, c.h), c.grown);
  }
}

TEST(WindowGeometry, FixedModesAreSetupAndEverythingElse) {
  EXPECT_EQ(fixed_mode_size("setup"), (LogicalSize{1040, 680}));
  // The name must match exactly. Another case or a trailing space makes it an unknown mode, which
  // gets the small fixed size instead of an error.
  for (std::string_view mode : {"", "Workspace", "Setup", "compact", "workspace "}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(fixed_mode_size(mode), (LogicalSize{500, 620}));
  }
}

TEST(WindowGeometry, CentresOnTheWholeMonitorInLogicalPixels) {
  struct Case {
    platform::Monitor monitor;
    LogicalSize size;
    // On the scaled monitor, 2560x1440 at 1920,0 with scale 2 is 1280x720 at 960,0 in logical
    // pixels, so x is 960 + (1280 - 500) / 2 = 1350 and y is (720 - 620) / 2 = 50. Where the
    // window is larger than the monitor the offset stops at 0, which keeps its top left corner
    // visible.
    LogicalPosition at;
  } cases[] = {
      {monitor_at(0, 0, 1920, 1080), {1280, 820}, {320, 130}},
      {monitor_at(0, 0, 1920, 1080, 1.0, 40), {1280, 820}, {320, 130}},  // the panel is not looked at
      {monitor_at(1920, 0, 2560, 1440, 2.0), {500, 620}, {1350, 50}},
      {monitor_at(0, 0, 1024, 768), {1280, 820}, {0, 0}},                   // larger than the monitor
      {monitor_at(-1280, 0, 1280, 1024), {500, 620}, {-890, 202}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} on {},{}", c.size.width, c.size.height, c.monitor.position.x, c.monitor.position.y));
    EXPECT_EQ(centred_on_monitor(c.monitor, c.size), c.at);
  }
}

TEST(WindowGeometry, KeepsTheWindowInsideTheWorkArea) {
  auto m = monitor_at(0, 0, 1920, 1080, 1.0, 40);  // work area 0,40 1920x1040
  struct Case {
    const char* name;
    PhysicalPosition at;
    PhysicalSize size;
    // Forcing centres a window that already lies inside the area; without it such a window is left
    // alone.
    bool force;
    // Centring counts from the work area's corner: for 1280x820, x is (1920 - 1280) / 2 = 320 and
    // y is 40 + (1040 - 820) / 2 = 150. For 1281x821 the halves 319.5 and 109.5 lose their
    // fractions, giving 319 and 149.
    std::optional<PhysicalPosition> moved;
  } cases[] = {
      {"inside stays", {100, 100}, {1280, 820}, false, std::nullopt},
      {"inside, forced, is centred", {100, 100}, {1280, 820}, true, PhysicalPosition{320, 150}},
      {"partly left is centred", {-50, 100}, {1280, 820}, false, PhysicalPosition{320, 150}},
      {"under the panel is centred", {100, 10}, {1280, 820}, false, PhysicalPosition{320, 150}},
      {"past the bottom is centred", {100, 300}, {1280, 820}, false, PhysicalPosition{320, 150}},
      {"wider than the area sits at its left edge", {100, 100}, {2000, 820}, false, PhysicalPosition{0, 150}},
      {"taller than the area sits at its top", {100, 100}, {500, 1200}, false, PhysicalPosition{710, 40}},
      {"odd remainders are cut toward zero", {0, 40}, {1281, 821}, true, PhysicalPosition{319, 149}},
      {"exactly filling it stays", {0, 40}, {1920, 1040}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing through transform keeps "no move" distinct from a move to 0,0.
    EXPECT_EQ(keep_on_monitor_target(m, c.at, c.size, c.force).transform([](auto p) { return std::pair(p.x, p.y); }),
              c.moved.transform([](auto p) { return std::pair(p.x, p.y); }));
  }
}

class WindowModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 40 pixel panel makes the two kinds of centring differ. The immediate placement uses the
    // whole monitor and the later check uses the work area, so their y values lie 20 apart and a
    // test can tell which one ran.
    w().current = monitor_at(0, 0, 1920, 1080, 1.0, 40);
    w().primary = w().current;
  }
  FakeWindow& w() { return shell_.window("main"); }
  Status set_mode(std::string_view mode) { return window_set_mode(shell_, "main", mode, threads_.settings()); }

  WindowShell shell_;
  // Declared after shell_ and therefore destroyed before it, so held work does not outlive the
  // shell it was given.
  HeldThreads threads_;
};

TEST_F(WindowModes, WorkspaceGrowsSmallWindowsAndCentresTheNarrowOnes) {
  const Calls flags = {"set_resizable true", "set_maximizable true", "set_min_size 980x640"};
  struct Case {
    const char* name;
    // Physical pixels. 2000x1400 at scale 2 is 1000x700 logical and takes the same path as the
    // first case.
    PhysicalSize size;
    double scale;
    Calls then;
    // A window that gets centred has a second check waiting besides the usual one. At 1200 wide it
    // still grows to 1280 but is not centred, so one check remains.
    std::size_t threads;
  } cases[] = {
      {"1000 x 700", {1000, 700}, 1.0, {"set_size 1280x820", "set_position 320,130"}, 2},
      {"1000 x 700 at scale 2", {2000, 1400}, 2.0, {"set_size 1280x820", "set_position 320,130"}, 2},
      {"1200 x 700 is not centred", {1200, 700}, 1.0, {"set_size 1280x820"}, 1},
      {"1400 x 900", {1400, 900}, 1.0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w().clear_calls();
    w().size = c.size;
    w().scale = c.scale;
    w().position = {100, 100};
    ASSERT_TRUE(set_mode("workspace"));
    Calls expected = flags;
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(w().calls(), expected);
    EXPECT_EQ(threads_.size(), c.threads);
    // Emptying the held threads lets the next case count its own from zero.
    threads_.run_all();
  }
}

TEST_F(WindowModes, TheForcedCheckCentresInTheWorkAreaAndTheUnforcedOneOnlyWhenOutside) {
  w().size = {1000, 700};
  ASSERT_TRUE(set_mode("workspace"));
  w().clear_calls();
  threads_.run_all();
  // Two checks ran but one moved the window. At 320,130 it already lay inside the work area, so
  // the unforced check had nothing to do, while the forced one centred it at y 150.
  EXPECT_EQ(w().calls(), (Calls{"set_physical_position 320,150"}));

  // The window has its full size by now, so this call neither grows nor centres it. What brings it
  // back is the unforced check, which finds it partly off the left edge.
  w().position = {-200, 100};
  w().clear_calls();
  ASSERT_TRUE(set_mode("workspace"));
  threads_.run_all();
  EXPECT_TRUE(w().called("set_physical_position 320,150"));
}

TEST_F(WindowModes, WorkspaceLeavesAMaximizedOrFullscreenWindowSo) {
  for (bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen ? "fullscreen" : "maximized");
    w().clear_calls();
    w().maximized = !fullscreen;
    w().fullscreen = fullscreen;
    w().size = {1000, 700};
    ASSERT_TRUE(set_mode("workspace"));
    // 1000x700 is below the workspace size, yet no set_size or set_position follows, because
    // resizing would take the window out of the state the user put it in.
    EXPECT_EQ(w().calls(), (Calls{"set_resizable true", "set_maximizable true", "set_min_size 980x640"}));
    EXPECT_EQ(threads_.size(), 1u);
    threads_.run_all();
  }
}

TEST_F(WindowModes, FixedModesSizeLockAndCentreTheWindow) {
  struct Case {
    std::string mode;
    // The window is made resizable before its size is set and locked afterwards, since an earlier
    // fixed mode may have left it locked. For setup, x is (1920 - 1040) / 2 = 440 and y is (1080 -
    // 680) / 2 = 200.
    Calls calls;
  } cases[] = {
      {"setup",
       {"unmaximize", "set_resizable true", "set_min_size 1040x680", "set_size 1040x680", "set_resizable false",
        "set_maximizable false", "set_position 440,200"}},
      {"Workspace",
       {"unmaximize", "set_resizable true", "set_min_size 500x620", "set_size 500x620", "set_resizable false",
        "set_maximizable false", "set_position 710,230"}},
      {"", {"unmaximize", "set_resizable true", "set_min_size 500x620", "set_size 500x620", "set_resizable false",
            "set_maximizable false", "set_position 710,230"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    w().clear_calls();
    w().maximized = true;
    ASSERT_TRUE(set_mode(c.mode));
    EXPECT_EQ(w().calls(), c.calls);
    EXPECT_FALSE(w().resizable);
    EXPECT_FALSE(w().maximizable);
    ASSERT_EQ(threads_.size(), 1u);  // the forced check
    threads_.run_all();
    // The forced check centres in the work area: y is 40 + (1040 - 680) / 2 = 220 for setup and 40
    // + (1040 - 620) / 2 = 250 for the small size.
    EXPECT_TRUE(w().called("set_physical_position " + std::string(c.mode == "setup" ? "440,220" : "710,250")));
  }

  // Coming from a fixed mode, the workspace has to undo both locks and replace the minimum size.
  w().clear_calls();
  ASSERT_TRUE(set_mode("workspace"));
  EXPECT_TRUE(w().resizable);
  EXPECT_TRUE(w().maximizable);
  EXPECT_TRUE(w().called("set_min_size 980x640"));
  threads_.run_all();
}

TEST_F(WindowModes, AFixedModeWhileFullscreenAnswersAtOnceAndResizesOnceFullscreenIsLeft) {
  w().fullscreen = true;
  w().fullscreen_lag = 2;  // the window system takes two polls to report the change
  ASSERT_TRUE(set_mode("setup"));
  // The call returns with nothing done but the request to leave fullscreen. Sizing, locking and
  // centring wait in the held thread, so the caller is not blocked while the window system catches
  // up.
  EXPECT_EQ(w().calls(), (Calls{"set_fullscreen false"}));
  ASSERT_EQ(threads_.size(), 1u);
  threads_.run_all();
  EXPECT_EQ(w().fullscreen_lag, 0);
  EXPECT_TRUE(w().called("set_size 1040x680"));
  EXPECT_FALSE(w().resizable);
  EXPECT_TRUE(w().called("set_physical_position 440,220"));
}

TEST_F(WindowModes, TheFullscreenWaitGivesUpAfterSixtyPolls) {
  w().fullscreen = true;
  w().fullscreen_lag = 1000;  // never seen to leave
  ASSERT_TRUE(set_mode("other"));
  threads_.run_all();
  // A poll takes one off the lag, so 940 left means exactly sixty polls were made. The mode is
  // then applied even though the window still reports fullscreen.
  EXPECT_EQ(w().fullscreen_lag, 1000 - 60);
  EXPECT_TRUE(w().called("set_size 500x620"));
}

TEST_F(WindowModes, AHiddenWindowIsShownAndFocusedEvenWhenAStepFails) {
  struct Case {
    // The window call that the fake refuses; empty means that none is refused.
    std::string mode, failing;
  } cases[] = {{"workspace", "set_resizable"}, {"setup", "set_size"}, {"setup", "is_fullscreen"}, {"setup", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " failing " + c.failing);
    w().clear_calls();
    w().visible = false;
    w().focused = false;
    w().failing = c.failing;
    auto st = set_mode(c.mode);
    if (c.failing.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "refused: " + c.failing);
    }
    auto calls = w().calls();
    // Guards the iterator arithmetic below, which would be undefined with fewer than two calls.
    ASSERT_GE(calls.size(), 2u);
    // Showing and focusing come last on the failing paths too, so an error in sizing cannot leave
    // the user without a window.
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"show", "focus"}));
    threads_.run_all();
  }
}

TEST_F(WindowModes, WithoutAMonitorTheWindowIsCentredByTheShellAndNotMovedLater) {
  w().current.reset();
  w().primary.reset();
  ASSERT_TRUE(set_mode("setup"));
  EXPECT_TRUE(w().called("center"));
  w().clear_calls();
  // The held check finds no monitor to measure against and leaves the position alone.
  threads_.run_all();
  EXPECT_EQ(w().calls(), Calls{});

  // The primary monitor stands in for a current one the system does not know.
  w().primary = monitor_at(0, 0, 1920, 1080);
  w().clear_calls();
  ASSERT_TRUE(set_mode("setup"));
  EXPECT_TRUE(w().called("set_position 440,200"));
  threads_.run_all();
}

TEST_F(WindowModes, ToggleMaximizeAndTheMainWindowToggle) {
  ASSERT_TRUE(window_toggle_maximize(w()));
  EXPECT_TRUE(w().maximized);
  ASSERT_TRUE(window_toggle_maximize(w()));
  EXPECT_FALSE(w().maximized);

  struct Case {
    bool visible, focused, minimized;
    // The window is hidden just when it is visible, focused and not minimized. In the other
    // combinations the user cannot be looking at it, so it is brought to the front, even if it
    // claims to be visible and focused while minimized.
    Calls calls;
  } cases[] = {
      {true, true, false, {"hide"}},
      {true, false, false, {"unminimize", "show", "focus"}},
      {false, false, false, {"unminimize", "show", "focus"}},
      {true, false, true, {"unminimize", "show", "focus"}},
      {true, true, true, {"unminimize", "show", "focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("visible {} focused {} minimized {}", c.visible, c.focused, c.minimized));
    w().clear_calls();
    w().visible = c.visible;
    w().focused = c.focused;
    w().minimized = c.minimized;
    show_main_window(shell_);
    EXPECT_EQ(w().calls(), c.calls);
  }
}

TEST_F(WindowModes, TheHideAfterLeavingFullscreenWaitsForTheWindowToLeaveIt) {
  w().fullscreen = false;
  // The flag is already false, but the fake goes on reporting fullscreen for three polls. The hide
  // may come only after the last of them.
  w().fullscreen_lag = 3;
  hide_after_fullscreen_exit_thread(shell_, "main", threads_.settings());
  EXPECT_EQ(w().fullscreen_lag, 0);
  EXPECT_EQ(w().calls(), (Calls{"hide"}));
}

// The commands act on the window whose view made the call, and pass the shell's refusals on.
TEST(WindowCommands, ActOnTheCallingWindow) {
  WindowShell shell;
  shell.window("main");
  auto& editor = shell.window("design-editor");
  // Makes the first query answer true and turns the toggle into an unmaximize. The query precedes
  // the toggle in the table because the toggle clears this state.
  editor.maximized = true;
  const auto& table = app::command_table();
  auto call = [&](std::string name, Json args, std::string label) {
    auto pending = testing::make_call(std::move(name), std::move(args), platform::Caller{true, std::move(label), false});
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  struct Case {
    std::string command;
    std::string label;
    bool ok;
    // Holds the command's result, or the error text when ok is false.
    Json value;
    std::string editor_call;
  } cases[] = {
      {"window_is_maximized", "design-editor", true, true, ""},
      {"window_is_fullscreen", "design-editor", true, false, ""},
      {"window_toggle_maximize", "design-editor", true, nullptr, "unmaximize"},
      {"window_minimize", "design-editor", true, nullptr, "minimize"},
      {"window_start_dragging", "design-editor", true, nullptr, "start_dragging"},
      {"window_close", "design-editor", true, nullptr, "close"},
      {"window_close", "about", false, "window about not found", ""},
      {"window_set_mode", "about", false, "window about not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.label);
    editor.clear_calls();
    // The mode is supplied so that the refusal for "about" comes from the window lookup and not
    // from a missing argument.
    Json args = c.command == "window_set_mode" ? Json{{"mode", "setup"}} : Json::object();
    auto answer = call(c.command, args, c.label);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(editor.calls(), c.editor_call.empty() ? Calls{} : Calls{c.editor_call});
  }
  // The main window exists throughout, so a command that fell back to it instead of using the
  // caller's label would leave a call here.
  EXPECT_EQ(shell.window("main").calls(), Calls{});

  auto missing = call("window_set_mode", Json::object(), "main");
  EXPECT_EQ(missing.value, "invalid args `mode` for command `window_set_mode`: command window_set_mode missing required key mode");
}

}  // namespace
}  // namespace velquin::shell
