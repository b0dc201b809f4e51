// A private message bus for tests: a dbus-daemon child of the test, ended with it.
#pragma once

#include <string>
#include <vector>

#include "platform/process/process.h"

namespace velquin::testing {

class PrivateBus {
 public:
  // A session bus by default; `args` replace the daemon's arguments (--print-address=1 is added).
  explicit PrivateBus(std::vector<std::string> args = {"--session", "--nofork", "--nopidfile"});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start; `error()` then says why.
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  platform::ChildProcess child_;
  std::string address_;
  std::string error_;
};

}  // namespace velquin::testing
