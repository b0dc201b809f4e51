#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

Result<Listener> bind_loopback_listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

Status start_accept_loop(Listener listener, std::function<void(int fd)> handle, ServeOptions options) {
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  auto loop = [listener, handle = std::move(handle), options, active] {
    for (;;) {
      int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // Out of descriptors: give the connections being served a moment to end.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (active->fetch_add(1) >= options.max_connections) {
        active->fetch_sub(1);
        ::close(conn);
        continue;
      }
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(options.write_timeout.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((options.write_timeout.count() % 1000) * 1000);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // Streams are written in small pieces; waiting to coalesce them would delay every token.
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      try {
        std::thread([conn, handle, active] {
          handle(conn);
          ::close(conn);
          active->fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        active->fetch_sub(1);
        ::close(conn);
      }
    }
  };
  try {
    std::thread(std::move(loop)).detach();
  } catch (const std::system_error& e) {
    ::close(listener.fd);
    return fail(fmt::format("the accept loop could not be started: {}", e.what()));
  }
  return {};
}

}  // namespace velquin::loopback_http
