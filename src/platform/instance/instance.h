// One instance per user: the first launch listens on a Unix socket in the runtime folder; a
// later one hands its arguments and working folder over and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace velquin::platform {

struct SecondLaunch {
  std::vector<std::string> args;  // the program's own path first
  std::string cwd;
};

class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Starts delivering second launches (each on the calling thread of `deliver`'s choosing).
  virtual void start(std::function<void(SecondLaunch)> deliver) = 0;
};

struct InstanceClaim {
  std::unique_ptr<InstanceListener> listener;  // set: this is the first instance
  bool handed_over = false;                    // true: the running instance took the launch
};

// Makes sure $XDG_RUNTIME_DIR names a private folder of this user: the one named, made when
// missing, else a private folder under the temporary folder, which the variable then names. The
// error says which folder is missing and why no other could be made.
Result<fs::path> prepare_runtime_dir();

// $XDG_RUNTIME_DIR / <identifier> / instance.sock; without a runtime folder a private folder
// of this user under the temporary folder.
fs::path instance_socket_path(std::string_view identifier);

// The folder of instance_socket_path, made when missing: this user's own, closed to others.
Result<fs::path> private_runtime_folder(std::string_view identifier);
Result<InstanceClaim> claim_single_instance(std::string_view identifier, const SecondLaunch& launch);

}  // namespace velquin::platform
