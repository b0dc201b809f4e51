#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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

// Serves connections on threads that are kept between them. Whichever of them is free watches the
// listener and the connections whose heads are still coming; when a head is in, that thread serves
// the connection itself and another takes the watch, so a request reaches its handler without a
// hand-over. There are never more serving threads than the connection cap, and one left idle for a
// while ends. While all of them serve, a thread that never serves keeps the watch, so heads are
// still timed and connections past the cap still closed.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Listener listener, std::function<void(int fd)> handle, ServeOptions options)
      : listener_(listener),
        handle_(std::move(handle)),
        options_(options),
        cap_(std::max<std::size_t>(options.max_connections, 1)),
        waiting_(options.head_timeout, options.max_waiting) {}

  ~Server() {
    if (wake_ >= 0) ::close(wake_);
  }

  Status start() {
    int flags = ::fcntl(listener_.fd, F_GETFL);
    if (flags < 0 || ::fcntl(listener_.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text(errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail(errno_text(errno));
    gate_called_ = true;
    try {
      std::thread([self = shared_from_this()] { self->watch_only(); }).detach();
    } catch (const std::system_error& e) {
      return fail(fmt::format("the accept loop could not be started: {}", e.what()));
    }
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Watch { None, Server, Gate };
  static constexpr std::chrono::seconds kIdleEnd{30};
  static constexpr std::chrono::milliseconds kOutOfDescriptors{50};

  // A thread that serves, and watches while it has nothing to serve.
  void serve() {
    std::unique_lock lock(mutex_);
    --coming_;
    for (;;) {
      if (!queue_.empty()) {
        int fd = queue_.front();
        queue_.pop_front();
        staff();
        lock.unlock();
        handle_(fd);
        lock.lock();
        // The slot is freed before the caller sees the connection close: the next connection
        // then finds it, and no thread is started past the cap.
        --in_service_;
        ::close(fd);
        continue;
      }
      if (watch_ == Watch::None) {
        watch(lock, Watch::Server);
        continue;
      }
      // The watch is better kept by a thread that can serve what it finds.
      if (watch_ == Watch::Gate && !gate_poked_) {
        gate_poked_ = true;
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
      ++idle_;
      if (!called_.wait_for(lock, kIdleEnd, [this] { return calls_ > 0; })) {
        --idle_;
        --workers_;
        return;
      }
      --calls_;
      --coming_;
    }
  }

  // The thread that only watches: it keeps the watch while every serving thread is busy.
  void watch_only() {
    std::unique_lock lock(mutex_);
    for (;;) {
      gate_wanted_.wait(lock, [this] { return gate_called_; });
      gate_called_ = false;
      if (watch_ != Watch::None) continue;
      watch(lock, Watch::Gate);
      // Calls this thread again when no serving thread comes for the watch.
      staff();
    }
  }

  // One round of the watch, the lock released meanwhile; what it finds is queued for the threads.
  void watch(std::unique_lock<std::mutex>& lock, Watch who) {
    watch_ = who;
    if (who == Watch::Gate) gate_poked_ = false;
    lock.unlock();
    std::vector<int> ready = watch_round();
    lock.lock();
    watch_ = Watch::None;
    for (int fd : ready) {
      if (in_service_ >= cap_) {
        ::close(fd);
        continue;
      }
      ++in_service_;
      queue_.push_back(fd);
    }
  }

  // Wakes or starts serving threads for what is queued and for the watch; the watch goes to the
  // thread that never serves only when no serving thread can take it.
  void staff() {
    const std::size_t wanted = queue_.size() + (watch_ == Watch::None ? 1 : 0);
    while (coming_ < wanted) {
      if (idle_ > 0) {
        --idle_;
        ++calls_;
        ++coming_;
        called_.notify_one();
        continue;
      }
      if (workers_ >= cap_ || !start_thread()) break;
    }
    if (workers_ == 0) {
      // No thread could be started, and none is there to serve what waits.
      for (int fd : queue_) ::close(fd);
      in_service_ -= queue_.size();
      queue_.clear();
    }
    if (watch_ == Watch::None && coming_ < wanted) {
      gate_called_ = true;
      gate_wanted_.notify_one();
    }
  }

  bool start_thread() {
    try {
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++workers_;
    ++coming_;
    return true;
  }

  // Polls the listener, the wake-up and the waiting connections once; gives the connections whose
  // head is in. Only the thread holding the watch calls it.
  std::vector<int> watch_round() {
    const bool accepting = Clock::now() >= accept_paused_until_;
    fds_.assign(1, pollfd{wake_, POLLIN, 0});
    if (accepting) fds_.push_back(pollfd{listener_.fd, POLLIN, 0});
    const std::size_t first_waiting = fds_.size();
    waiting_.add_poll_entries(fds_);
    int ms = waiting_.poll_timeout_ms();
    if (!accepting) {
      auto pause = std::chrono::ceil<std::chrono::milliseconds>(accept_paused_until_ - Clock::now()).count();
      ms = ms < 0 ? static_cast<int>(pause) : std::min(ms, static_cast<int>(pause));
    }
    std::vector<int> ready;
    if (::poll(fds_.data(), fds_.size(), ms) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kOutOfDescriptors);
      return ready;
    }
    if (fds_[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
    waiting_.sort_out(std::span<const pollfd>(fds_).subspan(first_waiting), ready);
    if (accepting && fds_[1].revents) accept_all(ready);
    return ready;
  }

  void accept_all(std::vector<int>& ready) {
    for (;;) {
      int conn = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // Out of descriptors: give the connections being served a moment to end.
        if (errno == EMFILE || errno == ENFILE) accept_paused_until_ = Clock::now() + kOutOfDescriptors;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      set_connection_options(conn);
      if (waiting_.admit(conn)) ready.push_back(conn);
    }
  }

  void set_connection_options(int conn) const {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.write_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.write_timeout.count() % 1000) * 1000);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Streams are written in small pieces; waiting to coalesce them would delay every token.
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  const Listener listener_;
  const std::function<void(int fd)> handle_;
  const ServeOptions options_;
  const std::size_t cap_;
  int wake_ = -1;

  // Only the thread holding the watch touches these; the watch passes under the mutex.
  HeadWaitList waiting_;
  std::vector<pollfd> fds_;
  Clock::time_point accept_paused_until_{};

  std::mutex mutex_;
  std::condition_variable called_;
  std::condition_variable gate_wanted_;
  std::deque<int> queue_;
  Watch watch_ = Watch::None;
  std::size_t in_service_ = 0;  // queued or being handled
  std::size_t workers_ = 0;     // serving threads
  std::size_t idle_ = 0;        // serving threads waiting and not yet called
  std::size_t calls_ = 0;       // calls not yet taken up by a waiting thread
  std::size_t coming_ = 0;      // serving threads called or started that have not looked at the work yet
  bool gate_called_ = false;
  bool gate_poked_ = false;
};

}  // namespace

Status start_accept_loop(Listener listener, std::function<void(int fd)> handle, ServeOptions options) {
  auto server = std::make_shared<Server>(listener, std::move(handle), options);
  if (auto started = server->start(); !started) {
    ::close(listener.fd);
    return started;
  }
  return {};
}

}  // namespace velquin::loopback_http
