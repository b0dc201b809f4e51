// How every child of the application is started: by one long-lived thread, with a parent-death
// signal, and with its process group known to a watcher that ends the group once the
// application is gone, however it ended.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace velquin::platform {

// What the started child does between its start and the exec; all of it prepared beforehand, so
// the child itself only makes system calls.
struct ChildPlan {
  // Paths to try in order: the program itself, or its name under each folder of PATH.
  std::vector<std::string> candidates;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  // For each standard stream: a descriptor to put there, -2 for /dev/null, -1 to inherit ours.
  std::array<int, 3> stdio{-1, -1, -1};
  std::string cwd;  // empty: ours
  // A terminal to become the child's controlling one and its standard streams, in a new session.
  int terminal = -1;
  // Ended when the application ends: by the kernel, and its group by the watcher.
  bool ends_with_app = true;
};

// Starts the child; returns once it has run the program, or with the exec's error.
Result<pid_t> start_child(const ChildPlan& plan);
// The child's group need no longer be ended with the application: it was reaped.
void forget_child_group(pid_t pid);
// The paths a program name stands for, as posix_spawnp would look for it.
std::vector<std::string> program_candidates(const std::string& program);

}  // namespace velquin::platform
