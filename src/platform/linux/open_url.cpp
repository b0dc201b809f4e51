#include "platform/platform.h"

namespace velquin::platform {

Status open_url_with_desktop(std::string_view url, Runtime& runtime) {
  SpawnSpec spec;
  spec.program = "xdg-open";
  spec.args = {std::string(url)};
  spec.in = Stdio::Null;
  spec.out = Stdio::Null;
  spec.err = Stdio::Null;
  auto child = spawn_process(spec);
  if (!child) return fail("the default browser could not be started: " + child.error().message);
  runtime.spawn_blocking([c = *child]() mutable { (void)wait_child(c); });
  return {};
}

}  // namespace velquin::platform
