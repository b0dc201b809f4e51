#include <system_error>
#include <thread>

#include "agent_background/service.h"

namespace velquin::agent_background {

namespace {
// A thread left without work stays this long for the next request before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(5);
}  // namespace

WorkerLane::WorkerLane(std::size_t workers) : max_(std::max<std::size_t>(workers, 1)) {}

bool WorkerLane::run(std::function<void()> work) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size() || threads_ >= max_) {
    cv_.notify_one();
    return true;
  }
  try {
    std::thread([lane = shared_from_this()] { lane->work_loop(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // Without a new thread the work still runs once a running one is free; with none, never.
    if (threads_ == 0) {
      queue_.pop_back();
      return false;
    }
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkerLane::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void WorkerLane::work_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lk, kIdleLinger, [&] { return !queue_.empty(); });
    --idle_;
    if (!woke) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    work();
    lk.lock();
  }
  --threads_;
}

}  // namespace velquin::agent_background
