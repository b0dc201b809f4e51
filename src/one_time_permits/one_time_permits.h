// One-time permits: a token that is redeemed once, within its lifetime, for the value it was
// issued for. Expiry runs on a steady clock, so a change of the wall clock neither revives nor
// kills a permit; tests hand in a clock of their own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>

#include "base/base.h"

namespace velquin::one_time_permits {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

enum class Refusal {
  unavailable,  // a failed holder poisoned the store's lock
  full,         // the store holds as many unexpired permits as it may
  taken,        // a permit with this token is pending
  missing,      // never issued, or already used
  expired,      // past its lifetime; used up all the same
};

template <typename T>
class PermitStore {
 public:
  explicit PermitStore(std::size_t capacity, Clock clock = steady_clock())
      : capacity_(capacity), clock_(std::move(clock)) {}

  std::expected<void, Refusal> issue(const std::string& token, T value, std::chrono::milliseconds lifetime) {
    auto now = clock_();
    auto lock = permits_.lock();
    if (lock.poisoned()) return std::unexpected(Refusal::unavailable);
    drop_expired(*lock, now);
    if (lock->size() >= capacity_) return std::unexpected(Refusal::full);
    if (lock->contains(token)) return std::unexpected(Refusal::taken);
    lock->emplace(token, Entry{std::move(value), now + lifetime});
    return {};
  }

  // The permit is gone after this call, whatever it answers.
  std::expected<T, Refusal> redeem(const std::string& token) {
    auto now = clock_();
    auto lock = permits_.lock();
    if (lock.poisoned()) return std::unexpected(Refusal::unavailable);
    auto node = lock->extract(token);
    drop_expired(*lock, now);
    if (node.empty()) return std::unexpected(Refusal::missing);
    if (node.mapped().expires <= now) return std::unexpected(Refusal::expired);
    return std::move(node.mapped().value);
  }

  // Marks the lock as a failed holder would; for tests of the refusals that follow.
  void poison() { permits_.poison(); }

 private:
  struct Entry {
    T value;
    std::chrono::steady_clock::time_point expires;
  };
  static void drop_expired(std::map<std::string, Entry>& permits, std::chrono::steady_clock::time_point now) {
    std::erase_if(permits, [now](const auto& kv) { return kv.second.expires <= now; });
  }

  std::size_t capacity_;
  Clock clock_;
  Guarded<std::map<std::string, Entry>> permits_;
};

}  // namespace velquin::one_time_permits
