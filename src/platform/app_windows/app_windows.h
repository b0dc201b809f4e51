// Windows the program makes while it runs, beside the ones the application context names: each
// shows one of the application's own pages. The desktop host makes them; the browser host has
// none.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::platform {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // "index.html?…", under the application's own origin
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  // Loopback origins ("http://127.0.0.1:1420") the page may show in its frames.
  std::vector<std::string> frame_origins = {};
  // The window's events, on the main thread; Destroyed comes last.
  std::function<void(const WindowEvent&)> on_event = {};
};

inline constexpr std::string_view kNoAppWindows =
    "это окно открывается только в приложении: в режиме --browser окон нет";

// What a host with windows offers; every call runs on the main thread.
class AppWindows {
 public:
  virtual ~AppWindows();
  virtual Status window_create(WindowSpec spec) = 0;
  virtual Status window_set_title(std::string_view label, const std::string& title) = 0;
  virtual Status window_load_page(std::string_view label, const std::string& page) = 0;
};

// The shell's windows, or kNoAppWindows when its host has none.
Result<AppWindows*> app_windows(Shell& shell);

}  // namespace velquin::platform
