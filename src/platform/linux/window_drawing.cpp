#include <stdlib.h>

#include "platform/desktop/desktop.h"

namespace velquin::platform {

bool gpu_render_node_present() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

void prepare_window_drawing() {
  // A value the user set is kept.
  if (!gpu_render_node_present()) ::setenv("GDK_GL", "disable", 0);
}

}  // namespace velquin::platform
