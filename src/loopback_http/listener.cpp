#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

namespace {

// Serves connections on threads that are kept between them, so a new connection costs a
// hand-over rather than a thread start. There are never more threads than the connection cap,
// and one left idle for a while ends.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(std::function<void(int fd)> handle, std::size_t cap) : handle_(std::move(handle)), cap_(cap) {}

  // False when `cap` connections are being served already, or no thread could take it; the
  // caller then closes the connection.
  bool serve(int fd) {
    std::lock_guard lock(mutex_);
    if (in_service_ >= cap_) return false;
    ++in_service_;
    const bool spare = idle_ > queue_.size();
    queue_.push_back(fd);
    if (spare) {
      ready_.notify_one();
      return true;
    }
    // At the cap the connection waits for a thread that is starting or ending a connection: a new
    // one here would be past the cap, and left idle once the ending one takes the connection.
    if (workers_ >= cap_) return true;
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++workers_;
    } catch (const std::system_error&) {
      // The threads there are will get to it; with none, nobody would.
      if (workers_ > 0) return true;
      queue_.pop_back();
      --in_service_;
      return false;
    }
    return true;
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{30};

  // The slot is freed and the thread counted idle in one step, and before the caller sees the
  // connection close: the next connection then finds both, and no thread is started past the cap.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --workers_;
        return;
      }
      int fd = queue_.front();
      queue_.pop_front();
      lock.unlock();
      handle_(fd);
      lock.lock();
      --in_service_;
      ::close(fd);
    }
  }

  std::function<void(int fd)> handle_;
  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> queue_;
  std::size_t in_service_ = 0;  // queued or being handled
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

void set_connection_options(int conn, const ServeOptions& options) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.write_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.write_timeout.count() % 1000) * 1000);
  ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Streams are written in small pieces; waiting to coalesce them would delay every token.
  int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void accept_loop(Listener listener, const ServeOptions& options, const std::shared_ptr<HeadGate>& gate) {
  for (;;) {
    int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors: give the connections being served a moment to end.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    set_connection_options(conn, options);
    gate->admit(conn);
  }
}

}  // namespace

Status start_accept_loop(Listener listener, std::function<void(int fd)> handle, ServeOptions options) {
  auto pool = std::make_shared<WorkerPool>(std::move(handle), options.max_connections);
  // Only connections whose request head is in reach the pool's threads.
  auto gate = std::make_shared<HeadGate>(HeadGate::Options{options.head_timeout, options.max_waiting}, [pool](int fd) {
    if (!pool->serve(fd)) ::close(fd);
  });
  if (auto started = gate->start(); !started) {
    ::close(listener.fd);
    return started;
  }
  try {
    std::thread([listener, options, gate] { accept_loop(listener, options, gate); }).detach();
  } catch (const std::system_error& e) {
    ::close(listener.fd);
    return fail(fmt::format("the accept loop could not be started: {}", e.what()));
  }
  return {};
}

}  // namespace velquin::loopback_http
