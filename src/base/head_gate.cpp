/*
 * Holds new connections until their request head has arrived up to its blank line, then hands the
 * descriptor to a callback, so slow senders do not occupy the server. HeadGate runs one thread
 * that owns a HeadWaitList; admit() passes descriptors to it through an inbox under a mutex and
 * signals an eventfd. Each round polls, sorts the waiting sockets into ready, closed or kept, and
 * then takes in the arrivals. A descriptor belongs to the gate from admit() until it is closed or
 * given to the callback.
 */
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

struct Peeked {
  Head head;
  std::size_t seen = 0;
};

// Looks at what arrived without taking it, so the server still reads it all.
Peeked peek_head(int fd) {
  static constexpr std::size_t kEnough = 65536;
  // Kept per thread, so a peek does not allocate 64 KiB each time.
  thread_local std::string buf(kEnough, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return {Head::Gone};
  // Having no data yet, or being interrupted, is no reason to drop the connection; other errors
  // are.
  if (n < 0) return {errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Head::Waiting : Head::Gone};
  std::string_view seen(buf.data(), static_cast<std::size_t>(n));
  // A head this large is the server's to refuse; the gate holds no more of it.
  bool complete = seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos ||
                  seen.size() >= kEnough;
  return {complete ? Head::Complete : Head::Waiting, seen.size()};
}

// Peeked bytes stay in the socket buffer and would make poll return at once, again and again.
// After 10 bytes of an unfinished head the mark becomes 11, so poll stays quiet until another byte
// comes.
void set_watermark(int fd, std::size_t bytes) {
  int low = static_cast<int>(bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
}

}  // namespace

// Room for at least one entry is enforced, because admit() takes the front of a full list.
HeadWaitList::HeadWaitList(std::chrono::milliseconds head_timeout, std::size_t max_waiting)
    : head_timeout_(head_timeout), max_waiting_(std::max<std::size_t>(max_waiting, 1)) {}

HeadWaitList::~HeadWaitList() {
  for (const auto& w : waiting_) ::close(w.fd);
}

// True means the head is complete and the caller keeps the descriptor; false means the list has
// stored it or closed it.
bool HeadWaitList::admit(int fd) {
  Peeked p = peek_head(fd);
  if (p.head == Head::Complete) return true;
  if (p.head == Head::Gone) {
    ::close(fd);
    return false;
  }
  // New entries go to the back and sort_out() keeps the order, so the front one has waited longest
  // and makes room.
  if (waiting_.size() >= max_waiting_) {
    ::close(waiting_.front().fd);
    waiting_.erase(waiting_.begin());
  }
  // The socket then wakes its poller only once more than that has come.
  if (p.seen > 0) set_watermark(fd, p.seen + 1);
  waiting_.push_back(Waiting{fd, Clock::now() + head_timeout_, p.seen > 0});
  return false;
}

void HeadWaitList::add_poll_entries(std::vector<::pollfd>& fds) const {
  for (const auto& w : waiting_) fds.push_back(::pollfd{w.fd, POLLIN, 0});
}

// -1 lets poll wait without a limit when nothing is held. Otherwise the time to the nearest
// deadline is rounded up, so 0.4 ms becomes 1 and poll does not spin just before it; a deadline
// already past gives 0.
int HeadWaitList::poll_timeout_ms() const {
  if (waiting_.empty()) return -1;
  auto first = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
                 return a.deadline < b.deadline;
               })->deadline;
  return static_cast<int>(
      std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count(), 0, 60000));
}

// Matches fds to waiting_ by index, so fds must come from add_poll_entries() with no admit() in
// between.
void HeadWaitList::sort_out(std::span<const ::pollfd> fds, std::vector<int>& ready) {
  auto now = Clock::now();
  std::vector<Waiting> kept;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    Waiting w = waiting_[i];
    // Sockets without an event are not peeked at; they count as waiting and just have their
    // deadline checked.
    Peeked p = i < fds.size() && fds[i].revents ? peek_head(w.fd) : Peeked{Head::Waiting};
    // Tested before the deadline, so a head completed at the last moment still gets through.
    if (p.head == Head::Complete) {
      // The server reads the head with plain blocking reads, which the raised mark would hold.
      if (w.raised_watermark) set_watermark(w.fd, 1);
      ready.push_back(w.fd);
    } else if (p.head == Head::Gone || now >= w.deadline) {
      ::close(w.fd);
    } else {
      if (p.seen > 0) {
        set_watermark(w.fd, p.seen + 1);
        w.raised_watermark = true;
      }
      kept.push_back(w);
    }
  }
  waiting_.swap(kept);
}

// Shared between HeadGate and its thread, so the state outlives the gate if the thread is
// detached.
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
    HeadWaitList waiting(options.head_timeout, options.max_waiting);
    std::vector<pollfd> fds;
    std::vector<int> heads;
    for (;;) {
      // The wake descriptor takes index 0, which is why sort_out() gets the entries from index 1
      // on.
      fds.assign(1, pollfd{wake, POLLIN, 0});
      waiting.add_poll_entries(fds);
      if (::poll(fds.data(), fds.size(), waiting.poll_timeout_ms()) < 0 && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      heads.clear();
      waiting.sort_out(std::span<const pollfd>(fds).subspan(1), heads);
      for (int fd : heads) ready(fd);
      std::vector<int> arrived;
      {
        // The inbox is swapped out under the lock and the callbacks run without it, because ready
        // may call stop(), which locks mu as well.
        std::lock_guard lk(mu);
        if (stopping) break;
        arrived.swap(inbox);
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake, &count, sizeof count);
      }
      // A head that was in before the gate took its connection is handed on without a round.
      for (int fd : arrived)
        if (waiting.admit(fd)) ready(fd);
    }
    // Closes what was queued but not taken in. Once stopping is set, admit() closes descriptors
    // itself, so the inbox stays empty; those still waiting are closed by the list's destructor.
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

// Takes over fd in either case: it is queued for the thread, or closed if the gate is stopping or
// start() has not made the eventfd.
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
    // A repeated call, such as the destructor's after an explicit stop(), ends here.
    if (impl_->stopping) return;
    impl_->stopping = true;
    if (impl_->wake >= 0) {
      std::uint64_t one = 1;
      (void)!::write(impl_->wake, &one, sizeof one);
    }
  }
  // No thread exists if start() was not called or failed.
  if (!impl_->thread.joinable()) return;
  // Called from `ready` itself: the loop ends on its own once that returns.
  if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
  else impl_->thread.join();
}

}  // namespace velquin
