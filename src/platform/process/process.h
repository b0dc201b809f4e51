// Child processes: started in a group of their own, waited for and ended with their descendants.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"

namespace velquin::platform {

// A started child process.
struct ChildProcess {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnSpec {
  std::string program;             // a path, or a name found by the system's rules
  std::vector<std::string> args;   // not including the program
  std::optional<std::vector<std::pair<std::string, std::string>>> env;  // nullopt: inherit
  std::vector<std::pair<std::string, std::string>> env_overrides;       // applied on top
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  // A program handed to the desktop for the user (the opener, which may start the user's browser)
  // is not ended with the application; every other child is.
  bool outlives_app = false;
};

// Starts the child in a process group of its own with only its standard streams. It ends when
// the application ends, however that ends (unless it outlives the application): the kernel ends
// the child, and a watcher the group it leads, and so what the child started there.
Result<ChildProcess> spawn_process(const SpawnSpec& spec);
// Ends the child and every descendant (its process group and the descendants found in /proc):
// SIGTERM, a short grace, then SIGKILL; then reaps the child. Never fails.
void end_process_tree(ChildProcess& child, std::chrono::milliseconds grace = std::chrono::milliseconds(300));
// Closes the pipe descriptors the child still has open.
void close_child_pipes(ChildProcess& child);
// Waits for the child to end; its exit status, or -1.
int wait_child(ChildProcess& child);
// Asks without waiting whether the child has ended: its exit status once it has (the child is
// then reaped), none while it runs, or the system's error text.
Result<std::optional<int>> try_wait_child(ChildProcess& child);
// Whether the child has ended, without reaping it: its process id, and with it its group's,
// stays taken until it is waited for.
bool child_has_ended(const ChildProcess& child);

// Whether the TCP listener that takes loopback connections to `port` is a socket of the process
// `pid`, of its descendants or of its process group: none when no such listener can be seen.
std::optional<bool> listener_in_tree(int pid, std::uint16_t port);

// A child whose standard streams are a new pseudo-terminal, in a session of its own with that
// terminal as its controlling one.
struct TerminalSize {
  unsigned short rows = 24, cols = 80;
};
struct TerminalChild {
  ChildProcess process;  // no pipes
  int master_fd = -1;    // close-on-exec; the caller closes it
};
// `spec.program` must be a path; the stdio fields are not used. A failed exec is an error.
Result<TerminalChild> spawn_in_terminal(const SpawnSpec& spec, TerminalSize size);

}  // namespace velquin::platform
