/*
 * Runs tasks on a pool of detached threads that grows with demand and shrinks when idle, while one
 * more thread moves delayed tasks into the same queue as they fall due. A single mutex guards the
 * queue, timers, counters and stop flag; it is released while a task runs, so a task may spawn
 * others. Shutdown drops timers that have not fired but lets queued tasks run.
 */
#include "base/base.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace velquin {

namespace {
constexpr std::size_t kMaxThreads = 512;
constexpr auto kIdleExit = std::chrono::seconds(30);
}  // namespace

struct Runtime::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> finished;  // joined lazily so that threads never join themselves

  // Timers
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  std::condition_variable timer_cv;
  std::thread timer_thread;

  void worker() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      bool woke = cv.wait_for(lk, kIdleExit, [&] { return stopping || !queue.empty(); });
      --idle;
      // While stopping, a worker leaves only once the queue is drained.
      if (!woke || (stopping && queue.empty())) break;
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      run_guarded(task);
      lk.lock();
    }
    --threads;
    cv.notify_all();
  }

  // An exception that left a detached thread would end the process.
  static void run_guarded(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log_error("task failed: {}", e.what());
    } catch (...) {
      log_error("task failed");
    }
  }

  void timer_loop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lk);
        continue;
      }
      auto due = timers.begin()->first;
      if (timer_cv.wait_until(lk, due) == std::cv_status::timeout || std::chrono::steady_clock::now() >= due) {
        auto it = timers.begin();
        // The wait released the lock, so shutdown may have emptied the map or an earlier timer may
        // now be first.
        if (it == timers.end() || it->first > std::chrono::steady_clock::now()) continue;
        auto task = std::move(it->second);
        timers.erase(it);
        enqueue_locked(std::move(task));
      }
    }
  }

  // Weak, since a strong reference to itself would never let the Impl go.
  std::weak_ptr<Impl> self;

  void enqueue_locked(std::function<void()> task) {
    queue.push_back(std::move(task));
    // A notified worker counts as idle until it wakes, so the whole queue is compared: 2 idle and
    // 3 queued adds a thread. At the limit the task waits in the queue.
    if (idle < queue.size() && threads < kMaxThreads) {
      ++threads;
      // Each worker keeps the pool alive: a task still running at exit must not outlive it.
      std::thread([keep = self.lock()] { keep->worker(); }).detach();
    }
    cv.notify_one();
  }
};

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {
  impl_->self = impl_;
  impl_->timer_thread = std::thread(&Impl::timer_loop, impl_.get());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopping) return;
  impl_->enqueue_locked(std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopping) return;
  impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  impl_->timer_cv.notify_all();
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->stopping) {
      impl_->stopping = true;
      impl_->timers.clear();
    }
  }
  impl_->cv.notify_all();
  impl_->timer_cv.notify_all();
  // The timer thread holds only a raw pointer to the Impl, so it must end before the Impl can go.
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  // Idle workers leave at once; busy ones finish their task and whatever is still queued.
  std::unique_lock lk(impl_->mu);
  // False means that workers were still running when the grace period ended.
  return impl_->cv.wait_for(lk, grace, [&] { return impl_->threads == 0; });
}

std::size_t Runtime::thread_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads;
}

}  // namespace velquin
