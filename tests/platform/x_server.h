// A private X server (Xvfb) for tests that need the toolkit, and the leak-check pause GTK needs.
#pragma once

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/process/process.h"

namespace velquin::platform::test {

class XServer {
 public:
  // Xvfb picks a display no other server holds and names it on its output once it serves, so
  // tests side by side never share one and nothing waits for a time.
  XServer() {
    SpawnSpec spec;
    spec.program = "Xvfb";
    spec.args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    spec.in = spec.err = Stdio::Null;
    spec.out = Stdio::Pipe;
    auto child = spawn_process(spec);
    if (!child) return;
    child_ = *child;
    std::string number;
    char c;
    // the read ends when the server names its display, or with the output when it fails
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return;
    display_ = ":" + number;
    ready_ = true;
  }
  ~XServer() {
    if (child_.pid > 0) end_process_tree(child_);
    close_child_pipes(child_);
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
