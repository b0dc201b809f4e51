// The threads that serve the browser host's connections: none are started until a connection
// finds every thread busy, then one more, up to the cap on connections served at once. A fixed
// pool of the cap's size would start them all before the first page is served.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velquin::platform {

class ConnectionPool final : public httplib::TaskQueue {
 public:
  // `most` threads at the most (at least one).
  explicit ConnectionPool(std::size_t most);
  ~ConnectionPool() override;

  // Runs `fn` on an idle thread, on a new one while fewer than `most` run, or else once a thread
  // is free.
  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then joins every thread.
  void shutdown() override;
  // The same, waiting at most `grace`; false when threads still ran then (they are let go).
  bool shutdown(std::chrono::milliseconds grace);

  std::size_t threads() const;
  std::size_t idle_threads() const;
  // Work waits for a thread.
  bool backlogged() const;
  // Called, outside the pool's lock, each time work is queued that finds every thread busy and
  // no more to start.
  void on_backlog(std::function<void()> hook);

 private:
  void work();

  const std::size_t most_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::function<void()> on_backlog_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // threads started that have not ended
  std::condition_variable ended_;
  bool stopping_ = false;
  bool let_go_ = false;
};

}  // namespace velquin::platform
