/*
 * Checks how the pool makes threads: none up front, one reused while idle, more under load up to
 * the cap. A cap of zero must still give one thread. Jobs signal through promises, a latch and
 * atomics, so the tests wait for events, not for guessed delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "platform/browser_host/connection_pool.h"

namespace velquin::platform {
namespace {

TEST(ConnectionPool, StartsNoThreadAndReusesAnIdleOne) {
  ConnectionPool pool(64);
  EXPECT_EQ(pool.threads(), 0u);
  for (int i = 0; i < 10; ++i) {
    std::promise<void> done;
    pool.enqueue([&done] { done.set_value(); });
    // The job meets the promise while its thread is still busy, so the loop below also waits until
    // the thread counts as idle. Without that the next job could start a second thread.
    done.get_future().wait();
    while (pool.idle_threads() < pool.threads()) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ConnectionPool, GrowsUnderLoadUpToItsCapAndQueuesThePast) {
  constexpr int kMost = 3, kJobs = 7;
  ConnectionPool pool(kMost);
  std::atomic<int> running{0}, most_seen{0}, finished{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch first_wave(kMost);
  for (int i = 0; i < kJobs; ++i) {
    pool.enqueue([&, i, released] {
      int now = ++running;
      // A failed exchange reloads `seen`, so the loop ends once this job has raised the peak or
      // another has set one at least as high.
      for (int seen = most_seen.load(); now > seen && !most_seen.compare_exchange_weak(seen, now);) {}
      if (i < kMost) first_wave.count_down();
      released.wait();
      --running;
      ++finished;
    });
  }
  first_wave.wait();
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kMost));
  EXPECT_EQ(finished.load(), 0);
  release.set_value();
  pool.shutdown();
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_EQ(most_seen.load(), kMost);
}

TEST(ConnectionPool, ACapOfZeroStillServes) {
  ConnectionPool pool(0);
  std::promise<void> done;
  pool.enqueue([&done] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace velquin::platform
