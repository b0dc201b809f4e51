// A private X server (Xvfb) for tests that need the toolkit, and the leak-check pause GTK needs.
#pragma once

#include <unistd.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/process/process.h"

namespace velquin::platform::test {

class XServer {
 public:
  // `offset` keeps the display numbers of tests in one process apart.
  explicit XServer(int offset = 0) {
    display_ = fmt::format(":{}", 500 + (::getpid() + offset) % 400);
    SpawnSpec spec;
    spec.program = "Xvfb";
    spec.args = {display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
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
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  ChildProcess child_;
  bool ready_ = false;
};

// GTK and Xlib keep per-display memory that they never free; the leak check is not theirs.
struct IgnoreToolkitLeaks {
#if defined(__SANITIZE_ADDRESS__)
  IgnoreToolkitLeaks() { __lsan_disable(); }
  ~IgnoreToolkitLeaks() { __lsan_enable(); }
#else
  // user-provided, so a guard object is not an unused variable in a plain build
  IgnoreToolkitLeaks() {}
  ~IgnoreToolkitLeaks() {}
#endif
};

}  // namespace velquin::platform::test
