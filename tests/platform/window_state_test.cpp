// The main window's kept size and place: the file it is kept in, and where it comes back on the
// monitors there are at the next start.
#include <gtest/gtest.h>

#include "platform/linux/window_state.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

TEST(WindowState, KeepsEachWindowInTheConfigurationFolder) {
  testing::TempDir home;
  testing::ScopedEnv env({{"XDG_CONFIG_HOME", (home / "config").string()}});
  fs::path file = window_state_path("com.velquin.test");
  EXPECT_EQ(file, home / "config" / "com.velquin.test" / ".window-state.json");
  // Neither the file nor its folder exists yet, and that reads as no record.
  EXPECT_EQ(read_window_state(file, "main"), std::nullopt);

  // The negative y must survive the round trip; fitting to the monitors is left to
  // place_on_monitors.
  SavedWindow main{{120, -40, 1300, 850}, false};
  ASSERT_TRUE(write_window_state(file, "main", main));
  ASSERT_TRUE(write_window_state(file, "about", SavedWindow{{5, 6, 500, 620}, true}));
  // Read after the second window was written, so a write must keep the other windows' records in
  // the file.
  EXPECT_EQ(read_window_state(file, "main"), main);
  EXPECT_EQ(read_window_state(file, "about"), (SavedWindow{{5, 6, 500, 620}, true}));
}

TEST(WindowState, AnUnreadableRecordIsNoRecord) {
  testing::TempDir dir;
  fs::path file = dir / ".window-state.json";
  // Besides broken JSON and wrong shapes, a zero width, a number given as text and 1e12, far
  // beyond a 32-bit integer, each void the record.
  for (const char* text : {"", "not json", "[]", R"({"main": 3})", R"({"main": {"x": 1, "y": 2, "width": 0, "height": 5}})",
                           R"({"main": {"x": "1", "y": 2, "width": 800, "height": 600}})",
                           R"({"main": {"x": 1e12, "y": 2, "width": 800, "height": 600}})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(atomic_write_file(file, text));
    EXPECT_EQ(read_window_state(file, "main"), std::nullopt);
  }
  // A broken file is replaced whole by the next write.
  ASSERT_TRUE(write_window_state(file, "main", SavedWindow{{1, 2, 800, 600}, false}));
  EXPECT_EQ(read_window_state(file, "main"), (SavedWindow{{1, 2, 800, 600}, false}));
}

TEST(WindowState, ComesBackWhereAMonitorShowsItsTopEdge) {
  // The second monitor starts at x = 1920, where the first one ends, and is a little lower in
  // height. A window that cannot stay is centred on the first: 1100x800 lands at (1920 - 1100) / 2
  // = 410 and (1050 - 800) / 2 = 125, and 1280x820 at 320 and 115. At x = 1800 there are 120
  // pixels of the top edge on the screen, which is enough; at 1850 only 70 are left, which is not.
  // A window with its top at -400 moves although its lower part would show.
  const std::vector<WindowRect> two = {{0, 0, 1920, 1050}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowRect saved;
    std::vector<WindowRect> monitors;
    WindowRect expected;
  } cases[] = {
      {"on the first monitor", {100, 80, 1280, 820}, two, {100, 80, 1280, 820}},
      {"on the second monitor", {2000, 100, 1100, 800}, two, {2000, 100, 1100, 800}},
      {"on a monitor that is gone", {2000, 100, 1100, 800}, {two[0]}, {410, 125, 1100, 800}},
      {"far off every monitor", {-5000, -5000, 1280, 820}, two, {320, 115, 1280, 820}},
      {"top edge above the screen", {100, -400, 1280, 820}, two, {320, 115, 1280, 820}},
      {"partly off the right edge, top still grabbable", {1800, 50, 1280, 820}, {two[0]}, {1800, 50, 1280, 820}},
      {"too little of the top edge left to grab", {1850, 50, 1280, 820}, {two[0]}, {320, 115, 1280, 820}},
      {"larger than the monitor", {0, 0, 3000, 2000}, {two[0]}, {0, 0, 1920, 1050}},
      {"no monitors known", {7, 8, 900, 700}, {}, {7, 8, 900, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_on_monitors(c.saved, c.monitors), c.expected);
  }
}

}  // namespace
}  // namespace velquin::platform
