/*
 * Runs queued jobs on threads started on demand, with mu_ guarding the queue, the counts and the
 * flags. enqueue adds a job and starts a thread when fewer threads wait than jobs are queued; each
 * thread loops in work, taking jobs in the order they came. shutdown sets stopping_, lets the
 * running threads empty the queue, and waits for running_ to reach zero.
 */
#include "platform/browser_host/connection_pool.h"

#include <algorithm>
#include <system_error>

#include "base/base.h"

namespace velquin::platform {

ConnectionPool::ConnectionPool(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> fn) {
  std::function<void()> backlog;
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    // idle_ still counts a thread that was notified but has not woken, hence the comparison with
    // the whole queue: with one idle thread and two jobs queued, a second thread starts.
    if (!stopping_ && idle_ < jobs_.size() && threads_.size() < most_) {
      try {
        threads_.emplace_back([this] { work(); });
        // The new thread needs mu_ before it can count itself out, so running_ is raised first.
        ++running_;
      } catch (const std::system_error& e) {
        // The connection waits for a thread that is already running; with none, it waits for good.
        log_error("no thread for a connection: {}", e.what());
      }
    } else if (!stopping_ && idle_ < jobs_.size()) {
      // Copied here but called after the lock is released, so the hook may call back into the
      // pool.
      backlog = on_backlog_;
    }
  }
  cv_.notify_one();
  if (backlog) backlog();
}

void ConnectionPool::on_backlog(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  on_backlog_ = std::move(hook);
}

void ConnectionPool::shutdown() { shutdown(std::chrono::milliseconds::max()); }

bool ConnectionPool::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::thread> threads;
  bool ended;
  {
    std::unique_lock lk(mu_);
    // Threads let go before are not waited for again.
    if (let_go_) return false;
    stopping_ = true;
    threads.swap(threads_);
    cv_.notify_all();
    auto done = [&] { return running_ == 0; };
    // The largest duration added to the current time would overflow, so this case waits without a
    // deadline.
    if (grace == std::chrono::milliseconds::max()) {
      ended_.wait(lk, done);
      ended = true;
    } else {
      ended = ended_.wait_for(lk, grace, done);
    }
    let_go_ = !ended;
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // A thread still serving holds on to this pool, which its owner then keeps for good.
    if (ended) t.join();
    else t.detach();
  }
  return ended;
}

bool ConnectionPool::backlogged() const {
  std::lock_guard lk(mu_);
  return jobs_.size() > idle_;
}

std::size_t ConnectionPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::size_t ConnectionPool::idle_threads() const {
  std::lock_guard lk(mu_);
  return idle_;
}

void ConnectionPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // With an empty queue the wait ends only when stopping.
      if (jobs_.empty()) {
        --running_;
        ended_.notify_all();
        return;
      }
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
  }
}

}  // namespace velquin::platform
