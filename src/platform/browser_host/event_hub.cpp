/*
 * Fans each broadcast frame out to a queue per stream, from which the stream's own thread takes it
 * with next. The hub's lock guards the list of streams and is taken before a stream's own lock,
 * never after it. A stream's eventfd lets one poll watch for both new frames and the peer's
 * hang-up.
 */
#include "platform/browser_host/event_hub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velquin::platform {

namespace {

using Clock = std::chrono::steady_clock;

void signal_fd(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

EventClient::EventClient() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventClient::~EventClient() {
  if (wake_ >= 0) ::close(wake_);
}

void EventClient::push(std::string frame) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(frame));
  // Signalled after the frame is queued, so a woken thread finds it; several pushes may add up to
  // one wake-up, as next looks at the queue before it polls.
  signal_fd(wake_);
}

void EventClient::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  signal_fd(wake_);
}

EventClient::Next EventClient::next(int peer, std::chrono::milliseconds idle, std::string& frame) {
  auto end = Clock::now() + idle;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Checked before the queue, so frames still queued at the close are not delivered.
      if (closed_) return Next::End;
      if (!queue_.empty()) {
        frame = std::move(queue_.front());
        queue_.pop_front();
        return Next::Frame;
      }
    }
    // Rounded up, so that a last fraction of a millisecond is slept rather than spun through with
    // zero timeouts.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return Next::Idle;
    // Only the peer's hang-up is asked for: bytes it sends are not this stream's to read.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {peer, POLLRDHUP, 0}};
    int ready = ::poll(fds, peer >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0 && errno != EINTR) return Next::End;
    // Without a peer the second entry is not polled and its revents stays zero.
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return Next::End;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
  }
}

std::shared_ptr<EventClient> EventHub::join() {
  auto c = std::make_shared<EventClient>();
  if (!c->usable()) return nullptr;
  std::lock_guard lk(mu_);
  // Under the same lock as close_all, so a joining stream is either in the list it closes or sees
  // closed_ here.
  if (closed_) c->close();
  clients_.push_back(c);
  return c;
}

void EventHub::leave(const std::shared_ptr<EventClient>& c) {
  std::lock_guard lk(mu_);
  clients_.remove(c);
}

void EventHub::broadcast(const std::string& frame) {
  std::lock_guard lk(mu_);
  for (auto& c : clients_) c->push(frame);
}

void EventHub::close_all() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& c : clients_) c->close();
}

}  // namespace velquin::platform
