/*
 * Starts a dbus-daemon child and takes the bus address from the first line it prints. The
 * constructor blocks until that line or the end of the output arrives; the destructor ends the
 * child's whole process tree.
 */
#include "support/private_bus.h"

#include <unistd.h>

namespace velquin::testing {

PrivateBus::PrivateBus(std::vector<std::string> args) {
  platform::SpawnSpec spec;
  spec.program = "dbus-daemon";
  spec.args = std::move(args);
  // Descriptor 1 is the daemon's stdout, the pipe read below.
  spec.args.push_back("--print-address=1");
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) {
    error_ = child.error().message;
    return;
  }
  child_ = *child;
  char c;
  while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') address_ += c;
  if (address_.empty()) error_ = "dbus-daemon printed no address";
}

PrivateBus::~PrivateBus() {
  if (child_.pid > 0) platform::end_process_tree(child_);
  platform::close_child_pipes(child_);
}

}  // namespace velquin::testing
