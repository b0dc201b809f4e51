// Global shortcuts against a real X server: Xvfb, with key presses typed by xdotool through
// the XTEST extension.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/tray_shortcuts.h"
#include "platform/x_server.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

using test::IgnoreToolkitLeaks;
using test::XServer;

// Types the keys and handles every event they caused.
void type_keys(const std::string& keys) {
  SpawnSpec spec;
  spec.program = "xdotool";
  spec.args = {"key", keys};
  spec.in = spec.out = spec.err = Stdio::Null;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child) << "xdotool is missing (scripts/deps.sh installs it)";
  EXPECT_EQ(wait_child(*child), 0);
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(GlobalShortcut, AGrabbedKeyCallsItsHandlerUntilUnregistered) {
  IgnoreToolkitLeaks ignore;
  XServer x;
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  testing::ScopedEnv env{{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}};
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Closed before the server goes, so that nothing later in this process meets a dead display.
  struct CloseDisplay {
    ~CloseDisplay() { gdk_display_close(gdk_display_get_default()); }
  } close_display;
  DesktopIntegration desktop("com.velquin.desktop");

  int voice = 0, quick = 0;
  ASSERT_TRUE(desktop.shortcut_register("Control+Shift+F9", [&] { ++voice; }));
  ASSERT_TRUE(desktop.shortcut_register("CommandOrControl+Alt+V", [&] { ++quick; }));
  auto refused = desktop.shortcut_register("Control+Shift+Nope", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid accelerator \"Control+Shift+Nope\": unknown key \"Nope\"");

  type_keys("ctrl+shift+F9");
  EXPECT_EQ(voice, 1);  // once per press: the release does nothing
  type_keys("ctrl+alt+v");
  EXPECT_EQ(quick, 1);
  type_keys("shift+F9");
  EXPECT_EQ(voice, 1);

  ASSERT_TRUE(desktop.shortcuts_unregister_all());
  type_keys("ctrl+shift+F9");
  EXPECT_EQ(voice, 1);
}

}  // namespace
}  // namespace velquin::platform
