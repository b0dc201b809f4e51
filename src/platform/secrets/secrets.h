// Secrets: named text entries of one service in the user's keyring.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace velquin::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of an entry; nullopt when there is none.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view target) = 0;
  // Creates or replaces an entry. `user` is the entry's own name, kept beside it.
  virtual Status set(std::string_view service, std::string_view target, std::string_view user,
                     std::string_view secret) = 0;
  // False when there was no entry.
  virtual Result<bool> remove(std::string_view service, std::string_view target) = 0;
  virtual Result<bool> exists(std::string_view service, std::string_view target) {
    auto got = VQ_TRY(get(service, target));
    return got.has_value();
  }
};

// The Secret Service keyring (libsecret), connected on first use. Where none answers, entries
// live in this process's memory until it ends, after one warning; never in a file.
std::shared_ptr<SecretStore> make_system_secret_store();
// Entries in memory only (unit tests, and the headless fallback).
std::shared_ptr<SecretStore> make_memory_secret_store();

}  // namespace velquin::platform
