/*
 * Keeps secrets in one map inside the store object, so they vanish with it. Reading, writing and
 * removing each hold the same mutex for their whole body and build their map key the same way; the
 * user name passed on a write is not kept.
 */
#include <map>
#include <mutex>

#include "platform/secrets/secrets.h"

namespace velquin::platform {

namespace {

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view target) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key(service, target));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(std::string_view service, std::string_view target, std::string_view, std::string_view secret) override {
    std::lock_guard lk(mu_);
    entries_[key(service, target)] = std::string(secret);
    return {};
  }
  Result<bool> remove(std::string_view service, std::string_view target) override {
    std::lock_guard lk(mu_);
    return entries_.erase(key(service, target)) > 0;
  }

 private:
  // The NUL keeps pairs apart: without it ("ab", "c") and ("a", "bc") would both become "abc".
  static std::string key(std::string_view service, std::string_view target) {
    return std::string(service) + '\0' + std::string(target);
  }
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

}  // namespace

std::shared_ptr<SecretStore> make_memory_secret_store() { return std::make_shared<MemorySecretStore>(); }

}  // namespace velquin::platform
