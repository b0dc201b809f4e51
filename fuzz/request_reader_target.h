// One input for the request reader: it is sent over a socket pair and read back. The reader must
// end every input with a request or an error, never hold more than it was sent, and never crash.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

inline void read_one_request(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::thread writer([fd = fds[1], &input] {
    write_all(fd, input);
    ::shutdown(fd, SHUT_WR);
  });
  RequestLimits limits;
  limits.read_timeout = std::chrono::milliseconds(2000);
  limits.body = 1 << 20;
  auto r = read_proxy_request(fds[0], limits);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  if (r && r->body.size() > size) std::abort();
  if (!r && r.error().message.empty()) std::abort();
}

}  // namespace velquin::loopback_http
