// Global shortcuts against a real X server: Xvfb, with key presses typed by xdotool through
// the XTEST extension.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/linux/tray_shortcuts.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

class XServer {
 public:
  XServer() {
    display_ = fmt::format(":{}", 500 + ::getpid() % 400);
    SpawnSpec spec;
    spec.program = "Xvfb";
    spec.args = {display_, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    spec.in = spec.out = spec.err = Stdio::Null;
    auto child = spawn_process(spec);
    if (!child) return;
    child_ = *child;
    fs::path socket = fmt::format("/tmp/.X11-unix/X{}", display_.substr(1));
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ready_ = fs::exists(socket);
  }
  ~XServer() {
    if (child_.pid > 0) end_process_tree(child_);
  }
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  ChildProcess child_;
  bool ready_ = false;
};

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

// GTK and Xlib keep per-display memory that they never free; the leak check is not theirs.
struct IgnoreToolkitLeaks {
#if defined(__SANITIZE_ADDRESS__)
  IgnoreToolkitLeaks() { __lsan_disable(); }
  ~IgnoreToolkitLeaks() { __lsan_enable(); }
#endif
};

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
