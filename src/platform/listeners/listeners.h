// Who listens for loopback connections on a TCP port, as the machine tells it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

namespace velquin::platform {

struct LoopbackListener {
  std::vector<std::string> sockets;  // the listening sockets' inodes, sorted
  std::optional<unsigned> uid;       // their owner
  std::optional<int> pid;            // a process holding one, where its descriptors can be read
  std::string program;               // that process's command line, else its name; empty when unknown
};

// The inodes of the listening sockets that take loopback connections to `port` (a loopback or
// wildcard address, IPv4 or IPv6), sorted; empty when none can be seen.
std::vector<std::string> loopback_listener_sockets(std::uint16_t port);
// The same listener with its owner and the process holding it; none when no listener can be seen.
std::optional<LoopbackListener> loopback_listener(std::uint16_t port);
// The socket inodes among a process's open descriptors (none where they cannot be read).
std::vector<std::string> socket_inodes_of(int pid);

}  // namespace velquin::platform
