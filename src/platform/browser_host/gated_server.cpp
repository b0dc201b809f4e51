#include "platform/browser_host/gated_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velquin::platform {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int serving = -1;
thread_local bool taken = false;

// Whether the head waiting on `fd` asks for one of `paths` with GET (looked at, not taken).
bool asks_for(int fd, const std::vector<std::string>& paths) {
  char seen[256];
  ssize_t n = ::recv(fd, seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  std::string_view head(seen, static_cast<std::size_t>(n));
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
    std::string want = "GET " + path;
    if (path.empty() || head.size() <= want.size() || !head.starts_with(want)) return false;
    return head[want.size()] == ' ' || head[want.size()] == '?';
  });
}

// Whether a whole request head is waiting on `fd` (looked at, not taken); a trickling or closed
// one is the gate's to handle.
bool head_arrived(int fd) {
  thread_local std::string seen(16384, '\0');
  ssize_t n = ::recv(fd, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  std::string_view head(seen.data(), static_cast<std::size_t>(n));
  return head.find("\r\n\r\n") != std::string_view::npos;
}

void drop(int fd) {
  // Shut down as well: a copy of the descriptor elsewhere must not keep the peer waiting.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000)));
    if (ready > 0) return true;
    if (ready == 0 && left <= 60000) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0 || a.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// One connection as the library reads and writes it, with a bound on each wait and one on all
// the reads of a request, however its bytes trickle in. Bytes read past one request stay here.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, const GatedServer::Limits& limits) : fd_(fd), limits_(limits) {}

  void begin_request() { deadline_ = Clock::now() + limits_.request_timeout; }
  bool holds_more() const { return begin_ < end_; }

  bool is_readable() const override {
    if (holds_more()) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    return wait_for(fd_, POLLIN, std::min(left, limits_.read_timeout));
  }

  bool is_writable() const override {
    if (!wait_for(fd_, POLLOUT, limits_.write_timeout)) return false;
    // A peer that has closed its end is gone, whatever could still be written.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && !holds_more()) {
      char c;
      if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return true;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!holds_more()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (taken || !is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  const GatedServer::Limits& limits_;
  Clock::time_point deadline_ = Clock::now();
  char buf_[16384];
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace

// While another connection waits for a thread, none is kept waiting on its own.
GatedServer::Next GatedServer::await_next_head(int fd) {
  auto until = Clock::now() + limits_.head_timeout;
  for (;;) {
    if (calls_.backlogged()) return Next::Gate;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Next::Idle;
    pollfd p[2] = {{fd, POLLIN, 0}, {leave_, POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0 && errno != EINTR) return Next::Gate;
    if (p[0].revents) return head_arrived(fd) ? Next::Head : Next::Gate;
    if (p[1].revents && take_leave()) return Next::Gate;
  }
}

// One of the threads woken by a leave takes it; the others go on waiting.
bool GatedServer::take_leave() {
  std::uint64_t one;
  return ::read(leave_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

GatedServer::GatedServer(Limits limits)
    : limits_(std::move(limits)),
      calls_(limits_.max_connections),
      streams_(limits_.max_streams),
      gate_(HeadGate::Options{limits_.head_timeout, 1024}, [this](int fd) { dispatch(fd); }) {
  // The library's own threads only pass each new connection to the gate.
  new_task_queue = [] { return new ConnectionPool(2); };
  if (!gate_.start()) log_error("the connection gate did not start");
  leave_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (leave_ < 0) log_error("no wake-up for the threads waiting on a connection: {}", errno_text(errno));
  calls_.on_backlog([this] { ask_leave(1); });
}

GatedServer::~GatedServer() {
  drain();
  if (leave_ >= 0) ::close(leave_);
}

void GatedServer::ask_leave(std::uint64_t threads) {
  if (leave_ >= 0) (void)!::write(leave_, &threads, sizeof threads);
}

int GatedServer::serving_socket() { return serving; }

void GatedServer::take_serving_socket() { taken = serving >= 0; }

void GatedServer::widen_backlog() {
  socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

bool GatedServer::drain(std::chrono::milliseconds grace) {
  gate_.stop();
  // Every thread waiting on its connection lets it go (the stopped gate closes it).
  ask_leave(limits_.max_connections);
  auto until = grace == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + grace;
  auto left = [&] {
    if (until == Clock::time_point::max()) return std::chrono::milliseconds::max();
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()), std::chrono::milliseconds(0));
  };
  bool calls_ended = calls_.shutdown(left());
  bool streams_ended = streams_.shutdown(left());
  return calls_ended && streams_ended;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  // The library accepts without close-on-exec; a child started meanwhile would keep the
  // connection open after the host has closed it.
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  gate_.admit(sock);
  return true;
}

void GatedServer::dispatch(int fd) {
  auto& pool = asks_for(fd, limits_.stream_paths) ? streams_ : calls_;
  pool.enqueue([this, fd] { serve(fd); });
}

void GatedServer::serve(socket_t sock) {
  BoundedStream stream(sock, limits_);
  serving = sock;
  for (;;) {
    stream.begin_request();
    bool closed = false;
    bool served = process_request(stream, false, closed, nullptr);
    if (taken) break;
    if (!served || closed || svr_sock_ == INVALID_SOCKET) break;
    if (stream.holds_more()) continue;
    auto next = await_next_head(sock);
    if (next == Next::Head) continue;
    serving = -1;
    // Left idle as long as the gate keeps a connection, it is closed as the gate would close it.
    if (next == Next::Idle) break;
    gate_.admit(sock);
    return;
  }
  serving = -1;
  taken = false;
  drop(sock);
}

}  // namespace velquin::platform
