#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/base.h"

namespace velquin {

namespace {

using Clock = std::chrono::steady_clock;

enum class Head { Waiting, Complete, Gone };

// Looks at what arrived without taking it, so the server still reads it all; the socket then
// wakes the gate only once more than that has come.
Head peek_head(int fd) {
  static constexpr std::size_t kEnough = 65536;
  thread_local std::string buf(kEnough, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Head::Gone;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Head::Waiting : Head::Gone;
  std::string_view seen(buf.data(), static_cast<std::size_t>(n));
  // A head this large is the server's to refuse; the gate holds no more of it.
  bool complete = seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos ||
                  seen.size() >= kEnough;
  int low = complete ? 1 : static_cast<int>(n) + 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
  return complete ? Head::Complete : Head::Waiting;
}

struct Waiting {
  int fd;
  Clock::time_point deadline;
};

}  // namespace

struct HeadGate::Impl {
  Options options;
  std::function<void(int fd)> ready;
  int wake = -1;
  std::mutex mu;
  std::vector<int> inbox;
  bool stopping = false;
  std::thread thread;

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  void loop() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake, POLLIN, 0});
      for (const auto& w : waiting) fds.push_back(pollfd{w.fd, POLLIN, 0});
      int ms = -1;
      if (!waiting.empty()) {
        auto first = std::min_element(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
                       return a.deadline < b.deadline;
                     })->deadline;
        ms = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count(), 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = Clock::now();
      std::vector<Waiting> kept;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Head head = fds[i + 1].revents ? peek_head(waiting[i].fd) : Head::Waiting;
        if (head == Head::Complete) ready(waiting[i].fd);
        else if (head == Head::Gone || now >= waiting[i].deadline) ::close(waiting[i].fd);
        else kept.push_back(waiting[i]);
      }
      waiting.swap(kept);
      std::vector<int> arrived;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        arrived.swap(inbox);
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake, &count, sizeof count);
      }
      for (int fd : arrived) {
        if (waiting.size() >= std::max<std::size_t>(options.max_waiting, 1)) {
          ::close(waiting.front().fd);
          waiting.erase(waiting.begin());
        }
        waiting.push_back(Waiting{fd, now + options.head_timeout});
      }
      // A head that was in before the gate took its connection is handed on without a round.
      if (!arrived.empty()) {
        std::vector<Waiting> still;
        for (const auto& w : waiting) {
          if (std::find(arrived.begin(), arrived.end(), w.fd) == arrived.end()) {
            still.push_back(w);
            continue;
          }
          Head head = peek_head(w.fd);
          if (head == Head::Complete) ready(w.fd);
          else if (head == Head::Gone) ::close(w.fd);
          else still.push_back(w);
        }
        waiting.swap(still);
      }
    }
    for (const auto& w : waiting) ::close(w.fd);
    std::lock_guard lk(mu);
    for (int fd : inbox) ::close(fd);
    inbox.clear();
  }
};

HeadGate::HeadGate(Options options, std::function<void(int fd)> ready) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->ready = std::move(ready);
}

HeadGate::~HeadGate() { stop(); }

Status HeadGate::start() {
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) return fail(errno_text(errno));
  try {
    impl_->thread = std::thread([impl = impl_] { impl->loop(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("the connection gate could not be started: {}", e.what()));
  }
  return {};
}

void HeadGate::admit(int fd) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->stopping && impl_->wake >= 0) {
      impl_->inbox.push_back(fd);
      std::uint64_t one = 1;
      (void)!::write(impl_->wake, &one, sizeof one);
      return;
    }
  }
  ::close(fd);
}

void HeadGate::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    if (impl_->wake >= 0) {
      std::uint64_t one = 1;
      (void)!::write(impl_->wake, &one, sizeof one);
    }
  }
  if (!impl_->thread.joinable()) return;
  // Called from `ready` itself: the loop ends on its own once that returns.
  if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
  else impl_->thread.join();
}

}  // namespace velquin
